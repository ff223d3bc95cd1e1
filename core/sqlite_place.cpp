#include "core/sqlite_place.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/beneath.h"

namespace q {

namespace {

using OpenCall = int (*)(const char*, int, int);

sqlite3_vfs gPlaceVfs;
sqlite3_vfs* gSystemVfs = nullptr;
OpenCall gSystemOpen = nullptr;
thread_local std::string tRefusal;

// "/proc/<pid>/fd/": the names of places. Children never use SQLite, so the pid stays.
const std::string& descriptorPrefix() {
  static const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
  return prefix;
}

bool isPlaceName(const char* name) {
  return name != nullptr && std::strncmp(name, descriptorPrefix().c_str(), descriptorPrefix().size()) == 0;
}

int refuse(int fd, const std::string& why, int e) {
  // Nothing of this file was SQLite's yet: closing drops no lock of its.
  ::close(fd);
  tRefusal = why;
  errno = e;
  return -1;
}

int placeOpen(const char* name, int flags, int mode) {
  if (!isPlaceName(name)) return gSystemOpen(name, flags, mode);
  const int fd = gSystemOpen(name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) tRefusal = "链接不可使用: " + shownPath(name).string();
    // A socket cannot be opened, a folder not to be written: both said as what they are.
    if (e == ENXIO || e == EISDIR) tRefusal = "不是普通文件: " + shownPath(name).string();
    errno = e;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(fd, "stat " + shownPath(name).string() + ": " + std::strerror(errno), EIO);
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  // The folder itself is opened to be synced.
  if (S_ISDIR(st.st_mode) && !writes) return fd;
  if (!S_ISREG(st.st_mode)) return refuse(fd, "不是普通文件: " + shownPath(name).string(), EACCES);
  if (st.st_nlink > 1)
    return refuse(fd, "数据库文件有多个硬链接，不能使用: " + shownPath(name).string(), EACCES);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int placeFullPathname(sqlite3_vfs* vfs, const char* name, int nOut, char* out) {
  if (!isPlaceName(name)) return gSystemVfs->xFullPathname(gSystemVfs, name, nOut, out);
  const std::size_t n = std::strlen(name);
  if (n + 1 > static_cast<std::size_t>(nOut)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n + 1);
  return SQLITE_OK;
}

}  // namespace

const char* placeVfsName() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    gSystemVfs = sqlite3_vfs_find("unix");
    if (gSystemVfs == nullptr || gSystemVfs->iVersion < 3) return;
    gSystemOpen = reinterpret_cast<OpenCall>(gSystemVfs->xGetSystemCall(gSystemVfs, "open"));
    if (gSystemOpen == nullptr) return;
    // The system VFS's open call is shared by all of its kind: names of places take the checks,
    // every other name goes to the system's call as before.
    if (gSystemVfs->xSetSystemCall(gSystemVfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(placeOpen)) != SQLITE_OK)
      return;
    gPlaceVfs = *gSystemVfs;
    gPlaceVfs.zName = "quimbrel-place";
    gPlaceVfs.pNext = nullptr;
    gPlaceVfs.xFullPathname = placeFullPathname;
    ok = sqlite3_vfs_register(&gPlaceVfs, 0) == SQLITE_OK;
  });
  return ok ? "quimbrel-place" : nullptr;
}

std::string takePlaceRefusal() { return std::exchange(tRefusal, std::string()); }

}  // namespace q
