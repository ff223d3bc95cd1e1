#include "shell/own_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/log.h"
#include "shell/paths.h"
#include "shell/projects.h"

namespace q {

namespace {

// A real folder, not a link to one.
bool isOwnFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The real folders directly inside `dir`.
std::vector<fs::path> foldersIn(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!isOwnFolder(dir)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (isOwnFolder(it->path())) out.push_back(it->path());
  return out;
}

// This process's share of the running copies' lock: one descriptor, kept open for the process's
// life (a later call, as in tests with another settings folder, replaces it).
std::mutex& lockMu() {
  static std::mutex m;
  return m;
}
int& lockFd() {
  static int fd = -1;
  return fd;
}

// Takes the lock shared; answers whether no other copy held it when this one came. A lock that
// cannot be had counts as another copy: the sweep then keeps young files.
bool joinRunningCopies(const fs::path& settingsDir) {
  std::lock_guard<std::mutex> lk(lockMu());
  int& fd = lockFd();
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!makeDirs(settingsDir, 0700).ok()) return false;
  const fs::path file = settingsDir / ".running.lock";
  fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logLine("Files", "cannot open " + file.string() + ": " + errnoText(errno));
    return false;
  }
  const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return alone;
}

}  // namespace

void tidyOwnFolders() {
  setTemporarySweepScope([](const fs::path& dir) {
    return isInsideDir(dir, appDir(), true) || isInsideDir(dir, configDir(), true);
  });
  const fs::path config = configDir();
  const bool alone = joinRunningCopies(config);
  const auto minAge = alone ? std::chrono::seconds(0) : std::chrono::seconds(60);
  std::vector<fs::path> dirs = {config};
  for (const auto& user : foldersIn(config / "users")) dirs.push_back(user);
  const fs::path saves = fs::path(appDir()) / "montage-saves";
  if (isOwnFolder(saves)) dirs.push_back(saves);
  for (const auto& project : foldersIn(projectsDir())) {
    dirs.push_back(project);
    for (const auto& sub : foldersIn(project)) dirs.push_back(sub);
  }
  for (const auto& d : dirs) (void)removeStaleTemporaries(d, minAge);
}

}  // namespace q
