#include "core/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/file_recovery.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sqlite_place.h"

namespace q {

namespace {

Error sqlError(sqlite3* db, int rc) {
  // A file the place VFS refused says why, naming it, where SQLite can only say it could not open.
  if (std::string why = takePlaceRefusal(); !why.empty()) return Error(why);
  if (db != nullptr) return Error(shownText(sqlite3_errmsg(db)));
  return Error(sqlite3_errstr(rc));
}

// Brings an existing database file to `mode` by its name. Never through a descriptor of our own:
// closing any descriptor of a file drops every POSIX lock this process holds on it, SQLite's
// own included, and another connection of this process may hold them right now.
Status bringToMode(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::OK();
    return Status(Error("stat " + path.string() + ": " + errnoText(errno)));
  }
  if (S_ISLNK(st.st_mode)) return Status(Error("open " + path.string() + ": " + errnoText(ELOOP)));
  // Anything else than a file is left as it is: SQLite's own open then fails on it.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == mode) return Status::OK();
  if (::chmod(path.c_str(), mode) != 0) return Status(Error("chmod " + path.string() + ": " + errnoText(errno)));
  return Status::OK();
}

// The same for a file of a place, through a descriptor of the name itself (O_PATH: closing it
// drops no lock), so what is brought to its mode is the file that was checked. A link or a file
// with a second name is refused; anything else than a file is left to SQLite's own open.
Status bringToMode(const BeneathPath& file, mode_t mode) {
  if (file.parentFd() < 0) return Status::OK();
  Fd fd(::openat(file.parentFd(), file.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Status::OK();
    return Status(Error("stat " + file.shown().string() + ": " + errnoText(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status(Error("stat " + file.shown().string() + ": " + errnoText(errno)));
  if (S_ISLNK(st.st_mode)) return Status(Error("链接不可使用: " + file.shown().string()));
  if (!S_ISREG(st.st_mode)) return Status::OK();
  if (st.st_nlink > 1) return Status(Error("数据库文件有多个硬链接，不能使用: " + file.shown().string()));
  if ((st.st_mode & 07777) == mode) return Status::OK();
  if (::chmod(descriptorPath(fd.get()).c_str(), mode) != 0)
    return Status(Error("chmod " + file.shown().string() + ": " + errnoText(errno)));
  return Status::OK();
}

}  // namespace

SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    hold_ = std::move(o.hold_);
  }
  return *this;
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path, const SqliteOpenOptions& opts) {
  // An existing file is brought to its mode before SQLite makes a journal beside it (journals take
  // the database file's mode); a new one right after SQLite has made it, before anything is written.
  if (opts.fileMode && !opts.readOnly) {
    Status s = bringToMode(path, *opts.fileMode);
    if (!s.ok()) return s.error();
  }
  int flags = SQLITE_OPEN_NOMUTEX;
  if (opts.fileMode) flags |= SQLITE_OPEN_NOFOLLOW;
  if (opts.readOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqlError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts.busyTimeoutMs);
  if (opts.fileMode && !opts.readOnly) {
    Status s = bringToMode(path, *opts.fileMode);
    if (!s.ok()) {
      sqlite3_close_v2(db);
      return s.error();
    }
  }
  return SqliteDb(db);
}

Result<SqliteDb> SqliteDb::open(const BeneathPath& file, const SqliteOpenOptions& opts) {
  const char* vfs = placeVfsName();
  if (vfs == nullptr) return Error("SQLite 文件访问层不可用");
  if (file.parentFd() < 0) {
    if (file.name().empty()) return Error("不是文件: " + file.shown().string());
    return Error("open " + file.shown().string() + ": " + errnoText(ENOENT), ErrorKind::NotFound);
  }
  if (opts.fileMode && !opts.readOnly) {
    Status s = bringToMode(file, *opts.fileMode);
    if (!s.ok()) return s.error();
  }
  int flags = SQLITE_OPEN_NOMUTEX;
  if (opts.readOnly) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create) flags |= SQLITE_OPEN_CREATE;
  }
  (void)takePlaceRefusal();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.path().c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    Error err = sqlError(db, rc);
    sqlite3_close_v2(db);
    if ((rc & 0xff) == SQLITE_CANTOPEN && err.message().find(file.shown().string()) == std::string::npos)
      err = Error("打开数据库失败: " + file.shown().string() + ": " + err.message());
    return err;
  }
  SqliteDb out(db);
  out.hold_ = std::make_shared<const BeneathPath>(file);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts.busyTimeoutMs);
  if (opts.fileMode && !opts.readOnly) {
    Status s = bringToMode(file, *opts.fileMode);
    if (!s.ok()) return s.error();
  }
  return out;
}

