/*
 * Wraps SQLite handles so that they are released with their owner and failures come back as errors
 * carrying SQLite's message. A connection is opened first; prepare() then yields statements that
 * borrow its handle for error text, and a caller binds, steps and reads columns, or calls exec()
 * when no rows matter. A transaction runs through the same connection's exec() and starts only at
 * begin().
 */
#include "roles/sqlite_db.h"

#include <fcntl.h>
#include <unistd.h>

namespace q::rolesql {

// A connection's message describes its most recent call, so take it before making another on that
// connection; `rc` serves only when there is no connection or no message.
Error sqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg != nullptr ? msg : sqlite3_errstr(rc));
}

SqliteStmt::~SqliteStmt() {
  if (s_ != nullptr) sqlite3_finalize(s_);
}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& o) noexcept {
  // Self-move must be skipped, or the statement kept would already be finalized.
  if (this != &o) {
    if (s_ != nullptr) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Error SqliteStmt::lastError() const { return sqliteError(db_, sqlite3_errcode(db_)); }

Status SqliteStmt::bind(int pos, std::int64_t v) {
  if (sqlite3_bind_int64(s_, pos, v) != SQLITE_OK) return lastError();
  return Status::OK();
}

Status SqliteStmt::bind(int pos, std::string_view text) {
  if (sqlite3_bind_text64(s_, pos, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return lastError();
  return Status::OK();
}

Status SqliteStmt::bindBlob(int pos, const void* data, std::size_t n) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const char kEmpty = 0;
  if (sqlite3_bind_blob64(s_, pos, n == 0 ? &kEmpty : data, n, SQLITE_TRANSIENT) != SQLITE_OK) return lastError();
  return Status::OK();
}

Result<bool> SqliteStmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(db_, rc);
}

Status SqliteStmt::exec() {
  for (;;) {
    auto r = step();
    if (!r.ok()) {
      reset();
      return r.error();
    }
    if (!*r) break;
  }
  reset();
  return Status::OK();
}

void SqliteStmt::reset() {
  sqlite3_reset(s_);
  // Without this a reused statement would keep its old parameters; afterwards an unbound one reads
  // as NULL.
  sqlite3_clear_bindings(s_);
}

std::int64_t SqliteStmt::columnInt(int i) const { return sqlite3_column_int64(s_, i); }

std::string SqliteStmt::columnText(int i) const {
  const auto* p = sqlite3_column_text(s_, i);
  // The length comes from SQLite, so text with embedded zero bytes survives; a NULL column gives
  // an empty string, told apart only by columnIsNull().
  const int n = sqlite3_column_bytes(s_, i);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string SqliteStmt::columnBlob(int i) const {
  const void* p = sqlite3_column_blob(s_, i);
  const int n = sqlite3_column_bytes(s_, i);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

bool SqliteStmt::columnIsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

Status SqliteDb::open(const std::string& path) {
  close();
  // Create a missing file with owner-only access; SQLite keeps that mode for its journals.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  // An existing file fails O_EXCL and keeps its mode; the SQLite open below reports a path that
  // cannot be used.
  if (fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, whose message must be read before it is closed.
    Error e = sqliteError(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 0);
  db_ = db;
  return Status::OK();
}

void SqliteDb::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status SqliteDb::exec(const std::string& sql) {
  if (db_ == nullptr) return Error("sql: database is closed");
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e(err != nullptr ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return e;
  }
  return Status::OK();
}

Result<SqliteStmt> SqliteDb::prepare(const std::string& sql) {
  if (db_ == nullptr) return Error("sql: database is closed");
  sqlite3_stmt* s = nullptr;
  // No tail pointer is passed, so only the first statement in `sql` is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return sqliteError(db_, rc);
  return SqliteStmt(db_, s);
}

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
  // After a failed COMMIT `open_` stays true, so the destructor still issues ROLLBACK.
  if (s.ok()) open_ = false;
  return s;
}

}  // namespace q::rolesql
