/*
 * Wraps SQLite connections, statements and transactions in owning objects and builds two larger
 * jobs on them, a database copy and a retried store write. A connection comes from one of the two
 * open functions, by plain path or through a held folder, and prepare hands out statements that
 * borrow it. Binding errors are saved in the statement and surface at step. Most failures pass
 * through sqlError, which asks the place VFS for its reason before SQLite for its own.
 */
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

// Call it before the handle is closed, since the message belongs to the connection. Without a
// handle only the general text for `rc` is left.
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
  // lstat looks at the name itself, so a link is seen as a link. A missing file is fine here:
  // whether it may be created is decided by the open flags.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::OK();
    return Status(Error("stat " + path.string() + ": " + errnoText(errno)));
  }
  // chmod would follow the link and change its target, so a link is refused first.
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
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the link has to be
  // recognised here.
  if (S_ISLNK(st.st_mode)) return Status(Error("链接不可使用: " + file.shown().string()));
  if (!S_ISREG(st.st_mode)) return Status::OK();
  if (st.st_nlink > 1) return Status(Error("数据库文件有多个硬链接，不能使用: " + file.shown().string()));
  if ((st.st_mode & 07777) == mode) return Status::OK();
  // fchmod does not work on an O_PATH descriptor, so the mode is set through the descriptor's
  // path.
  if (::chmod(descriptorPath(fd.get()).c_str(), mode) != 0)
    return Status(Error("chmod " + file.shown().string() + ": " + errnoText(errno)));
  return Status::OK();
}

}  // namespace

SqliteDb::~SqliteDb() {
  // With statements still unfinalised, sqlite3_close_v2 defers the release until the last of them
  // is finalised, where sqlite3_close would refuse.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    // The old connection is closed before hold_ is replaced, because it may reach its files
    // through the folder that hold_ keeps open.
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
  // NOMUTEX turns off SQLite's own locking of the connection: two threads must not use it, or its
  // statements, at the same time.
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
    // A failed open usually still yields a handle, which carries the error text and has to be
    // closed. Closing a null handle does nothing.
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
  // A folder at the name is reached as the folder itself: never handed to SQLite.
  if (file.isFolder()) return Error("不是普通文件: " + file.shown().string());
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
    // The low byte of a result code is its primary code. The shown name is added only when the
    // message does not already hold it.
    if ((rc & 0xff) == SQLITE_CANTOPEN && err.message().find(file.shown().string()) == std::string::npos)
      err = Error("打开数据库失败: " + file.shown().string() + ": " + err.message());
    return err;
  }
  // From here `out` owns the handle, so the early return below closes it.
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
    // The message is SQLite's own allocation: it is copied first and then freed, and freeing null
    // is harmless. Statements before the failing one have already run, and outside a transaction
    // their effect stays.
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
  // Only the first statement in `sql` is compiled; anything after it is ignored. Text with no
  // statement in it succeeds with a null handle, and step then answers that the statement is
  // closed.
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
  // sqlite3_close refuses with SQLITE_BUSY while a statement is unfinalised. The error is then
  // read, the handle is given to sqlite3_close_v2, and the object counts as closed either way.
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
  // The first failure is kept and later ones do not replace it, so a chain of binds needs no
  // checks of its own: step reports the failure instead of running.
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
}

SqliteStmt& SqliteStmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view need not outlive this call.
  // A view whose data pointer is null binds NULL rather than empty text.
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
    // sqlite3_reset keeps the bound values, so they are cleared as well; a parameter not bound
    // again is then NULL in the next run.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  bindError_ = 0;
}

// Ask this before text() or blob(): once SQLite has converted a column, its reported type is
// undefined.
bool SqliteStmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::string SqliteStmt::text(int col) const {
  // The text is fetched before its length because the fetch may convert the value and change its
  // size. Copying by length keeps embedded zero bytes, and the copy outlives the next step. NULL
  // comes back as an empty string; isNull tells the two apart.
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
  // A plain BEGIN takes no lock until the first statement that reads or writes, so a busy error
  // can still come later, inside the transaction.
  Status s = db_.exec("BEGIN");
  open_ = s.ok();
  return s;
}

Status SqliteTx::commit() {
  Status s = db_.exec("COMMIT");
  // After a failed COMMIT open_ stays true, so the caller may try again, or the destructor rolls
  // back.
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

  // O_EXCL makes an existing file an error, so the clean-up below only concerns a file made here.
  // SQLite takes the empty file as an empty database. The fchmod restores mode bits that the umask
  // took away.
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Status(Error("create " + dst.string() + ": " + errnoText(errno)));
  ::fchmod(fd, mode);
  ::close(fd);
  auto removeDst = [&] {
    std::error_code ec;
    // The side files go too, and a missing one is no error because the error code is ignored.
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
    // sqlite3_backup_init leaves its error in the destination connection, so the text is read from
    // `to`, before it is closed.
    Error err(to->errorText());
    to->close();
    removeDst();
    return Status(err);
  }
  int rc;
  // Bounds the sleeps between busy steps: 5000 ms gives 5000 / 20 + 1 = 251 sleeps of 20 ms, about
  // five seconds, and the 252nd busy answer ends the loop. SQLite's own busy timeout within a step
  // comes on top.
  int busyWaits = busyTimeoutMs / 20 + 1;
  do {
    // -1 asks for all remaining pages in one step; SQLITE_DONE then ends the loop.
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (--busyWaits < 0) break;
      sqlite3_sleep(20);
    }
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  // Finishing is needed after a failed copy too, and before `to` is closed. It returns OK when the
  // steps were merely busy, so the last step's code is looked at first.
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
  // When SQLite cannot answer, the file counts as not moved.
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

// `work` runs inside the transaction opened here and must not begin or end one itself. `open` can
// be called several times, but `work` runs at most once, since the moved-file check comes before
// it.
Status writeStore(const std::function<Result<SqliteDb>()>& open, const std::function<Status(SqliteDb&)>& work) {
  for (int round = 0;; ++round) {
    auto db = open();
    if (!db.ok()) return db.error();
    if (Status s = db->exec("BEGIN IMMEDIATE"); !s.ok()) return s;
    if (sqliteFileMoved(*db)) {
      // Set aside while this connection waited: the next open finds the new store.
      (void)db->exec("ROLLBACK");
      // Rounds 0 to 7 try again, closing this connection on the way, so the ninth moved file in a
      // row is answered as an error.
      if (round < 8) continue;
      return Error("the store was set aside again and again while it was written");
    }
    Status s = work(*db);
    // A failed COMMIT becomes the result, and the rollback's own status is dropped so that it
    // cannot hide the first error.
    if (s.ok()) s = db->exec("COMMIT");
    if (!s.ok()) (void)db->exec("ROLLBACK");
    return s;
  }
}

bool sqliteSaysDamaged(const SqliteDb& db) {
  if (db.raw() == nullptr) return false;
  // Extended codes are on, so the primary code is masked out: 267 (SQLITE_CORRUPT_VTAB) & 0xff is
  // 11, SQLITE_CORRUPT. Ask before another call on the connection replaces the error.
  const int rc = sqlite3_errcode(db.raw()) & 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

}  // namespace q