Status SqliteDb::exec(const std::string& sql) {
  if (db_ == nullptr) return Status(Error("sql: database is closed"));
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    if (std::string why = takePlaceRefusal(); !why.empty()) text = why;
    return Status(Error(text));
  }
  return Status::OK();
}

Result<SqliteStmt> SqliteDb::prepare(const std::string& sql) {
  if (db_ == nullptr) return Error("sql: database is closed");
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqlError(db_, rc);
  }
  return SqliteStmt(st, db_);
}

std::int64_t SqliteDb::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

Status SqliteDb::close() {
  if (db_ == nullptr) return Status::OK();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = sqlError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Status(err);
  }
  db_ = nullptr;
  return Status::OK();
}

std::string SqliteDb::errorText() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "database is closed"; }

SqliteStmt::~SqliteStmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    bindError_ = o.bindError_;
  }
  return *this;
}

void SqliteStmt::bindResult(int rc) {
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
}

SqliteStmt& SqliteStmt::bind(int index, std::string_view text) {
  bindResult(sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

SqliteStmt& SqliteStmt::bindBlob(int index, std::string_view bytes) {
  bindResult(sqlite3_bind_blob64(st_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

SqliteStmt& SqliteStmt::bind(int index, std::int64_t value) {
  bindResult(sqlite3_bind_int64(st_, index, value));
  return *this;
}

SqliteStmt& SqliteStmt::bind(int index, double value) {
  bindResult(sqlite3_bind_double(st_, index, value));
  return *this;
}

SqliteStmt& SqliteStmt::bindNull(int index) {
  bindResult(sqlite3_bind_null(st_, index));
  return *this;
}

Result<bool> SqliteStmt::step() {
  if (st_ == nullptr) return Error("sql: statement is closed");
  if (bindError_ != 0) return Error(std::string("bind: ") + sqlite3_errstr(bindError_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlError(db_, rc);
}

Status SqliteStmt::run() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return Status(r.error());
    if (!*r) return Status::OK();
  }
}

void SqliteStmt::reset() {
  if (st_ != nullptr) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  bindError_ = 0;
}

bool SqliteStmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::string SqliteStmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string SqliteStmt::blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::int64_t SqliteStmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double SqliteStmt::real(int col) const { return sqlite3_column_double(st_, col); }

SqliteTx::~SqliteTx() {
  if (open_) (void)db_.exec("ROLLBACK");
}

Status SqliteTx::begin() {
  Status s = db_.exec("BEGIN");
  open_ = s.ok();
  return s;
}

Status SqliteTx::commit() {
  Status s = db_.exec("COMMIT");
  if (s.ok()) open_ = false;
  return s;
}

Status sqliteBackupFile(const std::filesystem::path& src, const std::filesystem::path& dst, mode_t mode,
                        int busyTimeoutMs) {
  SqliteOpenOptions ro;
  ro.readOnly = true;
  ro.busyTimeoutMs = busyTimeoutMs;
  auto from = SqliteDb::open(src, ro);
  if (!from.ok()) return Status(from.error());

  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Status(Error("create " + dst.string() + ": " + errnoText(errno)));
  ::fchmod(fd, mode);
  ::close(fd);
  auto removeDst = [&] {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      std::filesystem::remove(dst.string() + suffix, ec);
  };

  SqliteOpenOptions rw;
  rw.create = false;
  rw.busyTimeoutMs = busyTimeoutMs;
  auto to = SqliteDb::open(dst, rw);
  if (!to.ok()) {
    removeDst();
    return Status(to.error());
  }
  sqlite3_backup* b = sqlite3_backup_init(to->raw(), "main", from->raw(), "main");
  if (b == nullptr) {
    Error err(to->errorText());
    to->close();
    removeDst();
    return Status(err);
  }
  int rc;
  int busyWaits = busyTimeoutMs / 20 + 1;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (--busyWaits < 0) break;
      sqlite3_sleep(20);
    }
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  int fin = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE || fin != SQLITE_OK) {
    Error err(std::string("backup: ") + sqlite3_errstr(rc != SQLITE_DONE ? rc : fin));
    to->close();
    removeDst();
    return Status(err);
  }
  Status st = to->close();
  if (!st.ok()) {
    removeDst();
    return st;
  }
  return Status::OK();
}

bool sqliteFileMoved(const SqliteDb& db) {
  if (db.raw() == nullptr) return false;
  int moved = 0;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

Status writeStore(const std::function<Result<SqliteDb>()>& open, const std::function<Status(SqliteDb&)>& work) {
  for (int round = 0;; ++round) {
    auto db = open();
    if (!db.ok()) return db.error();
    if (Status s = db->exec("BEGIN IMMEDIATE"); !s.ok()) return s;
    if (sqliteFileMoved(*db)) {
      // Set aside while this connection waited: the next open finds the new store.
      (void)db->exec("ROLLBACK");
      if (round < 8) continue;
      return Error("the store was set aside again and again while it was written");
    }
    Status s = work(*db);
    if (s.ok()) s = db->exec("COMMIT");
    if (!s.ok()) (void)db->exec("ROLLBACK");
    return s;
  }
}

bool sqliteSaysDamaged(const SqliteDb& db) {
  if (db.raw() == nullptr) return false;
  const int rc = sqlite3_errcode(db.raw()) & 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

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

// Opens `path` and runs `schema`; a first open in this process quick-checks the file too.
// `examined` is the file the verdict is about. Moved: the file left its name on the way (another
// copy set it aside): open again.
Health openAndCheck(const BeneathPath& path, const std::string& schema, int busyTimeoutMs, SqliteDb& out,
                    Error& err, std::optional<std::pair<dev_t, ino_t>>& examined,
                    const std::function<Status(SqliteDb&)>& upgrade) {
  SqliteOpenOptions o;
  o.fileMode = 0600;
  o.busyTimeoutMs = busyTimeoutMs;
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
  if (upgrade) {
    if (Status s = upgrade(*db); !s.ok()) {
      err = s.error();
      const Health h = sqliteSaysDamaged(*db) ? Health::Damaged : Health::Failed;
      (void)db->exec("ROLLBACK");
      return h;
    }
  }
  if (Health h = checkShape(*db, schema, err); h != Health::Good) {
    (void)db->exec("ROLLBACK");
    return h;
  }
  Status ran = db->exec(schema);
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

// Under `db`'s exclusive lock: the file's bytes go to a copy beside it, then every table, view,
// index and trigger is dropped (freed pages zeroed), so the schema makes a new store in the same
// file. Answers the copy's path.
Result<std::filesystem::path> copyAsideAndEmpty(SqliteDb& db, const BeneathPath& place) {
  const std::filesystem::path& path = place.shown();
  // No journal is hot while the lock is held and nothing is written: the file is the whole store.
  // Read through SQLite's own descriptor: closing another one of this file would drop the lock.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr)
    return Error("no file handle for " + path.string());
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return Error("size of " + path.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && file->pMethods->xRead(file, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK)
    return Error("read " + path.string());
  std::vector<std::pair<std::string, std::string>> objects;
  {
    auto st = db.prepare("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view', 'trigger') "
                         "AND name NOT LIKE 'sqlite_%'");
    if (!st.ok()) return st.error();
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      objects.emplace_back(st->text(0), st->text(1));
    }
  }
  // Dropped first: a file too damaged to empty is moved aside whole instead, with one copy only.
  if (Status s = db.exec("PRAGMA secure_delete = ON"); !s.ok()) return s.error();
  for (const auto& [type, name] : objects) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    const std::string what = type == "view" ? "VIEW" : type == "trigger" ? "TRIGGER" : "TABLE";
    if (Status s = db.exec("DROP " + what + " IF EXISTS " + quoted); !s.ok()) return s.error();
  }
  // Made through the folder held open, beside the file SQLite has.
  auto copy = copyAsideDamaged(place.path(), bytes, 0600);
  if (!copy.ok()) return copy.error();
  if (Status s = db.exec("COMMIT"); !s.ok()) {
    ::unlink(copy->c_str());
    return s.error();
  }
  return shownPath(*copy);
}

}  // namespace

Result<StoreDatabase> openStoreDatabase(const BeneathPath& path, const std::string& schema, int busyTimeoutMs,
                                        const std::function<Status(SqliteDb&)>& upgrade) {
  const std::filesystem::path& shown = path.shown();
  StoreDatabase out;
  Error err;
  std::optional<std::pair<dev_t, ino_t>> examined;
  for (int round = 0;; ++round) {
    const Health h = openAndCheck(path, schema, busyTimeoutMs, out.db, err, examined, upgrade);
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
      }
    }
  }
  for (int round = 0;; ++round) {
    const Health h = openAndCheck(path, schema, busyTimeoutMs, out.db, err, examined, upgrade);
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
