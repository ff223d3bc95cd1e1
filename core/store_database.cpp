// The stores kept in SQLite: opened checked, damaged ones set aside, a new one begun.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/file_recovery.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sqlite.h"

namespace q {

namespace {

// Files this process has quick-checked, by device and inode: the check reads every page, so it
// runs once per file and process; later damage still shows as SQLITE_CORRUPT or SQLITE_NOTADB.
std::mutex& checkedMu() {
  static std::mutex m;
  return m;
}
std::set<std::pair<dev_t, ino_t>>& checkedFiles() {
  static auto* s = new std::set<std::pair<dev_t, ino_t>>();
  return *s;
}

std::optional<std::pair<dev_t, ino_t>> fileId(const BeneathPath& file) {
  struct stat st {};
  if (file.parentFd() < 0 ||
      ::fstatat(file.parentFd(), file.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

enum class Health { Good, Damaged, Failed, Moved };

using Shape = std::map<std::string, std::vector<std::string>>;  // table -> its columns

Result<std::vector<std::string>> columnsOf(SqliteDb& db, const std::string& table) {
  auto st = db.prepare("SELECT name FROM pragma_table_info(?)");
  if (!st.ok()) return st.error();
  st->bind(1, table);
  std::vector<std::string> cols;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    cols.push_back(st->text(0));
  }
  return cols;
}

// The tables and columns `schema` makes, read off an empty database in memory that ran it; kept
// per schema text.
Result<Shape> shapeOf(const std::string& schema) {
  static std::mutex mu;
  static auto* known = new std::map<std::string, Shape>();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (auto it = known->find(schema); it != known->end()) return it->second;
  }
  auto mem = SqliteDb::open(":memory:");
  if (!mem.ok()) return mem.error();
  if (Status s = mem->exec(schema); !s.ok()) return s.error();
  Shape shape;
  {
    auto st = mem->prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (!st.ok()) return st.error();
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      shape[st->text(0)];
    }
  }
  for (auto& [table, cols] : shape) {
    auto c = columnsOf(*mem, table);
    if (!c.ok()) return c.error();
    cols = std::move(*c);
  }
  std::lock_guard<std::mutex> lk(mu);
  (*known)[schema] = shape;
  return shape;
}

// A file of another program's shape (a table the schema makes, there with other columns) is set
// aside like a damaged one: the schema's own statements could never work on it.
Health checkShape(SqliteDb& db, const std::string& schema, Error& err) {
  auto shape = shapeOf(schema);
  if (!shape.ok()) {
    err = shape.error();
    return Health::Failed;
  }
  for (const auto& [table, cols] : *shape) {
    auto have = columnsOf(db, table);
    if (!have.ok()) {
      err = have.error();
      return sqliteSaysDamaged(db) ? Health::Damaged : Health::Failed;
    }
    if (have->empty()) continue;  // not there yet: the schema makes it
    for (const auto& col : cols) {
      if (std::find(have->begin(), have->end(), col) == have->end()) {
        err = Error("table " + table + " has no column " + col + " (a store of another shape)");
        return Health::Damaged;
      }
    }
  }
  return Health::Good;
}

struct FileVersion {
  std::int32_t applicationId = 0;
  int userVersion = 0;
  bool empty = true;  // no table, view, index or trigger yet
};

Result<FileVersion> readVersion(SqliteDb& db) {
  FileVersion out;
  auto one = [&db](const char* sql) -> Result<std::int64_t> {
    auto st = db.prepare(sql);
    if (!st.ok()) return st.error();
    auto row = st->step();
    if (!row.ok()) return row.error();
    return *row ? st->int64(0) : 0;
  };
  auto app = one("PRAGMA application_id");
  if (!app.ok()) return app.error();
  auto user = one("PRAGMA user_version");
  if (!user.ok()) return user.error();
  auto objects = one("SELECT count(*) FROM sqlite_master");
  if (!objects.ok()) return objects.error();
  out.applicationId = static_cast<std::int32_t>(*app);
  out.userVersion = static_cast<int>(*user);
  out.empty = *objects == 0;
  return out;
}

enum class Verdict {
  Steps,    // ours, or unmarked: brought to today's version by the steps, then its shape tells
  Newer,    // ours, of a newer version: used as it is where its columns hold today's
  NotOurs,  // another program's mark: set aside
  Refused,  // a version that cannot be used here: an error, the file as it was
};

Verdict judgeVersion(const FileVersion& f, const StoreKind& kind, const std::filesystem::path& shown, Error& err) {
  if (kind.applicationId == 0) return Verdict::Steps;
  if (f.applicationId != 0 && f.applicationId != kind.applicationId) {
    err = Error("不是本程序的数据库: " + shown.string());
    return Verdict::NotOurs;
  }
  if (f.applicationId == 0) {
    // Unmarked: ours from before versions (version 0), or a file of no version we know.
    if (f.userVersion != 0) {
      err = Error("不是本程序的数据库: " + shown.string());
      return Verdict::NotOurs;
    }
    return Verdict::Steps;
  }
  if (f.userVersion > kind.version) return Verdict::Newer;
  if (f.userVersion < 0) {
    err = Error("数据库版本无效: " + shown.string());
    return Verdict::Refused;
  }
  return Verdict::Steps;
}

// Opens `path` and runs `schema`; a first open in this process quick-checks the file too.
// `examined` is the file the verdict is about. Moved: the file left its name on the way (another
// copy set it aside): open again.
Health openAndCheck(const BeneathPath& path, const StoreKind& kind, SqliteDb& out, Error& err,
                    std::optional<std::pair<dev_t, ino_t>>& examined) {
  const std::string& schema = kind.schema;
  SqliteOpenOptions o;
  o.fileMode = 0600;
  o.busyTimeoutMs = kind.busyTimeoutMs;
  auto db = SqliteDb::open(path, o);
  if (!db.ok()) {
    err = db.error();
    return Health::Failed;
  }
  const auto id = fileId(path);
  examined = id;
  // The name read after the open is the connection's own file only if it has not moved since.
  if (!id || sqliteFileMoved(*db)) return Health::Moved;
  // A store's commit must be on disk when it returns. In the rollback journal's DELETE mode the
  // commit is the journal's unlink, which only a sync of the folder makes durable: EXTRA syncs the
  // folder after it (FULL alone syncs the files, and a power cut can bring the journal back and
  // roll the answered commit away). DELETE mode keeps one file beside the store only while it is
  // written, and the set-aside of a damaged store moves nothing else.
  if (Status s = db->exec("PRAGMA synchronous = EXTRA"); !s.ok()) {
    err = s.error();
    return sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
  }
  bool check = false;
  if (id) {
    std::lock_guard<std::mutex> lk(checkedMu());
    check = !checkedFiles().count(*id);
  }
  if (check) {
    // The statement ends before the schema runs: a read left open would keep its shared lock,
    // and two copies both holding one while they wait to write would refuse each other.
    std::optional<std::string> verdict;
    {
      auto st = db->prepare("PRAGMA quick_check(1)");
      if (!st.ok()) {
        err = st.error();
        return sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
      }
      auto row = st->step();
      if (!row.ok()) {
        err = row.error();
        return sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
      }
      if (*row) verdict = st->text(0);
    }
    if (verdict && *verdict != "ok") {
      err = Error(*verdict);
      return Health::Damaged;
    }
  }
  // The upgrade and the schema may write (a column, a new store's tables): under the write lock,
  // and never into a file that was set aside meanwhile, whose journal would bear the store's name.
  if (Status s = db->exec("BEGIN IMMEDIATE"); !s.ok()) {
    err = s.error();
    return sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
  }
  if (sqliteFileMoved(*db)) {
    (void)db->exec("ROLLBACK");
    return Health::Moved;
  }
  auto version = readVersion(*db);
  if (!version.ok()) {
    err = version.error();
    const Health h = sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
    (void)db->exec("ROLLBACK");
    return h;
  }
  const Verdict v = judgeVersion(*version, kind, path.shown(), err);
  if (v != Verdict::Steps) {
    const Health h = v == Verdict::NotOurs ? Health::Damaged : v == Verdict::Refused ? Health::Failed : Health::Good;
    if (h != Health::Good || checkShape(*db, schema, err) != Health::Good) {
      if (h == Health::Good) err = Error("数据库由更新版本的程序建立，无法使用: " + path.shown().string());
      (void)db->exec("ROLLBACK");
      return h == Health::Good ? Health::Failed : h;
    }
  } else {
    // Each step from the file's version on (an unmarked kind has its one step, run every time);
    // a new file is made by the schema alone. A step that fails leaves the file as it was.
    std::vector<int> steps;
    if (kind.applicationId == 0) {
      if (!kind.upgrades.empty()) steps.push_back(0);
    } else if (!version->empty) {
      for (int from = version->userVersion; from < kind.version && from < static_cast<int>(kind.upgrades.size()); ++from)
        steps.push_back(from);
    }
    for (int from : steps) {
      if (!kind.upgrades[from]) continue;
      if (Status s = kind.upgrades[from](*db); !s.ok()) {
        err = Error("升级数据库失败: " + path.shown().string() + ": " + s.error().message());
        const Health h = sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
        (void)db->exec("ROLLBACK");
        return h;
      }
    }
    if (Health h = checkShape(*db, schema, err); h != Health::Good) {
      (void)db->exec("ROLLBACK");
      return h;
    }
  }
  Status ran = v == Verdict::Newer ? Status::OK() : db->exec(schema);
  // The mark and the version are written only where they change: a commit that changes nothing
  // writes nothing.
  if (ran.ok() && kind.applicationId != 0 && v != Verdict::Newer &&
      (version->applicationId != kind.applicationId || version->userVersion != kind.version))
    ran = db->exec("PRAGMA application_id = " + std::to_string(kind.applicationId) +
                   "; PRAGMA user_version = " + std::to_string(kind.version));
  if (ran.ok()) ran = db->exec("COMMIT");
  if (!ran.ok()) {
    err = ran.error();
    const Health h = sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
    (void)db->exec("ROLLBACK");
    return h;
  }
  if (check && id) {
    std::lock_guard<std::mutex> lk(checkedMu());
    checkedFiles().insert(*id);
  }
  out = std::move(*db);
  return Health::Good;
}

// A copy of the store open in `db` written whole under a temporary name beside it (the atomic
// writes' pattern, so a kill's half copy is swept as theirs), through the backup API, which reads
// the pages a WAL holds too. Answers the temporary's place.
Result<BeneathPath> backupBeside(SqliteDb& db, const BeneathPath& place) {
  auto folder = pathBeneath(descriptorPath(place.parentFd()), {});
  if (!folder.ok()) return folder.error();
  auto temp = makeAtomicTemporary(*folder, place.name(), 0600);
  if (!temp.ok()) return temp.error();
  auto tempPlace = folder->below(*temp);
  if (!tempPlace.ok()) return tempPlace.error();
  auto removeTemp = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)folder->removeEntry(*temp + suffix);
  };
  SqliteOpenOptions rw;
  rw.create = false;
  auto to = SqliteDb::open(*tempPlace, rw);
  if (!to.ok()) {
    removeTemp();
    return to.error();
  }
  sqlite3_backup* b = sqlite3_backup_init(to->raw(), "main", db.raw(), "main");
  if (b == nullptr) {
    Error e(to->errorText());
    to->close();
    removeTemp();
    return e;
  }
  const int rc = sqlite3_backup_step(b, -1);
  const int fin = sqlite3_backup_finish(b);
  Status closed = to->close();
  if (rc != SQLITE_DONE || fin != SQLITE_OK || !closed.ok()) {
    removeTemp();
    return Error(std::string("backup: ") + sqlite3_errstr(rc != SQLITE_DONE ? rc : fin));
  }
  return *tempPlace;
}

