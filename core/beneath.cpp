/*
 * Opens, makes and removes files below a starting folder through descriptors, so that a link below
 * that folder is refused instead of followed. pathBeneath opens the root and hands it to
 * walkBeneath, which tries openat2 for the folders on the way and otherwise opens them one by one.
 * The resulting BeneathPath shares ownership of the descriptors, and its later operations start
 * from them. Those descriptors are also listed in a process-wide map under a mutex, from which
 * shownPath and shownText turn /proc descriptor paths back into familiar names.
 */
#include "core/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/files.h"

#if !__has_include(<linux/openat2.h>)
struct open_how {
  unsigned long long flags;
  unsigned long long mode;
  unsigned long long resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#define RESOLVE_BENEATH 0x08
#endif

namespace q {

namespace {

// Set once the kernel answers ENOSYS and never cleared. Relaxed order is enough because the flag
// guards no other data: a thread that misses it only makes one more failing call.
std::atomic<bool> gNoOpenat2{false};

// The folders held open by BeneathPaths, by descriptor, with their shown() spelling.
std::mutex& heldMu() {
  static std::mutex m;
  return m;
}
// Use only with heldMu() locked. The map is never freed, so a descriptor released during static
// destruction can still be taken out of it.
std::map<int, fs::path>& heldFolders() {
  static auto* m = new std::map<int, fs::path>();
  return *m;
}

fs::path procPath(int fd) { return fs::path("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)); }

}  // namespace

fs::path descriptorPath(int fd) { return procPath(fd); }

// The descriptor `fd` shown as `shown`, known to shownPath until it is closed.
std::shared_ptr<const Fd> holdDescriptor(int fd, const fs::path& shown) {
  {
    // Registered before the pointer is handed out; assignment replaces whatever an earlier use of
    // the same number left.
    std::lock_guard<std::mutex> lk(heldMu());
    heldFolders()[fd] = shown;
  }
  return std::shared_ptr<const Fd>(new Fd(fd), [](const Fd* f) {
    {
      // Forgotten before the number can be given to another file.
      std::lock_guard<std::mutex> lk(heldMu());
      heldFolders().erase(f->get());
    }
    delete f;
  });
}

namespace {

std::shared_ptr<const Fd> heldFolder(int fd, const fs::path& shown) { return holdDescriptor(fd, shown); }

std::string linkRefusal(std::string_view scope, const fs::path& shown) {
  return std::string(scope) + "目录中的链接不可使用: " + shown.string();
}

// ENOENT becomes NotFound, the kind fileIfThere reads as an absent folder. The errno comes in as a
// value, so building the message cannot disturb it.
Error systemError(const char* what, const fs::path& shown, int e) {
  return Error(std::string(what) + ": " + shown.string() + ": " + errnoText(e),
               e == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

// A signal may interrupt the open, which is then simply repeated. `mode` matters only when the
// flags can create a file.
int retryOpenat(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string rel;
  for (const auto& p : parts) rel += (rel.empty() ? "" : "/") + p;
  return rel;
}

// `parts` below `dir` opened with `flags` in one step, no part a link and never above `dir`; -1
// with errno otherwise. ENOSYS: no such call here, or one a sandbox filters (EPERM); the walks
// that stand in for it are just as strict.
int openat2Beneath(int dir, const std::vector<std::string>& parts, int flags) {
#ifdef SYS_openat2
  if (gNoOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  const std::string rel = joined(parts);
  // Zeroed as a whole, since openat2 rejects a nonzero mode when the flags create nothing.
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // EPERM is reported as ENOSYS for this call alone and the next call tries again; only a real
    // ENOSYS switches openat2 off for the process.
    if (errno == ENOSYS) gNoOpenat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
#else
  (void)dir;
  (void)parts;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// The folders `parts` below `dir` in one step, none of them a link.
int openat2Folders(int dir, const std::vector<std::string>& parts) {
  return openat2Beneath(dir, parts, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

enum class Kind { Missing, Folder, Link, Other };

// Missing stands for any failed lookup, not just an absent name, so callers that care must look at
// `err`: ENOENT means absent, other values mean the entry could not be examined.
Kind kindAt(int dir, const std::string& name, int* err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = errno;
    return Kind::Missing;
  }
  *err = 0;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

// The folder `name` in `dir` opened as itself: a link, or what is not a folder, is refused.
int openFolderAt(int dir, const std::string& name) {
  // O_PATH needs no read permission on the folder itself, and the descriptor still serves as the
  // base for the *at calls.
  const int fd = retryOpenat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // The type is checked on the open descriptor, so it cannot change between check and use. errno
  // is set after the close, which could overwrite it.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

// Everything in the folder `name` of `dir`, then the folder; no link is followed.
int removeTreeAt(int dir, const std::string& name, int depth = 0) {
  // Every level keeps its folder open while its children are removed, so the depth limit also
  // bounds the descriptors and stack in use. The result is 0 or an errno value, not -1.
  if (depth > 256) return ELOOP;
  const int fd = retryOpenat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // The name is a file or link by now, perhaps swapped in since the caller looked: the entry
    // itself is unlinked, never its target.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    return errno;
  }
  // On success the stream owns fd and closedir closes it; only after a failure must it be closed
  // here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  // All names are read first, so no entry is removed while the stream is still being read.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    const std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  int failed = 0;
  const int dfd = ::dirfd(d);
  for (const auto& n : names) {
    int e = 0;
    const Kind k = kindAt(dfd, n, &e);
    if (k == Kind::Missing) continue;
    if (k == Kind::Folder) {
      // The first failure is remembered and the other entries are still removed, so as much as
      // possible goes.
      if (int r = removeTreeAt(dfd, n, depth + 1); r != 0 && failed == 0) failed = r;
    } else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT && failed == 0) {
      failed = errno;
    }
  }
  ::closedir(d);
  // Removing a folder that still has entries would fail with ENOTEMPTY and hide the real cause.
  if (failed != 0) return failed;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// The entry `name` of `dir`: a folder with all it holds, or a file or link itself.
Status removeAt(int dir, const std::string& name, const fs::path& shown) {
  // Success means that the entry is gone, whoever removed it; that is why ENOENT is accepted both
  // at the lookup and at the unlink.
  int e = 0;
  const Kind k = kindAt(dir, name, &e);
  if (k == Kind::Missing) return e == ENOENT ? Status() : Status(systemError("删除失败", shown, e));
  if (k == Kind::Folder) {
    if (int r = removeTreeAt(dir, name); r != 0) return systemError("删除失败", shown, r);
    return Status();
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return systemError("删除失败", shown, errno);
  return Status();
}

// `made` is set only if this call created the folder, so callers leave the mode of an existing one
// alone. EEXIST counts as success whatever has the name, a file or link included, so the caller
// must open or examine the entry afterwards.
Status makeFolderAt(int dir, const std::string& name, mode_t mode, const fs::path& shown, bool* made) {
  if (::mkdirat(dir, name.c_str(), mode) == 0) {
    *made = true;
    // The new folder is in its parent on disk before anything made in it is answered as saved.
    const int d = retryOpenat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return systemError("创建目录失败", shown, errno);
    // fsync does not work on an O_PATH descriptor, hence the parent reopened for reading. EINVAL
    // is tolerated below, as some filesystems cannot sync a folder.
    const int rc = ::fsync(d);
    const int e = errno;
    ::close(d);
    if (rc != 0 && e != EINVAL) return systemError("创建目录失败", shown, e);
    return Status();
  }
  if (errno == EEXIST) return Status();
  return systemError("创建目录失败", shown, errno);
}

// mkdir's mode is filtered by the umask; the folder modes are part of the contract.
void modeFolder(int fd, mode_t mode) { (void)::chmod(procPath(fd).c_str(), mode); }

// Opens "/" and checks that its /proc path leads to the same inode and device. Where /proc is
// absent or belongs to another process view, the path() texts would lead nowhere. The answer is
// worked out once and kept for the life of the process.
bool procReachable() {
  static const bool ok = [] {
    const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat a {}, b {};
    const bool same = ::stat(procPath(fd).c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_ino == b.st_ino &&
                      a.st_dev == b.st_dev;
    ::close(fd);
    return same;
  }();
  return ok;
}

}  // namespace

// "a/./b/" gives {"a", "b"}, "a/../b" gives none, even though it would stay inside. An empty path
// gives an empty list, which walkBeneath takes as the starting folder itself.
std::optional<std::vector<std::string>> plainRelativeParts(const fs::path& rel) {
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  // The system calls take C strings and would stop at a NUL, opening another name than the one
  // checked.
  if (rel.native().find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (const fs::path& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    parts.push_back(s);
  }
  return parts;
}

// In process 42, with descriptor 7 held as "/data/x", "/proc/42/fd/7/a" becomes "/data/x/a".
// "/proc/42/fd/7b" is left alone because the number must end the text or be followed by a slash.
fs::path shownPath(const fs::path& p) {
  const std::string& text = p.native();
  const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
  if (text.rfind(prefix, 0) != 0) return p;
  std::size_t end = prefix.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == prefix.size() || (end < text.size() && text[end] != '/')) return p;
  const int fd = std::stoi(text.substr(prefix.size(), end - prefix.size()));
  std::lock_guard<std::mutex> lk(heldMu());
  auto it = heldFolders().find(fd);
  if (it == heldFolders().end()) return p;
  return end < text.size() ? it->second / text.substr(end + 1) : it->second;
}

// Unlike shownPath, this accepts any character after the number, as in "/proc/42/fd/7: failed",
// since the path sits inside a longer text.
std::string shownText(std::string text) {
  const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
  std::size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    std::size_t end = at + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at + prefix.size()) {
      at = end;
      continue;
    }
    const int fd = std::stoi(text.substr(at + prefix.size(), end - at - prefix.size()));
    std::string shown;
    {
      std::lock_guard<std::mutex> lk(heldMu());
      auto it = heldFolders().find(fd);
      if (it != heldFolders().end()) shown = it->second.string();
    }
    // Not a held descriptor: the text stays as written and the search goes on behind the number.
    if (shown.empty()) {
      at = end;
      continue;
    }
    text.replace(at, end - at, shown);
    // Steps over the inserted name, so it is not searched again and the loop always moves forward.
    at += shown.size();
  }
  return text;
}

int BeneathPath::fd() const { return at_ ? at_->get() : -1; }

int BeneathPath::parentFd() const { return parent_ && !name_.empty() ? parent_->get() : -1; }

int BeneathPath::openLast(int flags, mode_t mode) const {
  flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (name_.empty()) {
    // An empty name with a descriptor stands for the starting folder; without one the object is
    // default-made.
    errno = at_ ? EISDIR : ENOENT;
    return -1;
  }
  if (!parent_) {
    errno = ENOENT;  // a folder on the way is missing
    return -1;
  }
  return retryOpenat(parent_->get(), name_.c_str(), flags, mode);
}

// There are three kinds of successful result. If the last part is a folder, folder_ and at_ share
// its descriptor. If it is a file or absent, at_ is the folder holding it and exists_ tells which.
// If a folder on the way is missing, parent_ stays empty, which openLast and remove take as "not
// there".
Result<BeneathPath> walkBeneath(std::shared_ptr<const Fd> start, const fs::path& startShown, const fs::path& rel,
                                MakeFolders make, mode_t mode, std::string_view scope) {
  auto parts = plainRelativeParts(rel);
  if (!parts) return Error("非法的" + std::string(scope) + "文件路径: " + rel.string());
  if (!procReachable()) return Error("无法经由 /proc 访问已打开的目录");
  BeneathPath out;
  out.scope_ = std::string(scope);
  fs::path shown = startShown;
  for (const auto& p : *parts) shown /= p;
  out.shown_ = shown;
  // `rel` names the starting folder itself. name_ and parent_ stay empty, so remove() refuses it.
  if (parts->empty()) {
    out.at_ = start;
    out.folder_ = start;
    out.use_ = procPath(start->get());
    out.exists_ = true;
    return out;
  }

  // The folders on the way: one step when they are all there, else one at a time.
  std::shared_ptr<const Fd> cur = start;
  fs::path curShown = startShown;
  // For "a/b/c.txt" this is {"a", "b"}. The last part is handled separately, since it may be a
  // file, be absent or still have to be made.
  const std::vector<std::string> way(parts->begin(), parts->end() - 1);
  std::size_t reached = 0;
  if (!way.empty()) {
    // No failure is final here: the loop below repeats the walk part by part, to make missing
    // folders or to name the part that failed.
    const int fd = openat2Folders(start->get(), way);
    if (fd >= 0) {
      reached = way.size();
      for (const auto& p : way) curShown /= p;
      cur = heldFolder(fd, curShown);
    }
  }
  for (; reached < way.size(); ++reached) {
    const std::string& p = way[reached];
    const fs::path here = curShown / p;
    int fd = openFolderAt(cur->get(), p);
    if (fd < 0 && errno == ENOENT && make != MakeFolders::None) {
      bool made = false;
      if (Status s = makeFolderAt(cur->get(), p, mode, here, &made); !s.ok()) return s.error();
      // Opened with the same link check even right after mkdir, because EEXIST may mean that a
      // link or file has taken the name.
      fd = openFolderAt(cur->get(), p);
      if (fd >= 0 && made) modeFolder(fd, mode);
    }
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) {
        // Nothing below a missing folder exists: the use reports it.
        fs::path use = procPath(cur->get());
        // With "a/b/c" and no "b", this gives the descriptor path of "a" followed by "b/c", so
        // using it fails with ENOENT.
        for (std::size_t i = reached; i < parts->size(); ++i) use /= (*parts)[i];
        out.at_ = cur;
        out.use_ = use;
        out.name_ = parts->back();
        return out;
      }
      int se = 0;
      // ENOTDIR does not tell a link from a plain file, so the entry is examined again to choose
      // the message.
      if (e == ELOOP || e == ENOTDIR || kindAt(cur->get(), p, &se) == Kind::Link) {
        if (kindAt(cur->get(), p, &se) == Kind::Link) return Error(linkRefusal(scope, here));
        return systemError("不是目录", here, ENOTDIR);
      }
      return systemError("打开目录失败", here, e);
    }
    cur = heldFolder(fd, here);
    curShown = here;
  }

  // The last part.
  const std::string& last = parts->back();
  out.parent_ = cur;
  out.name_ = last;
  int e = 0;
  Kind k = kindAt(cur->get(), last, &e);
  // Only ENOENT may count as absent; any other error would otherwise pass for a missing file.
  if (k == Kind::Missing && e != ENOENT) return systemError("读取目录失败", shown, e);
  bool made = false;
  if (k == Kind::Missing && make == MakeFolders::All) {
    if (Status s = makeFolderAt(cur->get(), last, mode, shown, &made); !s.ok()) return s.error();
    // Looked up again, since another process may have put a link or file there before mkdirat.
    k = kindAt(cur->get(), last, &e);
  }
  if (k == Kind::Link) return Error(linkRefusal(scope, shown));
  if (k == Kind::Folder) {
    const int fd = openFolderAt(cur->get(), last);
    if (fd < 0) {
      // The entry was a folder a moment ago, so it was replaced between the lookup and the open.
      if (errno == ELOOP || errno == ENOTDIR) return Error(linkRefusal(scope, shown));
      return systemError("打开目录失败", shown, errno);
    }
    if (made) modeFolder(fd, mode);
    // parent_ is kept as well, since removing the folder needs the descriptor that holds its name.
    out.folder_ = heldFolder(fd, shown);
    out.at_ = out.folder_;
    out.use_ = procPath(fd);
    out.exists_ = true;
    return out;
  }
  out.at_ = cur;
  out.use_ = procPath(cur->get()) / last;
  // A device, socket or FIFO counts as existing too, not only a regular file.
  out.exists_ = k == Kind::Other;
  return out;
}

Result<BeneathPath> pathBeneath(const fs::path& root, const fs::path& rel, MakeFolders make, mode_t mode,
                                std::string_view scope) {
  if (root.empty()) return Error("非法的" + std::string(scope) + "目录路径");
  // The root is one of the program's own folders: a link there is followed.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make != MakeFolders::None) {
    if (Status s = makeDirs(root, mode); !s.ok()) return s.error();
    fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0 && errno == ENOENT) {
    // A root not made yet holds nothing: the place is reached through the nearest folder above
    // it that is there, and reads as missing.
    auto parts = plainRelativeParts(rel);
    if (!parts) return Error("非法的" + std::string(scope) + "文件路径: " + rel.string());
    if (!procReachable()) return Error("无法经由 /proc 访问已打开的目录");
    fs::path above = fs::absolute(root).lexically_normal();
    std::vector<fs::path> missing;
    int afd = -1;
    // Climbs until a folder opens. If only "/srv" exists of "/srv/x/y", `missing` is {"y", "x"}
    // and is joined in reverse, giving the descriptor path of "/srv" plus "x/y".
    while (afd < 0 && above.has_relative_path()) {
      missing.push_back(above.filename());
      above = above.parent_path();
      afd = ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (afd < 0) return systemError("打开目录失败", root, errno);
    // parent_ and folder_ stay empty, so the place is neither a folder nor existing, and below()
    // refuses it.
    BeneathPath out;
    out.scope_ = std::string(scope);
    out.at_ = heldFolder(afd, above);
    out.use_ = procPath(afd);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out.use_ /= *it;
    out.shown_ = shownPath(root.lexically_normal());
    for (const auto& p : *parts) {
      out.use_ /= p;
      out.shown_ /= p;
    }
    out.name_ = parts->empty() ? std::string() : parts->back();
    return out;
  }
  if (fd < 0) return systemError("打开目录失败", root, errno);
  // A root given as a descriptor path of a place is shown as its user knows it.
  const fs::path shownRoot = shownPath(root.lexically_normal());
  return walkBeneath(heldFolder(fd, shownRoot), shownRoot, rel, make, mode, scope);
}

// Starts from the folder's descriptor rather than its name, so the walk stays in the same folder
// even if that has been renamed or replaced. The scope carries over into the messages.
Result<BeneathPath> BeneathPath::below(const fs::path& rel, MakeFolders make, mode_t mode) const {
  if (!folder_) return Error("不是目录: " + shown_.string());
  return walkBeneath(folder_, shown_, rel, make, mode, scope_);
}

// The object itself does not change: exists() and isFolder() go on telling what the walk found.
Status BeneathPath::remove() const {
  if (!parent_ || name_.empty()) {
    if (name_.empty()) return Error("不能删除根目录: " + shown_.string());
    return Status();  // a folder on the way is missing: so is the last part
  }
  return removeAt(parent_->get(), name_, shown_);
}

Status BeneathPath::removeEntry(const std::string& name) const {
  if (!folder_) return Error("不是目录: " + shown_.string());
  // removeAt passes the name to the system calls as it stands, so anything but a single plain part
  // has to be stopped here.
  if (!isBareFileName(name)) return Error("非法的" + scope_ + "文件路径: " + name);
  return removeAt(folder_->get(), name, shown_ / name);
}

int openFileBeneath(int dirfd, const std::vector<std::string>& parts, int flags, bool walk) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  // O_NOFOLLOW covers only the last component of an open, so a slash inside a part would let a
  // link through in the walk, and ".." would climb out of the folder.
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos) {
      errno = ENOENT;
      return -1;
    }
  }
  if (!walk) {
    const int fd = openat2Beneath(dirfd, parts, flags);
    // Only ENOSYS leads on to the walk; any other errno is already the answer.
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  Fd owned;
  // `cur` starts as the caller's descriptor, which is not taken over; `owned` holds only folders
  // opened here.
  int cur = dirfd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(openFolderAt(cur, parts[i]));
    if (!next) {
      if (errno == ELOOP) errno = ENOTDIR;  // a link opened as itself
      return -1;
    }
    owned = std::move(next);
    cur = owned.get();
  }
  return retryOpenat(cur, parts.back().c_str(), flags);
}

// None means that there is no such folder, or that its place is taken by something else. A missing
// file in an existing folder still gives a place, with exists() false. Other errors, such as a
// refused link, are passed on.
Result<std::optional<BeneathPath>> fileIfThere(Result<BeneathPath> folder, const std::string& name) {
  if (!folder.ok() && folder.error().is(ErrorKind::NotFound)) return std::optional<BeneathPath>();
  if (!folder.ok()) return folder.error();
  if (!folder->isFolder()) return std::optional<BeneathPath>();
  auto file = folder->below(name);
  if (!file.ok()) return file.error();
  return std::optional<BeneathPath>(std::move(*file));
}

}  // namespace q
