/*
 * Opens, reads, replaces and locks files by descriptor, so that a check and the use after it
 * concern the same file. Reads go through an open, checkToRead's fstat and a bounded readAll;
 * atomic writes fill a temporary in the target folder, then fsync it, rename it and fsync the
 * folder, in that order. NewFile stretches the same sequence over an object's life, from make() to
 * commit() or remove(). StoreLock pairs an in-process mutex from a shared registry with an flock
 * for other processes. Failures come back as Result or Status.
 */
#include "core/files.h"

#include "core/beneath.h"
#include "core/file_recovery.h"
#include "core/log.h"
#include "core/random.h"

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


// write() may take less than it was given, so the loop moves on by n: 10 bytes of which 4 are
// taken leave a second call for 6. On false, errno holds the cause and part of the data may
// already be written.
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

Error openError(const fs::path& shown, int e) {
  if (e == ELOOP) return Error("链接不可使用: " + shown.string());
  if (e == ENXIO || e == EWOULDBLOCK) return Error("不是普通文件: " + shown.string());
  return Error("open " + shown.string() + ": " + errnoText(e),
               e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Generic);
}

// What a descriptor opened to read must be: a regular file within the cap.
Status checkToRead(int fd, struct stat& st, const fs::path& shown, std::size_t maxBytes) {
  if (::fstat(fd, &st) != 0) return Error("stat " + shown.string() + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("不是普通文件: " + shown.string());
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return Error("文件过大（上限 " + capText(maxBytes) + "）: " + shown.string());
  return Status::OK();
}

// Everything left in `fd`, at most `maxBytes`.
Result<std::string> readAll(int fd, const struct stat& st, const fs::path& shown, std::size_t maxBytes) {
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the cap tells a file that grew.
    const std::size_t left = maxBytes - out.size();
    // With a cap of 100000, a full first read takes 65536 bytes and the second asks for 34464 + 1.
    // If that extra byte arrives, out holds 100001 and the file is refused; at the end of the file
    // read() returns 0 and the loop stops. The subtraction above cannot wrap, because a size over
    // the cap has already returned.
    const std::size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + shown.string() + ": " + errnoText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return Error("文件过大（上限 " + capText(maxBytes) + "）: " + shown.string());
  }
  return out;
}

// Makes a rename or creation in the folder durable. Opening "." gives a descriptor that fsync
// accepts, which an O_PATH dirfd would not be. EINVAL counts as success, as some file systems do
// not support fsync on a folder.
bool syncFolderFd(int dirfd, int* err) {
  Fd d(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) {
    *err = errno;
    return false;
  }
  if (::fsync(d.get()) != 0 && errno != EINVAL) {
    *err = errno;
    return false;
  }
  return true;
}

constexpr std::size_t kRandomNameBytes = 16;

}  // namespace

std::string sizeText(std::size_t bytes) { return capText(bytes); }

