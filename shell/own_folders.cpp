#include "shell/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/beneath.h"
#include "core/fd.h"
#include "core/file_recovery.h"
#include "core/files.h"
#include "core/log.h"
#include "core/work_record.h"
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

// This process's share of the running copies' locks: one descriptor per lock file, kept open for
// the process's life (a later call, as in tests with other folders, replaces them).
std::mutex& lockMu() {
  static std::mutex m;
  return m;
}
std::vector<int>& lockFds() {
  static auto* fds = new std::vector<int>();
  return *fds;
}

// Open-file-description locks: unlike flock, turning the exclusive lock into a shared one is
// one step, so no other copy can find the file unlocked in between.
bool lockRange(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The lock file ".running.lock" of a folder, opened the one way: through the folder held open
// (made first with its mode), no link at its name, never waiting on a FIFO, a regular file only.
int openLockFile(const Result<BeneathPath>& file) {
  if (!file.ok()) {
    logLine("Files", "cannot make the folder of a running lock: " + file.error().message());
    return -1;
  }
  Fd fd(file->openLast(O_RDWR | O_CREAT | O_NOCTTY, 0600));
  if (!fd) {
    logLine("Files", "cannot open " + file->shown().string() + ": " + errnoText(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logLine("Files", "cannot lock " + file->shown().string() + ": 不是普通文件");
    return -1;
  }
  return fd.release();
}

}  // namespace

void tidyOwnFolders(const std::vector<ProjectSweep>& projectSweeps, const std::vector<WorkShape>& workShapes) {
  setTemporarySweepScope([](const fs::path& dir) {
    return isInsideDir(dir, appDir(), true) || isInsideDir(dir, configDir(), true);
  });
  const fs::path config = configDir();
  std::lock_guard<std::mutex> lk(lockMu());
  for (int fd : lockFds()) ::close(fd);
  lockFds().clear();
  // What is swept lies in both folders, so a copy is alone only when it holds both locks
  // exclusively: two copies with other settings folders on one program folder see each other.
  // The exclusive locks are held through the sweep, so a copy starting meanwhile waits for it.
  bool alone = true;
  const Result<BeneathPath> lockFiles[] = {userDataPlace("", ".running.lock", MakeFolders::Parents),
                                           pathBeneath(appDir(), ".running.lock", MakeFolders::Parents, 0755, "程序")};
  for (const auto& lockFile : lockFiles) {
    const int fd = openLockFile(lockFile);
    if (fd < 0) {
      alone = false;  // a lock that cannot be had counts as another copy: young files stay
      continue;
    }
    lockFds().push_back(fd);
    if (alone && lockRange(fd, F_WRLCK, false)) continue;
    alone = false;
  }
  if (!alone) {
    // Another copy runs (or may): wait for its sweep to end, then share.
    for (int fd : lockFds()) (void)lockRange(fd, F_RDLCK, true);
  }
  const auto minAge = alone ? std::chrono::seconds(0) : std::chrono::seconds(60);
  std::vector<fs::path> dirs = {config};
  for (const auto& user : foldersIn(config / "users")) dirs.push_back(user);
  const fs::path saves = fs::path(appDir()) / "montage-saves";
  if (isOwnFolder(saves)) dirs.push_back(saves);
  const std::vector<fs::path> projects = foldersIn(projectsDir());
  for (const auto& project : projects) {
    dirs.push_back(project);
    for (const auto& sub : foldersIn(project)) dirs.push_back(sub);
  }
  for (const auto& d : dirs) (void)removeStaleTemporaries(d, minAge);
  if (alone) {
    // No job of any copy is under way: whatever work items are found were left by a kill.
    if (auto records = workRecordsPlace(); records.ok()) (void)removeRecordedWork(*records, workShapes);
    for (const auto& d : dirs) (void)removeLeftNewFiles(d);
    for (const auto& project : projects)
      for (const auto& sweep : projectSweeps) sweep(project.string());
    for (int fd : lockFds()) (void)lockRange(fd, F_RDLCK, true);
  }
}

}  // namespace q