// The same from the file's own bytes, where SQLite cannot read it whole: the main file through
// SQLite's own descriptor (closing another one of this file would drop the lock), and a WAL
// beside it, which goes with the copy under the copy's name.
Result<BeneathPath> rawCopyBeside(SqliteDb& db, const BeneathPath& place, std::optional<std::string>& wal) {
  const std::filesystem::path& path = place.shown();
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr)
    return Error("no file handle for " + path.string());
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return Error("size of " + path.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && file->pMethods->xRead(file, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK)
    return Error("read " + path.string());
  auto folder = pathBeneath(descriptorPath(place.parentFd()), {});
  if (!folder.ok()) return folder.error();
  if (auto w = folder->below(place.name() + "-wal"); w.ok()) {
    auto text = readFile(*w, std::numeric_limits<std::size_t>::max() / 2);
    if (text.ok()) wal = std::move(*text);
    else if (!text.error().is(ErrorKind::NotFound)) return text.error();
  }
  auto temp = makeAtomicTemporary(*folder, place.name(), 0600);
  if (!temp.ok()) return temp.error();
  auto tempPlace = folder->below(*temp);
  if (!tempPlace.ok()) return tempPlace.error();
  if (Status s = writeFile(*tempPlace, bytes, 0600); !s.ok()) {
    (void)folder->removeEntry(*temp);
    return s.error();
  }
  return *tempPlace;
}

