#include "shell/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/fd.h"
#include "core/file_recovery.h"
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

// The kind of the entry `name` of the folder open at `dir`, never following a link.
bool entryIs(int dir, const std::string& name, mode_t type) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type;
}
bool entryThere(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in the folder place `folder`.
std::vector<std::string> namesIn(const BeneathPath& folder) {
  std::vector<std::string> out;
  Fd fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return out;
  DIR* d = ::fdopendir(fd.release());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

void fsyncFolder(const BeneathPath& folder) {
  Fd fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// The shared files are legacy data only until the first account folder exists: after that,
// whatever lies in configDir belongs to the signed-out state and is not handed to an account.
bool legacyCopyPending(const BeneathPath& cfg, const BeneathPath& users) {
  if (entryThere(cfg.fd(), kLegacyMigratedMarker)) return false;
  for (const auto& name : namesIn(users))
    if (isValidUserId(name) && entryIs(users.fd(), name, S_IFDIR)) return false;
  return true;
}

// A live database (journal or WAL) is only copied consistently through SQLite: its backup API,
// from `src` into the new database `dst`, both through their folders held open. On failure
// nothing is left at `dst`.
Status backupDatabase(const BeneathPath& src, const BeneathPath& dst, const BeneathPath& into) {
  SqliteOpenOptions ro;
  ro.readOnly = true;
  auto from = SqliteDb::open(src, ro);
  if (!from.ok()) return Status(from.error());
  SqliteOpenOptions rw;
  rw.fileMode = 0600;
  auto to = SqliteDb::open(dst, rw);
  auto removeDst = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)into.removeEntry(dst.name() + suffix);
  };
  if (!to.ok()) {
    removeDst();
    return Status(to.error());
  }
  sqlite3_backup* b = sqlite3_backup_init(to->raw(), "main", from->raw(), "main");
  if (b == nullptr) {
    Error err(to->errorText());
    to = Error("");
    removeDst();
    return Status(err);
  }
  int rc;
  int busyWaits = ro.busyTimeoutMs / 20 + 1;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (--busyWaits < 0) break;
      sqlite3_sleep(20);
    }
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  const int fin = sqlite3_backup_finish(b);
  Status closed = to->close();
  if (rc != SQLITE_DONE || fin != SQLITE_OK || !closed.ok()) {
    removeDst();
    if (!closed.ok()) return closed;
    return Status(Error(std::string("backup: ") + sqlite3_errstr(rc != SQLITE_DONE ? rc : fin)));
  }
  return Status::OK();
}

// The legacy files of `cfg` copied into `into`, each reached without following a link; a file that
// cannot be copied (a link, a FIFO, a device, a damaged database) is skipped.
void copyLegacyFiles(const BeneathPath& cfg, const BeneathPath& into) {
  for (const char* name : kLegacyUserFiles) {
    auto src = cfg.below(name);
    auto dst = into.below(name);
    if (!src.ok() || !dst.ok() || !src->exists()) continue;
    if (src->isFolder()) {
      logLine("Files", "not copied to the account: 不是普通文件: " + src->shown().string());
      continue;
    }
    const std::string n = name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) {
      if (Status s = backupDatabase(*src, *dst, into); !s.ok())
        logLine("Files", "not copied to the account: " + src->shown().string() + ": " + s.error().message());
    } else {
      auto bytes = readFile(*src, kStoreMaxBytes);
      if (!bytes.ok()) {
        logLine("Files", "not copied to the account: " + bytes.error().message());
        continue;
      }
      const mode_t mode = n == "platform_accounts.json" ? 0600 : 0644;
      (void)atomicWriteFile(*dst, *bytes, mode);
    }
  }
}

// Staging folders left behind by a run that died half-way.
void removeStaleStaging(const BeneathPath& users, const std::string& id) {
  const std::string prefix = "." + id + ".tmp-";
  for (const auto& name : namesIn(users))
    if (name.rfind(prefix, 0) == 0) (void)users.removeEntry(name);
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

Result<WorkRecord> makeRecordedWork(const WorkShape& shape, const fs::path& where, std::string_view tag) {
  const std::string own = isWorkTag(tag) ? std::string(tag) : newWorkTag();
  std::error_code ec;
  const fs::path absolute = fs::absolute(where, ec);
  auto records = workRecordsPlace(MakeFolders::All);
  if (!records.ok()) logLine("Files", "not recorded: " + where.string() + ": " + records.error().message());
  return WorkRecord::make(records.ok() ? &*records : nullptr, shape, ec ? where : absolute, own);
}

Result<WorkRecord> makeTempWork(const WorkShape& shape, std::string_view tag) {
  return makeRecordedWork(shape, systemTemporaryFolders().front(), tag);
}

Status migrateLegacyUserDataIfNeeded(const std::string& userId) {
  const std::string id = trimSpace(userId);
  if (id.empty()) return Status::OK();
  if (!isValidUserId(id)) return Status(Error("无效的用户ID"));
  auto fail = [](const std::string& why) { return Status(Error("创建用户数据目录失败: " + why)); };
  // Everything below the settings folder held open (which may itself be a link), no link followed.
  auto cfg = userDataPlace("", {}, MakeFolders::All);
  if (!cfg.ok()) return fail(cfg.error().message());
  auto users = cfg->below("users", MakeFolders::All, 0700);
  if (!users.ok()) return fail(users.error().message());
  if (entryIs(users->fd(), id, S_IFDIR)) return Status::OK();

  // Threads of this process and other copies of the program wait for each other here
  // ("users/.migrate.lock"), which also guards the one-time hand-over of the shared files.
  auto lockPlace = users->below("migrate");
  if (!lockPlace.ok()) return fail(lockPlace.error().message());
  StoreLock lock(*lockPlace);
  if (!lock.status().ok()) return fail(lock.status().error().message());
  if (entryIs(users->fd(), id, S_IFDIR)) return Status::OK();
  if (entryThere(users->fd(), id)) return fail((users->shown() / id).string() + ": exists and is not a folder");
  removeStaleStaging(*users, id);

  // Fill a staging folder, then move it into place in one rename: nobody ever sees a half-copied
  // account folder.
  std::string tmpl = (users->path() / ("." + id + ".tmp-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errnoText(errno));
  const std::string stagingName = fs::path(tmpl).filename().string();
  auto staging = users->below(stagingName);
  if (!staging.ok() || !staging->isFolder()) {
    (void)users->removeEntry(stagingName);
    return fail(staging.ok() ? stagingName + ": not a folder" : staging.error().message());
  }
  ::fchmodat(users->fd(), stagingName.c_str(), 0700, 0);
  if (legacyCopyPending(*cfg, *users)) copyLegacyFiles(*cfg, *staging);
  fsyncFolder(*staging);
  if (::renameat(users->fd(), stagingName.c_str(), users->fd(), id.c_str()) != 0) {
    const int e = errno;
    (void)users->removeEntry(stagingName);
    return fail(errnoText(e));
  }
  fsyncFolder(*users);
  if (!entryThere(cfg->fd(), kLegacyMigratedMarker)) {
    if (auto marker = cfg->below(kLegacyMigratedMarker); marker.ok()) (void)atomicWriteFile(*marker, id + "\n", 0600);
  }
  return Status::OK();
}

}  // namespace q
