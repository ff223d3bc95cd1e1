#include "shell/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "shell/config.h"
#include "shell/text.h"

namespace q {

namespace {

std::mutex& overrideMu() {
  static std::mutex m;
  return m;
}
std::string& configOverride() {
  static std::string s;
  return s;
}

bool isDir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsNoFollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// An exclusive flock held for a scope; it also excludes other threads of this process, since
// each holder opens the file anew.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      err_ = errnoText(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err_ = errnoText(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return err_; }

 private:
  int fd_ = -1;
  std::string err_;
};

void fsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The shared files are legacy data only until the first account folder exists: after that,
// whatever lies in configDir belongs to the signed-out state and is not handed to an account.
bool legacyCopyPending(const fs::path& cfg, const fs::path& users) {
  if (existsNoFollow(cfg / kLegacyMigratedMarker)) return false;
  std::error_code ec;
  for (fs::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isValidUserId(name) && isDir(it->path())) return false;
  }
  return true;
}

void copyLegacyFiles(const fs::path& cfg, const fs::path& into) {
  for (const char* name : kLegacyUserFiles) {
    const fs::path src = cfg / name;
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string n = name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
      // A live database (journal or WAL) is only copied consistently through SQLite.
      (void)sqliteBackupFile(src, into / name, 0600);
    } else {
      auto bytes = readFile(src);
      if (!bytes.ok()) continue;
      const mode_t mode = n == "platform_accounts.json" ? 0600 : 0644;
      (void)atomicWriteFile(into / name, *bytes, mode);
    }
  }
}

// Staging folders left behind by a run that died half-way.
void removeStaleStaging(const fs::path& users, const std::string& id) {
  const std::string prefix = "." + id + ".tmp-";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
}

}  // namespace

std::string appDir() { return appDirStatic(); }

void setConfigDirOverride(const fs::path& dir) {
  std::lock_guard<std::mutex> lk(overrideMu());
  configOverride() = dir.string();
}

std::string configDir() {
  {
    std::lock_guard<std::mutex> lk(overrideMu());
    if (!configOverride().empty()) return configOverride();
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return (fs::path(xdg) / "Quimbrel").string();
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr)
      home = res->pw_dir;
  }
  if (home.empty()) return "Quimbrel";
  return (fs::path(home) / ".config" / "Quimbrel").string();
}

bool isValidUserId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> userDataDir(const std::string& userId) {
  const std::string id = trimSpace(userId);
  if (id.empty()) return configDir();
  if (!isValidUserId(id)) return Error("无效的用户ID");
  return (fs::path(configDir()) / "users" / id).string();
}

Result<BeneathPath> programFolderPlace(std::string_view folder, const fs::path& rel, MakeFolders make) {
  if (!isBareFileName(folder)) return Error("非法的程序目录: " + std::string(folder));
  return pathBeneath(fs::path(appDir()) / std::string(folder), rel, make, 0755, "程序");
}

Result<BeneathPath> userDataPlace(const std::string& userId, const fs::path& rel, MakeFolders make) {
  const std::string id = trimSpace(userId);
  if (!id.empty() && !isValidUserId(id)) return Error("无效的用户ID");
  const fs::path below = id.empty() ? rel : fs::path("users") / id / rel;
  return pathBeneath(configDir(), below, make, 0700, "设置");
}

Result<BeneathPath> workRecordsPlace(MakeFolders make) {
  return pathBeneath(fs::path(appDir()), kWorkRecordsFolder, make, 0700, "程序");
}

WorkRecord recordWork(const fs::path& place, std::string_view mark, std::string_view tag, WorkItem kind) {
  auto records = workRecordsPlace(MakeFolders::All);
  if (!records.ok()) {
    logLine("Files", "not recorded: " + place.string() + ": " + records.error().message());
    return WorkRecord();
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(place, ec);
  return WorkRecord(*records, (ec ? place : absolute).lexically_normal(), mark, tag, kind);
}

Status migrateLegacyUserDataIfNeeded(const std::string& userId) {
  const std::string id = trimSpace(userId);
  if (id.empty()) return Status::OK();
  auto dirR = userDataDir(id);
  if (!dirR.ok()) return Status(dirR.error());
  const fs::path dir = *dirR;
  if (isDir(dir)) return Status::OK();

  const fs::path cfg = configDir();
  const fs::path users = cfg / "users";
  auto fail = [](const std::string& why) { return Status(Error("创建用户数据目录失败: " + why)); };
  if (Status s = makeDirs(users, 0700); !s.ok()) return fail(s.error().message());

  // Threads of this process wait per account; the file lock covers another copy of the program
  // and guards the one-time hand-over of the shared files.
  std::lock_guard<std::mutex> idLock(pathLock(dir));
  FileLock lock(users / ".migrate.lock");
  if (!lock.held()) return fail(lock.error());
  if (isDir(dir)) return Status::OK();
  if (existsNoFollow(dir)) return fail(dir.string() + ": exists and is not a folder");
  removeStaleStaging(users, id);

  // Fill a staging folder, then move it into place in one rename: nobody ever sees a half-copied
  // account folder.
  std::string tmpl = (users / ("." + id + ".tmp-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errnoText(errno));
  const fs::path staging = tmpl;
  ::chmod(staging.c_str(), 0700);
  const bool pending = legacyCopyPending(cfg, users);
  if (pending) copyLegacyFiles(cfg, staging);
  fsyncDir(staging);
  if (::rename(staging.c_str(), dir.c_str()) != 0) {
    const int e = errno;
    std::error_code ec;
    fs::remove_all(staging, ec);
    return fail(errnoText(e));
  }
  fsyncDir(users);
  if (!existsNoFollow(cfg / kLegacyMigratedMarker)) {
    (void)atomicWriteFile(cfg / kLegacyMigratedMarker, id + "\n", 0600);
  }
  return Status::OK();
}

}  // namespace q
