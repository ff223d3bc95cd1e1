/*
 * Moves pictures between disk, page and network. Local files pass through readPageImageFile, which
 * judges them by content and limits their size; the bytes then become a data URL or a multipart
 * upload to the back end. Movie covers go the other way: downloaded from a web address, stored in
 * a covers folder under a name made from the film's title, and handed back as a local media URL.
 * Failures come back as an empty text or in the "error" field, depending on the operation.
 */
#include "shell/images.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "core/files.h"
#include "core/http.h"
#include "shell/backend.h"
#include "shell/config.h"
#include "shell/media_server.h"
#include "shell/mime.h"
#include "shell/paths.h"
#include "shell/settings_files.h"
#include "shell/text.h"

namespace q {

std::chrono::milliseconds kUploadImageTimeout{120000};
std::chrono::milliseconds kCoverFetchTimeout{30000};
std::size_t kCoverMaxBytes = 20u << 20;

namespace {

std::string base64(std::string_view data) {
  // Four characters for each three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The last element of the path, made safe for the quoted file name of a form part.
std::string partFileName(const std::string& path) {
  // "/a/b/" gives "b"; "/" leaves nothing after the slash and gives "file". Quotes and line breaks
  // are removed because they would end the quoted name or the header line it stands in.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string out;
  for (char c : base)
    if (c != '"' && c != '\r' && c != '\n' && c != '\0') out += c;
  return out.empty() ? "file" : out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The upload answer read with its field types checked: {"code", "success", "message", "data":
// {"url", "name"}}; keys match regardless of letter case, null leaves a field empty.
struct UploadAnswer {
  bool success = false;
  std::string message;
  std::string url;
};

// Returns the reason for a failure and nothing on success, the reverse of what an optional result
// suggests. Fields may already be filled when a later one fails, so out counts only when no reason
// comes back.
std::optional<std::string> decodeUploadAnswer(const json& j, UploadAnswer& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return std::string("cannot unmarshal ") + j.type_name() + " into upload answer";
  auto typeError = [](const json& v, const std::string& field, const char* want) {
    return std::string("cannot unmarshal ") + v.type_name() + " into field " + field + " of type " + want;
  };
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;
    if (iequal(k, "code")) {
      // The code is checked for its type but not kept; the outcome rests on "success" and "url".
      if (!v.is_number_integer() && !v.is_number_unsigned()) return typeError(v, "code", "int");
    } else if (iequal(k, "success")) {
      if (!v.is_boolean()) return typeError(v, "success", "bool");
      out.success = v.get<bool>();
    } else if (iequal(k, "message")) {
      if (!v.is_string()) return typeError(v, "message", "string");
      out.message = v.get<std::string>();
    } else if (iequal(k, "data")) {
      if (!v.is_object()) return typeError(v, "data", "object");
      for (const auto& [dk, dv] : v.items()) {
        if (dv.is_null()) continue;
        if (iequal(dk, "url") || iequal(dk, "name")) {
          if (!dv.is_string()) return typeError(dv, "data." + dk, "string");
          // "name" shares the type check with "url", but its value is not used.
          if (iequal(dk, "url")) out.url = dv.get<std::string>();
        }
      }
    }
  }
  return std::nullopt;
}

// The image dialog's kinds, by the first bytes (the name's extension says nothing); empty for
// anything else. A BMP is told by its header's size as well, since "BM" alone starts many texts.
std::string imageTypeOf(std::string_view head) {
  const std::string type = detectContentType(head);
  if (type == "image/jpeg" || type == "image/png" || type == "image/gif" || type == "image/webp") return type;
  // The header size sits in bytes 14 to 17, so a head shorter than 18 bytes cannot be confirmed as
  // a BMP.
  if (type != "image/bmp" || head.size() < 18) return "";
  const auto byte = [&head](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
  // Little-endian: the bytes 40, 0, 0, 0 give 40, one of the known header sizes. Building it byte
  // by byte avoids an unaligned read and any dependence on the machine's byte order.
  const std::uint32_t infoSize = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
  for (std::uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
    if (infoSize == known) return type;
  return "";
}

// Everything left in the opened file, at most `maxBytes` (one that grew past them is refused).
Result<std::string> readOpened(int fd, const std::string& shown, std::size_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t left = maxBytes - out.size();
    // Asks for one byte beyond what is left, to tell a file that just fits from one that grew.
    // With the limit reached, left is 0 and one byte is requested: end of file means success, a
    // byte means refusal.
    const ssize_t n = ::read(fd, buf, left >= sizeof buf ? sizeof buf : left + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + shown + ": " + errnoText(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return Error("文件过大（上限 " + sizeText(maxBytes) + "）: " + shown);
  }
}

}  // namespace

Result<PageImage> readPageImageFile(const std::string& path) {
  // Checked on the descriptor that is then read: what was checked is what is sent.
  auto opened = openRegularFile(fs::path(path), kImageFileMaxBytes);
  if (!opened.ok()) return opened.error();
  // Comes before the first read, so a refused file contributes no bytes to the answer.
  if (Status s = refuseSettingsFolderFile(opened->st, PosterCache::Refused, path); !s.ok()) return s.error();
  char head[512];
  ssize_t n;
  do {
    // pread leaves the file position at the start, so readOpened below still gets the whole file,
    // including these first bytes.
    n = ::pread(opened->fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error("read " + path + ": " + errnoText(errno));
  PageImage out;
  out.type = imageTypeOf(std::string_view(head, static_cast<std::size_t>(n)));
  if (out.type.empty()) return Error("不是图片文件（JPEG、PNG、GIF、WebP、BMP）: " + path);
  auto bytes = readOpened(opened->fd.get(), path, kImageFileMaxBytes);
  if (!bytes.ok()) return bytes.error();
  out.bytes = std::move(*bytes);
  return out;
}

std::string ReadImageAsDataURL(const std::string& path) {
  auto image = readPageImageFile(path);
  // The reason is dropped: the page sees an empty text for a missing file, one too large or one
  // that is no image.
  if (!image.ok()) return "";
  return "data:" + image->type + ";base64," + base64(image->bytes);
}

json uploadImageWithCategory(const std::string& path, const std::string& token, const std::string& apiBase,
                             const std::string& category) {
  // Starts out as a failure with all three keys present, so each return has the same shape. The
  // fail helper fills in the message and returns a copy.
  json out = {{"success", false}, {"url", ""}, {"error", ""}};
  auto fail = [&out](const std::string& message) {
    out["error"] = message;
    return out;
  };
  // Read before the request is built, so a bad file costs no network traffic.
  auto image = readPageImageFile(path);
  if (!image.ok()) return fail("无法读取文件: " + image.error().message());

  HttpRequest req;
  req.method = "POST";
  req.url = joinApi(apiBase, "/desktop/image/upload");
  if (req.url.find("://") == std::string::npos) return fail("创建请求失败: unsupported URL " + req.url);
  // The bytes are moved, not copied, so image must not be used for its content after this. The
  // file name is sent through partFileName; the category part below has none.
  req.multipart.push_back({"file", std::move(image->bytes), partFileName(path), std::string("application/octet-stream")});
  req.multipart.push_back({"category", category, std::nullopt, std::nullopt});
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  const std::string tenant = tenantHeaderValue();
  if (!tenant.empty()) req.headers.emplace_back("X-Tenant-Code", tenant);
  req.timeout = kUploadImageTimeout;
  req.maxBodyBytes = kHttpSmallAnswerBytes;

  auto resp = httpSend(req);
  if (!resp.ok()) return fail("请求 " + req.url + " 失败: " + resp.error().message());
  const std::string& body = resp->body;
  if (resp->status != 200) return fail("HTTP " + std::to_string(resp->status) + ": " + quoteBody(body));
  std::string perr;
  auto parsed = parseJson(body, &perr);
  UploadAnswer answer;
  // Invalid JSON and a wrongly typed field meet in one reason, so both are reported with the body
  // quoted.
  std::optional<std::string> why = parsed ? decodeUploadAnswer(*parsed, answer) : std::optional<std::string>(perr);
  if (why) return fail("解析响应失败: " + *why + ", 原始响应: " + quoteBody(body));
  // Success needs the flag and a non-empty address; otherwise the server's own message becomes the
  // error.
  if (answer.success && !answer.url.empty()) {
    out["success"] = true;
    out["url"] = answer.url;
    return out;
  }
  return fail(answer.message);
}

json UploadImage(const std::string& path, const std::string& token, const std::string& apiBase) {
  return uploadImageWithCategory(path, token, apiBase, "stills");
}

// Works by character, not by byte, so "雨夜A-1" becomes "__A-1" with one underscore for each Chinese
// character. The output is plain ASCII, so cutting it at 80 cannot split a character, and slashes
// and dots are replaced, so the name cannot lead to another folder.
std::string sanitizeFileName(const std::string& name) {
  const std::string t = trimSpace(name);
  std::string out;
  for (std::size_t i = 0, len = 0; i < t.size(); i += len) {
    const char32_t c = decodeUtf8(t, i, len);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  if (out.empty()) out = "movie";
  if (out.size() > 80) out.resize(80);
  return out;
}

// The content type wins over the address, and matching by substring accepts forms such as
// "image/svg+xml" or a type with parameters. The address counts only by its ending, so "a.png?w=1"
// with no type falls to ".jpg".
std::string imageExtFromURLOrType(const std::string& url, const std::string& contentType) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string ct = lower(trimSpace(contentType));
  auto has = [&ct](const char* s) { return ct.find(s) != std::string::npos; };
  if (has("png")) return ".png";
  if (has("webp")) return ".webp";
  if (has("gif")) return ".gif";
  if (has("svg")) return ".svg";
  if (has("jpeg") || has("jpg")) return ".jpg";
  const std::string u = lower(url);
  auto ends = [&u](const std::string& s) { return u.size() >= s.size() && u.compare(u.size() - s.size(), s.size(), s) == 0; };
  for (const char* e : {".png", ".webp", ".gif", ".svg"})
    if (ends(e)) return e;
  return ".jpg";
}

std::string SaveMovieCover(const std::string& name, const std::string& imageUrl) {
  const std::string url = trimSpace(imageUrl);
  // Other schemes and relative addresses end here, before the covers folder is made. The test is
  // case-sensitive.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return "";
  auto covers = userDataPlace("", "inspiration-covers", MakeFolders::All);
  if (!covers.ok()) return "";
  const std::string base = sanitizeFileName(name);
  // A link at a poster's name is no poster: refused here, never served.
  auto guess = covers->below(base + imageExtFromURLOrType(url, ""));
  if (!guess.ok()) return "";
  // A cover already stored under the guessed name is served without a download, so a changed
  // picture at the address is not picked up.
  if (guess->exists()) return GetOriginalVideoURL(guess->shown().string());

  HttpRequest req;
  req.url = url;
  req.timeout = kCoverFetchTimeout;
  req.maxBodyBytes = kCoverMaxBytes;
  auto resp = httpSend(req);
  // An empty body counts as a failure, so no empty file is stored and then found by the check
  // above on later calls.
  if (!resp.ok() || resp->status != 200 || resp->body.empty()) return "";
  // The extension is worked out again now that the type is known: an address without one guesses
  // ".jpg", but an answer of image/png is stored as ".png". The new name may differ from the
  // guess, so it goes through below again.
  auto file = covers->below(base + imageExtFromURLOrType(url, resp->header("Content-Type")));
  if (!file.ok() || !atomicWriteFile(*file, resp->body, 0600).ok()) return "";
  return GetOriginalVideoURL(file->shown().string());
}

}  // namespace q
