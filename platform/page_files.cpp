/*
 * Looks up a page file by request path and returns its bytes with a content type. cleanPath first
 * reduces the raw path to a plain relative one or rejects it, and that result then serves as the
 * path below a given folder or as the key into the embedded GResource. The content type comes from
 * the cleaned name, so an empty request path is served as index.html with the HTML type.
 */
#include "platform/page_files.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>

#include "core/beneath.h"
#include "core/files.h"

extern "C" GResource* quimbrel_page_get_resource(void);

namespace q {

namespace {

constexpr const char* kPrefix = "/quimbrel/page/";

// Percent-decoded relative path with no empty, "." or ".." segment; none when it would climb.
std::optional<std::string> cleanPath(std::string_view raw) {
  std::string path(raw);
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the file
  // name.
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  // Null means a malformed escape, which rejects the whole path.
  if (!decoded) return std::nullopt;
  path = decoded;
  g_free(decoded);
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return std::string("index.html");
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash is noticed: for "a/" the second round starts
  // at 2, finds an empty segment and rejects the path.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string contentTypeFor(std::string_view name) {
  // The comparison is case-sensitive, so "A.PNG" gets the general binary type.
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".mp4")) return "video/mp4";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<PageFile> findPageFile(std::string_view rawPath, const std::string& dir) {
  const auto path = cleanPath(rawPath);
  if (!path) return std::nullopt;
  if (!dir.empty()) {
    // Below the folder held open (which may itself be a link), no link followed on the way: a
    // FIFO, device or folder there, or a file over the bound, is no page file.
    auto file = pathBeneath(dir, *path);
    if (!file.ok()) return std::nullopt;
    auto body = readFile(*file, kPageFileMaxBytes);
    if (!body.ok()) return std::nullopt;
    return PageFile{std::move(body).value(), contentTypeFor(*path)};
  }
  // The key is the fixed prefix plus the clean path: "assets/app.js" is looked up as
  // "/quimbrel/page/assets/app.js".
  const std::string key = kPrefix + *path;
  GBytes* bytes = g_resource_lookup_data(quimbrel_page_get_resource(), key.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The body is copied out, because the data belongs to `bytes` and may go with the unref below.
  PageFile f{std::string(data, size), contentTypeFor(*path)};
  g_bytes_unref(bytes);
  return f;
}

// Walks the resource tree with an explicit stack of folders instead of recursion. GLib marks a
// child folder with a trailing slash, so "assets/" is pushed and later joined directly with its
// children's names. The final sort makes the result independent of the order of the walk.
std::vector<std::string> embeddedPageFiles() {
  std::vector<std::string> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    const std::string key = std::string(kPrefix) + rel;
    char** names = g_resource_enumerate_children(quimbrel_page_get_resource(), key.c_str(),
                                                 G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!names) continue;
    for (char** n = names; *n; ++n) {
      std::string name = rel + *n;
      if (!name.empty() && name.back() == '/') {
        todo.push_back(name);
      } else {
        out.push_back(name);
      }
    }
    g_strfreev(names);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace q