// Under `db`'s exclusive lock: a whole copy of the store goes aside under the next copy name,
// then every table, view, index and trigger is dropped (freed pages zeroed) and the file is
// vacuumed, so the schema makes a new store in the same file at its size. Answers the copy's path
// as shown.
Result<std::filesystem::path> copyAsideAndEmpty(SqliteDb& db, const BeneathPath& place) {
  std::optional<std::string> wal;
  auto made = backupBeside(db, place);
  if (!made.ok()) {
    logLine("SQLite", "no backup of " + place.shown().string() + " (" + made.error().message() + "): its bytes are copied");
    made = rawCopyBeside(db, place, wal);
  }
  if (!made.ok()) return made.error();
  std::vector<std::pair<std::string, std::string>> objects;
  auto forget = [&] { (void)made->remove(); };
  {
    auto st = db.prepare("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view', 'trigger') "
                         "AND name NOT LIKE 'sqlite_%'");
    if (!st.ok()) {
      forget();
      return st.error();
    }
    for (;;) {
      auto row = st->step();
      if (!row.ok()) {
        forget();
        return row.error();
      }
      if (!*row) break;
      objects.emplace_back(st->text(0), st->text(1));
    }
  }
  // Dropped first: a file too damaged to empty is moved aside whole instead, with one copy only.
  if (Status s = db.exec("PRAGMA secure_delete = ON"); !s.ok()) {
    forget();
    return s.error();
  }
  for (const auto& [type, name] : objects) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    const std::string what = type == "view" ? "VIEW" : type == "trigger" ? "TRIGGER" : "TABLE";
    if (Status s = db.exec("DROP " + what + " IF EXISTS " + quoted); !s.ok()) {
      forget();
      return s.error();
    }
  }
  // The emptied file carries no mark or version of the program that made it.
  if (Status s = db.exec("PRAGMA application_id = 0; PRAGMA user_version = 0"); !s.ok()) {
    forget();
    return s.error();
  }
  // The copy takes its name whole, before the store it copies is emptied.
  auto copy = placeAsideDamaged(place.path(), made->path());
  if (!copy.ok()) {
    forget();
    return copy.error();
  }
  if (wal) {
    auto walCopy = pathBeneath(copy->parent_path(), copy->filename().string() + "-wal");
    if (!walCopy.ok() || !atomicWriteFile(*walCopy, *wal, 0600).ok())
      logLine("SQLite", "could not keep the WAL of " + place.shown().string() + " beside its copy");
  }
  if (Status s = db.exec("COMMIT"); !s.ok()) return s.error();
  // The emptied store gives its space back.
  if (Status s = db.exec("VACUUM"); !s.ok())
    logLine("SQLite", "could not vacuum " + place.shown().string() + ": " + s.error().message());
  return shownPath(*copy);
}

