#include "shell/settings_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"
#include "core/files.h"
#include "shell/paths.h"

namespace q {

namespace {

constexpr const char* kPosterCache = "inspiration-covers";

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct Walk {
  const struct stat& target;
  std::size_t entries = 0;
  bool inPosterCache = false;  // the target is a file of the poster cache itself
};

// Looks through the folder open at `dir` (read, then closed) and the real folders in it, one at a
// time, so no more descriptors are open than the walk is deep. True when the target is one of
// their files outside the poster cache.
Result<bool> lookIn(Fd dir, int depth, bool posterCache, Walk& walk) {
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return Error("读取设置文件夹失败: " + errnoText(errno));
  const int fd = dir.release();  // closedir closes it
  bool found = false;
  Status failed;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failed = Error("读取设置文件夹失败: " + errnoText(errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (++walk.entries > kSettingsWalkMaxEntries) {
      failed = Error("设置文件夹中的文件过多，无法检查");
      break;
    }
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      failed = Error("读取设置文件夹失败: " + errnoText(errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > kSettingsWalkMaxDepth) {
        failed = Error("设置文件夹层次过深，无法检查");
        break;
      }
      Fd sub(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ENOENT) continue;
        failed = Error("读取设置文件夹失败: " + errnoText(errno));
        break;
      }
      const bool posters = depth == 0 && std::strcmp(e->d_name, kPosterCache) == 0;
      auto below = lookIn(std::move(sub), depth + 1, posters, walk);
      if (!below.ok()) {
        failed = below.error();
        break;
      }
      if (*below) {
        found = true;
        break;
      }
      continue;
    }
    if (!sameFile(st, walk.target)) continue;
    if (posterCache) {
      walk.inPosterCache = true;
      continue;  // it may have another name outside the cache as well
    }
    found = true;
    break;
  }
  ::closedir(d);
  if (!failed.ok()) return failed.error();
  return found;
}

}  // namespace

Result<bool> isSettingsFolderFile(const struct stat& st, PosterCache posters) {
  // The settings folder itself may be a link (its user moved it); nothing below it is followed.
  Fd root(::open(configDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Error("读取设置文件夹失败: " + errnoText(errno));
  }
  struct stat rootSt {};
  if (::fstat(root.get(), &rootSt) != 0) return Error("读取设置文件夹失败: " + errnoText(errno));
  if (sameFile(rootSt, st)) return true;
  Walk walk{st};
  auto found = lookIn(std::move(root), 0, false, walk);
  if (!found.ok()) return found.error();
  return *found || (walk.inPosterCache && posters == PosterCache::Refused);
}

Status refuseSettingsFolderFile(const struct stat& st, PosterCache posters, const std::string& shown) {
  auto inside = isSettingsFolderFile(st, posters);
  if (!inside.ok()) return Error(inside.error().message() + ": " + shown);
  if (*inside) return Error("不可读取设置文件夹中的文件: " + shown);
  return Status::OK();
}

}  // namespace q