namespace {

// ".<name>.tmp-XXXXXX" made in `dir` (O_CREAT | O_EXCL | O_NOFOLLOW, 0600): mkstemp's pattern, so
// the sweeps of killed writes know the name. -1 with errno otherwise.
int makeTemporaryAt(int dir, const std::string& name, std::string* made) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int round = 0; round < 100; ++round) {
    const std::string hex = randomHex(6);
    std::string six;
    // Each pair of hex digits is one byte, reduced to an index into the 62 characters: "ff" is
    // 255, and 255 % 62 = 7 picks 'H'.
    for (int i = 0; i < 6; ++i) six += kChars[std::stoi(hex.substr(2 * i, 2), nullptr, 16) % 62];
    *made = "." + name + ".tmp-" + six;
    const int fd = ::openat(dir, made->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Result<std::string> makeAtomicTemporary(const BeneathPath& folder, const std::string& name, mode_t mode) {
  if (!folder.isFolder()) return Error("不是目录: " + folder.shown().string());
  std::string made;
  Fd fd(makeTemporaryAt(folder.fd(), name, &made));
  if (!fd) return Error("create temp file for " + (folder.shown() / name).string() + ": " + errnoText(errno));
  if (::fchmod(fd.get(), mode) != 0) {
    const int e = errno;
    (void)::unlinkat(folder.fd(), made.c_str(), 0);
    return Error("chmod " + (folder.shown() / made).string() + ": " + errnoText(e));
  }
  return made;
}

Result<OpenedFile> openToRead(const BeneathPath& file, std::size_t maxBytes) {
  OpenedFile out;
  out.fd.reset(file.openLast(O_RDONLY | O_NOCTTY));
  if (!out.fd) return openError(file.shown(), errno);
  if (Status s = checkToRead(out.fd.get(), out.st, file.shown(), maxBytes); !s.ok()) return s.error();
  return out;
}

Result<std::string> readFile(const BeneathPath& file, std::size_t maxBytes) {
  auto opened = openToRead(file, maxBytes);
  if (!opened.ok()) return opened.error();
  return readAll(opened->fd.get(), opened->st, file.shown(), maxBytes);
}

Result<OpenedFile> openToWrite(const BeneathPath& file, mode_t mode, bool truncate) {
  OpenedFile out;
  // A new file is made exclusively: nothing can stand at its name then, not even a link.
  out.fd.reset(file.openLast(O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, mode));
  // The name exists, so it is opened without O_CREAT. If it has been deleted in between, this open
  // fails with ENOENT and the caller gets NotFound, not a new file.
  if (!out.fd && errno == EEXIST) out.fd.reset(file.openLast(O_WRONLY | O_NOCTTY));
  if (!out.fd) return openError(file.shown(), errno);
  if (::fstat(out.fd.get(), &out.st) != 0) return Error("stat " + file.shown().string() + ": " + errnoText(errno));
  if (!S_ISREG(out.st.st_mode)) return Error("不是普通文件: " + file.shown().string());
  if (out.st.st_nlink > 1) return Error("文件有多个硬链接，不能在原处写入: " + file.shown().string());
  if (int fl = ::fcntl(out.fd.get(), F_GETFL); fl >= 0) (void)::fcntl(out.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  // Truncation waits until the type and link checks have passed; O_TRUNC in the open would have
  // emptied a file that is then refused.
  if (truncate && ::ftruncate(out.fd.get(), 0) != 0)
    return Error("truncate " + file.shown().string() + ": " + errnoText(errno));
  return out;
}

Status writeFile(const BeneathPath& file, std::string_view data, mode_t mode) {
  auto opened = openToWrite(file, mode, true);
  if (!opened.ok()) return opened.error();
  if (!writeAll(opened->fd.get(), data)) return Error("write " + file.shown().string() + ": " + errnoText(errno));
  // release() gives up ownership first, so Fd does not close the descriptor a second time. close()
  // is checked because some file systems report a delayed write error there.
  if (::close(opened->fd.release()) != 0) return Error("close " + file.shown().string() + ": " + errnoText(errno));
  return Status::OK();
}

Status atomicWriteFile(const BeneathPath& file, std::string_view data, mode_t mode) {
  const int dir = file.parentFd();
  const fs::path& shown = file.shown();
  if (dir < 0) {
    if (file.name().empty()) return Error("不是文件: " + shown.string());
    return Error("open " + shown.string() + ": " + errnoText(ENOENT), ErrorKind::NotFound);
  }
  auto sys = [&](const std::string& what, int e) {
    return Status(Error(what + " " + shown.string() + ": " + errnoText(e)));
  };
  std::string tmp;
  Fd fd(makeTemporaryAt(dir, file.name(), &tmp));
  if (!fd) return sys("create temp file for", errno);
  // For the steps where fd is still held: keeps errno, closes, deletes the temporary, then builds
  // the error. The later steps unlink by hand because fd has been released.
  auto fail = [&](const std::string& what) {
    const int e = errno;
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return sys(what, e);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (!writeAll(fd.get(), data)) return fail("write");
  // Without this fsync, a crash after the rename could leave the final name on an empty or partial
  // file.
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (::close(fd.release()) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return sys("close", e);
  }
  if (::renameat(dir, tmp.c_str(), dir, file.name().c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return sys("rename", e);
  }
  int e = 0;
  // A failure here is returned although the new content already stands at the name; what is
  // uncertain is whether the rename survives a crash.
  if (!syncFolderFd(dir, &e)) return sys("fsync folder of", e);
  removeStaleTemporariesInScope(shown.parent_path());
  return Status::OK();
}

Result<NewFile> NewFile::make(const BeneathPath& folder, const std::string& name, mode_t mode) {
  if (!folder.isFolder()) return Error("不是目录: " + folder.shown().string());
  if (!isBareFileName(name)) return Error("非法的文件名: " + name);
  // The object keeps a duplicate of the folder's descriptor, so it can still rename or unlink
  // after the caller's BeneathPath is gone.
  const int dup = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error("open " + folder.shown().string() + ": " + errnoText(errno));
  NewFile out;
  out.folder_ = holdDescriptor(dup, folder.shown());
  out.folderShown_ = folder.shown();
  const fs::path n(name);
  for (int round = 0; round < 8 && !out.fd_; ++round) {
    // "clip.mp4" becomes "clip.<32 hex digits>.part.mp4": the extension stays last for tools that
    // choose a format by it.
    out.made_ = n.stem().string() + "." + randomHex(kRandomNameBytes) + ".part" + n.extension().string();
    out.fd_.reset(
        ::openat(out.folder_->get(), out.made_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.fd_ && errno != EEXIST) {
      const int e = errno;
      out.made_.clear();
      return Error("create " + (folder.shown() / name).string() + ": " + errnoText(e));
    }
  }
  if (!out.fd_) {
    // Cleared before the return, because out's destructor unlinks made_, and after EEXIST that
    // name is someone else's file.
    out.made_.clear();
    return Error("create " + (folder.shown() / name).string() + ": " + errnoText(EEXIST));
  }
  out.use_ = descriptorPath(out.folder_->get()) / out.made_;
  return out;
}

NewFile::~NewFile() { remove(); }

// made_ is emptied by exchange because a moved-from std::string has an unspecified value, and a
// non-empty made_ marks a file still to be deleted.
NewFile::NewFile(NewFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      folderShown_(std::move(o.folderShown_)),
      fd_(std::move(o.fd_)),
      made_(std::exchange(o.made_, std::string())),
      use_(std::move(o.use_)) {}

// remove() first deletes the uncommitted file this object held. Without the self check, assigning
// an object to itself would delete its own file.
NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    remove();
    folder_ = std::move(o.folder_);
    folderShown_ = std::move(o.folderShown_);
    fd_ = std::move(o.fd_);
    made_ = std::exchange(o.made_, std::string());
    use_ = std::move(o.use_);
  }
  return *this;
}

fs::path NewFile::shown() const { return folderShown_ / made_; }

Status NewFile::write(std::string_view data) {
  if (!fd_) return Error("文件已关闭: " + shown().string());
  if (!writeAll(fd_.get(), data) || ::fsync(fd_.get()) != 0)
    return Error("write " + shown().string() + ": " + errnoText(errno));
  return Status::OK();
}

// Usable once: an empty made_ means that the file was committed, removed or never made. Failures
// from the first fsync to the rename delete the made file; a refused name leaves it, so the caller
// can try another.
Status NewFile::commit(const std::string& name) {
  if (made_.empty() || !folder_) return Error("输出已处理: " + (folderShown_ / name).string());
  if (!isBareFileName(name)) return Error("非法的文件名: " + name);
  // What a tool wrote is on disk before the name says it is whole.
  if (::fsync(fd_.get()) != 0) {
    const int e = errno;
    remove();
    return Error("fsync " + (folderShown_ / name).string() + ": " + errnoText(e));
  }
  // What stands at the made name must still be the file made here: a tool wrote through the
  // name, and only our own file may take the final one.
  struct stat mine {}, there {};
  // Device and inode together identify a file, and the inode number cannot be reused while fd_
  // holds it open. AT_SYMLINK_NOFOLLOW makes a link put at the name show as a link and fail the
  // test.
  if (::fstat(fd_.get(), &mine) != 0 ||
      ::fstatat(folder_->get(), made_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_dev != there.st_dev ||
      mine.st_ino != there.st_ino || !S_ISREG(there.st_mode)) {
    remove();
    return Error("输出文件已被替换: " + (folderShown_ / name).string());
  }
  if (::renameat(folder_->get(), made_.c_str(), folder_->get(), name.c_str()) != 0) {
    const int e = errno;
    remove();
    return Error("重命名输出文件失败: " + (folderShown_ / name).string() + ": " + errnoText(e));
  }
  // From here the file belongs to the final name, so made_ is emptied before the folder is synced:
  // an error from that sync is reported but deletes nothing.
  made_.clear();
  fd_.reset();
  int e = 0;
  if (!syncFolderFd(folder_->get(), &e)) return Error("fsync folder of " + (folderShown_ / name).string() + ": " + errnoText(e));
  return Status::OK();
}

void NewFile::remove() {
  if (!made_.empty() && folder_) (void)::unlinkat(folder_->get(), made_.c_str(), 0);
  made_.clear();
  fd_.reset();
}

Result<OpenedFile> openRegularFile(const fs::path& path, std::size_t maxBytes) {
  OpenedFile out;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file's reads ignore it. A
  // descriptor path of a place is no user's choice: no link at its name is followed.
  const bool place = path.has_parent_path() && shownPath(path.parent_path()) != path.parent_path();
  out.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (place ? O_NOFOLLOW : 0)));
  if (!out.fd) {
    const int e = errno;
    // A socket cannot be opened at all: said as what it is, as a FIFO or a device is.
    if (e == ENXIO) return Error("不是普通文件: " + shownPath(path).string());
    return Error("open " + shownPath(path).string() + ": " + errnoText(e),
                 e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Generic);
  }
  if (Status s = checkToRead(out.fd.get(), out.st, shownPath(path), maxBytes); !s.ok()) return s.error();
  return out;
}

Result<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes) {
  auto opened = openRegularFile(path, maxBytes);
  if (!opened.ok()) return opened.error();
  return readAll(opened->fd.get(), opened->st, shownPath(path), maxBytes);
}

// Works down from the nearest existing folder: for "/a/b/c" with only "/a" present, the calls
// recurse to "/a", then make "/a/b" and "/a/b/c". Folders that already exist keep their mode.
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
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another thread or process may have made it since the stat. A trailing slash also leads here:
    // the parent of "a/b/" is "a/b", which the recursion has just made.
    if (errno == EEXIST) return Status::OK();
    return Status(Error("mkdir " + dir.string() + ": " + errnoText(errno)));
  }
  // mkdir's mode is filtered by the umask; the folder modes are part of the contract.
  ::chmod(dir.c_str(), mode);
  // The new folder is in its parent on disk before anything made in it is answered as saved.
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  Fd d(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return Status(Error("mkdir " + dir.string() + ": " + errnoText(errno)));
  if (::fsync(d.get()) != 0 && errno != EINVAL) return Status(Error("mkdir " + dir.string() + ": " + errnoText(errno)));
  return Status::OK();
}

Result<ToolInput> toolInput(OpenedFile file, const fs::path& shown) {
  ToolInput out;
  out.st_ = file.st;
  out.shown_ = shown;
  // Ownership passes from file.fd to the holder in fd_, which copies of the ToolInput share. path_
  // contains the descriptor's number, so it is valid until the last copy goes.
  const int fd = file.fd.release();
  out.path_ = descriptorPath(fd).string();
  out.fd_ = holdDescriptor(fd, shown);
  return out;
}

Result<ToolInput> toolInput(const BeneathPath& file, std::size_t maxBytes) {
  auto opened = openToRead(file, maxBytes);
  if (!opened.ok()) return opened.error();
  return toolInput(std::move(*opened), file.shown());
}

Result<ToolInput> toolInput(const fs::path& userFile, std::size_t maxBytes) {
  auto opened = openRegularFile(userFile, maxBytes);
  if (!opened.ok()) return opened.error();
  return toolInput(std::move(*opened), shownPath(userFile));
}

std::mutex& pathLock(const fs::path& path) {
  static std::mutex registryMu;
  // Never freed, and entries are never erased, so a returned reference stays valid even while
  // static objects are being destroyed.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  // Links and ".." are resolved for the part of the path that exists, so two spellings of one file
  // give one key. If that fails, the text alone is normalised and links are not seen.
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = path.lexically_normal();
  std::lock_guard<std::mutex> lk(registryMu);
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::mutex& placeLock(const BeneathPath& file) {
  struct stat st {};
  std::string key;
  if (file.parentFd() >= 0 && ::fstat(file.parentFd(), &st) == 0) {
    // Device 5, inode 77 and the name "a.json" give "5:77/a.json", whichever path led to the
    // folder.
    key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + file.name();
  } else {
    key = file.shown().lexically_normal().string();
  }
  return pathLock(fs::path("//place") / key);
}

namespace {

// The flock of ".<name>.lock" in the folder `dir`, opened the one way; -1 with errno, ENOENT
// where there is no folder yet.
int lockFileAt(int dir, const std::string& name, int* failed) {
  *failed = 0;
  int fd = -1;
  do {
    // With AT_FDCWD, name is already the complete path of the lock file; with a folder descriptor
    // it is the bare store name, and the dot and ".lock" are added here.
    fd = ::openat(dir, (dir == AT_FDCWD ? name : "." + name + ".lock").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *failed = errno;
    return -1;
  }
  // st starts zeroed: an st_mode still 0 means that fstat failed and errno tells why, while
  // another file type is reported as EINVAL.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *failed = S_ISREG(st.st_mode) || st.st_mode == 0 ? errno : EINVAL;  // EINVAL: not a regular file
    ::close(fd);
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    *failed = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The mutex in held_ is taken before the flock, and destruction drops them in the reverse order. A
// thread must not build a second StoreLock for the same store while it has one, as std::mutex is
// not recursive. Three results are possible: both locks held, the mutex alone because there is no
// folder yet, or a status() that gives the reason for a failed lock.
StoreLock::StoreLock(const BeneathPath& store) : held_(placeLock(store)) {
  const fs::path lockFile = store.shown().parent_path() / ("." + store.name() + ".lock");
  int failed = 0;
  if (store.parentFd() < 0) {
    if (store.name().empty()) failed = EISDIR;
    else return;  // no folder yet
  } else {
    fd_ = lockFileAt(store.parentFd(), store.name(), &failed);
    if (fd_ < 0 && (failed == ENOENT || failed == ENOTDIR)) return;
  }
  if (failed == 0) return;
  const std::string why = failed == EINVAL ? std::string("不是普通文件") : errnoText(failed);
  logLine("Files", "cannot lock " + lockFile.string() + ": " + why);
  status_ = Status(Error("无法锁定存储文件 " + lockFile.string() + ": " + why));
}

StoreLock::StoreLock(const fs::path& store) : held_(pathLock(store)) {
  const fs::path dir = store.has_parent_path() ? store.parent_path() : fs::path(".");
  const fs::path lockFile = dir / ("." + store.filename().string() + ".lock");
  int failed = 0;
  fd_ = lockFileAt(AT_FDCWD, lockFile.string(), &failed);
  if (fd_ < 0 && (failed == ENOENT || failed == ENOTDIR)) return;
  if (failed == 0) return;
  const std::string shown = shownPath(lockFile).string();
  const std::string why = failed == EINVAL ? std::string("不是普通文件") : errnoText(failed);
  logLine("Files", "cannot lock " + shown + ": " + why);
  status_ = Status(Error("无法锁定存储文件 " + shown + ": " + why));
}

// The lock file itself stays: if it were deleted, a waiter could lock the old inode while a
// newcomer locks a new file of the same name.
StoreLock::~StoreLock() {
  // Closing the descriptor lets go of the flock.
  if (fd_ >= 0) ::close(fd_);
}

// ---- Text forms, while callers move to places. ----

Result<BeneathPath> legacyPlace(const fs::path& path) {
  // A descriptor path of a place that is itself a folder names no file.
  if (shownPath(path) != path && shownPath(path.parent_path()) == path.parent_path())
    return Error("不是普通文件: " + shownPath(path).string());
  return pathBeneath(path.has_parent_path() ? path.parent_path() : fs::path("."), path.filename());
}

Status atomicWriteFile(const fs::path& path, std::string_view data, mode_t mode) {
  auto place = legacyPlace(path);
  if (!place.ok()) return place.error();
  return atomicWriteFile(*place, data, mode);
}

Status writeFile(const fs::path& path, std::string_view data, mode_t mode) {
  auto place = legacyPlace(path);
  if (!place.ok()) return place.error();
  return writeFile(*place, data, mode);
}

Result<std::string> readFile(const fs::path& path) { return readRegularFile(path, kLegacyReadMaxBytes); }

// NUL is refused because a C call would stop reading the name there: "a" NUL "b" would reach the
// system as "a". A backslash is refused too, although Linux allows it in names.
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
  // Both sides are resolved before comparing, so a ".." or a link in p counts by where it leads.
  // An error on either side answers false.
  fs::path ap = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return false;
  fs::path ar = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  auto pi = ap.begin();
  auto ri = ar.begin();
  // Components are compared, not text: for the root "/srv/a", the path "/srv/ab/x" fails at "ab"
  // against "a", though the strings share a prefix.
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
