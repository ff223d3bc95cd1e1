/*
 * Shows a path in the desktop's file manager by starting external programs. Both entry points make
 * the path absolute and check that it exists. openFolder goes straight to the opener, while
 * revealFile first tries a D-Bus call that can select the file and falls back to opening the
 * parent folder. The two program names are shared state behind one mutex.
 */
#include "platform/opener.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/process.h"

namespace q {

namespace fs = std::filesystem;

namespace {

std::mutex& progMu() {
  static std::mutex m;
  return m;
}
std::string& openerProgram() {
  static std::string s = "xdg-open";
  return s;
}
std::string& dbusProgram() {
  static std::string s = "gdbus";
  return s;
}

// Returns copies, so the lock is not held while a program is started or waited for.
std::pair<std::string, std::string> programs() {
  std::lock_guard<std::mutex> lk(progMu());
  return {openerProgram(), dbusProgram()};
}

// An absolute, normalised path, so it can never be taken for an option or a URL.
fs::path absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  p = p.lexically_normal();
  // A trailing slash leaves an empty file name: "/a/b/" becomes "/a/b", so that parent_path later
  // gives "/a" and not "/a/b". The root itself is kept.
  if (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Escapes byte by byte, so a space (0x20) becomes "%20". An apostrophe becomes "%27" and therefore
// cannot end the quoted string that revealFile builds around the URI.
std::string fileUri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Accepts either a non-empty bus address or a socket named "bus" in the runtime folder.
bool haveSessionBus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r != '\0') {
    struct stat st {};
    return ::stat((std::string(r) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

Status startOpener(const fs::path& folder) {
  return spawnDetached({programs().first, folder.string()});
}

}  // namespace

void setOpenerProgramsForTesting(const std::string& opener, const std::string& dbusCall) {
  std::lock_guard<std::mutex> lk(progMu());
  openerProgram() = opener.empty() ? "xdg-open" : opener;
  dbusProgram() = dbusCall;
}

Status openFolder(const std::string& path) {
  const fs::path p = absolutePath(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Status(Error("路径不存在: " + path));
  return startOpener(S_ISDIR(st.st_mode) ? p : p.parent_path());
}

Status revealFile(const std::string& path) {
  const fs::path p = absolutePath(path);
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone can still be shown in its
  // folder.
  if (::lstat(p.c_str(), &st) != 0) return Status(Error("路径不存在: " + path));
  const std::string dbus = programs().second;
  if (!dbus.empty() && haveSessionBus()) {
    ProcessOptions o;
    o.argv = {dbus,
              "call",
              "--session",
              "--dest",
              "org.freedesktop.FileManager1",
              "--object-path",
              "/org/freedesktop/FileManager1",
              "--method",
              "org.freedesktop.FileManager1.ShowItems",
              "['" + fileUri(p) + "']",
              ""};
    // Bounds the wait for a file manager that does not answer; a call that does not end well falls
    // through to the opener.
    o.timeout = std::chrono::seconds(3);
    if (runProcess(o).ok()) return Status::OK();
  }
  return startOpener(p.parent_path());
}

}  // namespace q