bool isBusy(const SqliteDb& db) {
  const int rc = db.raw() != nullptr ? sqlite3_errcode(db.raw()) & 0xff : SQLITE_OK;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

}  // namespace

Result<StoreDatabase> openStoreDatabase(const BeneathPath& path, const std::string& schema, int busyTimeoutMs,
                                        const std::function<Status(SqliteDb&)>& upgrade) {
  StoreKind kind;
  kind.schema = schema;
  kind.busyTimeoutMs = busyTimeoutMs;
  if (upgrade) kind.upgrades.push_back(upgrade);
  return openStoreDatabase(path, kind);
}

Result<StoreDatabase> openStoreDatabase(const BeneathPath& path, const StoreKind& kind) {
  const std::filesystem::path& shown = path.shown();
  const int busyTimeoutMs = kind.busyTimeoutMs;
  StoreDatabase out;
  Error err;
  std::optional<std::pair<dev_t, ino_t>> examined;
  for (int round = 0;; ++round) {
    const Health h = openAndCheck(path, kind, out.db, err, examined);
    if (h == Health::Good) return out;
    if (h == Health::Failed) return err;
    if (h == Health::Damaged) break;
    if (round >= 8) return Error("打开数据库失败: " + shown.string() + " 一再被移走");
  }
  logLine("SQLite", shown.string() + " is damaged: " + err.message());
  // One copy of the program sets it aside; another that found the same damage meanwhile finds
  // a new store in its place and uses that.
  StoreLock lock(path);
  if (!lock.status().ok()) return Error("打开数据库失败: " + lock.status().error().message());
  {
    // A database is copied aside and emptied in place, under its exclusive lock: every writer
    // goes through the same file and its locks, so none commits into a copy that went aside.
    // The hold ends before the new store is opened, which would wait for it.
    SqliteOpenOptions hold;
    hold.create = false;
    hold.busyTimeoutMs = busyTimeoutMs;
    auto holder = SqliteDb::open(path, hold);
    const bool held = holder.ok() && holder->exec("BEGIN EXCLUSIVE").ok() && !sqliteFileMoved(*holder);
    // A store another connection is writing is never moved under it: its commit would land in
    // the copy. The next open finds it again.
    if (!held && holder.ok() && isBusy(*holder))
      return Error("数据库正被占用，稍后再试: " + shown.string());
    if (examined && fileId(path) == examined) {
      bool done = false;
      if (held) {
        auto emptied = copyAsideAndEmpty(*holder, path);
        if (emptied.ok()) {
          out.keptAs = *emptied;
          done = true;
        } else {
          logLine("SQLite", "could not empty " + shown.string() + " in place: " + emptied.error().message());
        }
      }
      if (!done) {
        // Not a database SQLite can write (nobody can commit into it either): moved aside whole,
        // by its name in the folder held open.
        holder = Error("");
        auto aside = setAsideDamaged(path.path());
        if (!aside.ok()) return aside.error();
        out.keptAs = shownPath(*aside);
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
          const std::string from = path.path().string() + suffix;
          const std::string to = aside->string() + suffix;
          if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT)
            logLine("SQLite", "could not set aside " + shown.string() + suffix + ": " + errnoText(errno));
        }
        pruneDamagedCopies(path.path(), 3, *aside);
      }
    }
  }
  for (int round = 0;; ++round) {
    const Health h = openAndCheck(path, kind, out.db, err, examined);
    if (h == Health::Good) return out;
    if (h != Health::Moved || round >= 8) return err;
  }
}

Result<StoreDatabase> openStoreDatabase(const std::filesystem::path& path, const std::string& schema,
                                        int busyTimeoutMs, const std::function<Status(SqliteDb&)>& upgrade) {
  auto place = pathBeneath(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), path.filename());
  if (!place.ok()) return place.error();
  return openStoreDatabase(*place, schema, busyTimeoutMs, upgrade);
}

}  // namespace q
