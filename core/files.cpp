#include "core/files.h"

#include "core/beneath.h"
#include "core/file_recovery.h"
#include "core/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>


namespace q {

std::string errnoText(int e) {
  char buf[256];
  // GNU strerror_r returns the text pointer.
  const char* s = strerror_r(e, buf, sizeof buf);
  return s != nullptr ? std::string(s) : std::string("error ") + std::to_string(e);
}

namespace {

Error sysError(const std::string& what, const fs::path& p, int e) {
  return Error(what + " " + shownPath(p).string() + ": " + errnoText(e));
}

bool writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Status atomicWriteFile(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return sysError("create temp file for", path, errno);
  auto fail = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Status(sysError(what, path, e));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (!writeAll(fd, data)) return fail("write");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Status(sysError("close", path, e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Status(sysError("rename", path, e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0 && e != EINVAL) return Status(sysError("fsync folder of", path, e));
  }
  removeStaleTemporariesInScope(dir);
  return Status::OK();
}

Status writeFile(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Status(sysError("open", path, errno));
  if (!writeAll(fd, data)) {
    int e = errno;
    ::close(fd);
    return Status(sysError("write", path, e));
  }
  if (::close(fd) != 0) return Status(sysError("close", path, errno));
  return Status::OK();
}

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Error("open " + shownPath(path).string() + ": " + errnoText(e),
                 e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Generic);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error("read " + shownPath(path).string() + ": " + errnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// "20 MB", "1.5 MB", "64 KB" or "1000 字节".
std::string capText(std::size_t bytes) {
  constexpr std::size_t kMB = 1u << 20;
  char buf[64];
  if (bytes >= kMB && bytes % kMB == 0) {
    std::snprintf(buf, sizeof buf, "%zu MB", bytes / kMB);
  } else if (bytes >= kMB) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(kMB));
  } else if (bytes >= 1024 && bytes % 1024 == 0) {
    std::snprintf(buf, sizeof buf, "%zu KB", bytes / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%zu 字节", bytes);
  }
  return buf;
}

}  // namespace

Result<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file's reads ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    return Error("open " + shownPath(path).string() + ": " + errnoText(e),
                 e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Generic);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error("stat " + shownPath(path).string() + ": " + errnoText(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("不是普通文件: " + shownPath(path).string());
  }
  const std::string tooLarge = "文件过大（上限 " + capText(maxBytes) + "）: " + shownPath(path).string();
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return Error(tooLarge);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the cap tells a file that grew.
    const std::size_t left = maxBytes - out.size();
    const std::size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error("read " + shownPath(path).string() + ": " + errnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) {
      ::close(fd);
      return Error(tooLarge);
    }
  }
  ::close(fd);
  return out;
}

Status makeDirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return Status::OK();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status(Error("mkdir " + dir.string() + ": not a directory"));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    Status s = makeDirs(dir.parent_path(), mode);
    if (!s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Status(Error("mkdir " + dir.string() + ": " + errnoText(errno)));
  }
  // mkdir's mode is filtered by the umask; the folder modes are part of the contract.
  ::chmod(dir.c_str(), mode);
  return Status::OK();
}

std::mutex& pathLock(const fs::path& path) {
  static std::mutex registryMu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = path.lexically_normal();
  std::lock_guard<std::mutex> lk(registryMu);
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

StoreLock::StoreLock(const fs::path& store) : held_(pathLock(store)) {
  const fs::path dir = store.has_parent_path() ? store.parent_path() : fs::path(".");
  const fs::path lockFile = dir / ("." + store.filename().string() + ".lock");
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  int failed = 0;
  if (fd_ < 0) {
    failed = errno;
    if (failed == ENOENT || failed == ENOTDIR) return;  // no folder yet
  } else {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      failed = errno;
      ::close(fd_);
      fd_ = -1;
      break;
    }
  }
  if (failed == 0) return;
  const std::string shown = shownPath(lockFile).string();
  logLine("Files", "cannot lock " + shown + ": " + errnoText(failed));
  status_ = Status(Error("无法锁定存储文件 " + shown + ": " + errnoText(failed)));
}

StoreLock::~StoreLock() {
  // Closing the descriptor lets go of the flock.
  if (fd_ >= 0) ::close(fd_);
}

bool isBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool isInsideDir(const fs::path& p, const fs::path& root, bool allowEqual) {
  // The system sees a path only up to a NUL, while the path's own ".." after it still counts
  // when it is joined and normalised: such a text names two different places.
  if (p.native().find('\0') != std::string::npos || root.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  fs::path ap = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return false;
  fs::path ar = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  auto pi = ap.begin();
  auto ri = ar.begin();
  for (; ri != ar.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == ap.end() || *pi != *ri) return false;
  }
  // Skip an empty trailing element of p.
  while (pi != ap.end() && pi->empty()) ++pi;
  if (pi == ap.end()) return allowEqual;
  return true;
}

}  // namespace q
