// A small RAII layer over the SQLite C API: one connection, prepared statements with bound
// values, a busy timeout on every connection, and whole-database copies through the backup API.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace q {

struct SqliteOpenOptions {
  bool readOnly = false;
  bool create = true;  // ignored when readOnly
  int busyTimeoutMs = 5000;
  // When set, a new database file is created with this mode and an existing one is brought to it,
  // before SQLite opens it (its journal files then take the same mode).
  std::optional<mode_t> fileMode;
};

class SqliteStmt;
class BeneathPath;

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)), hold_(std::move(o.hold_)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  static Result<SqliteDb> open(const std::filesystem::path& path, const SqliteOpenOptions& opts = {});
  // A file of a place, through the folder held open (core/sqlite_place.h): the connection keeps
  // the folder open for as long as it lives. A FIFO, device or file with a second name at the
  // name (or at a journal's) is refused, naming it.
  static Result<SqliteDb> open(const BeneathPath& file, const SqliteOpenOptions& opts = {});

  // Runs one or more statements without results.
  Status exec(const std::string& sql);
  Result<SqliteStmt> prepare(const std::string& sql);
  // Rows changed by the last statement.
  std::int64_t changes() const;
  Status close();
  sqlite3* raw() const { return db_; }
  bool isOpen() const { return db_ != nullptr; }
  // The connection's last error text.
  std::string errorText() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::shared_ptr<const BeneathPath> hold_;  // the place a connection by descriptor path goes through
};

class SqliteStmt {
 public:
  SqliteStmt() = default;
  ~SqliteStmt();
  SqliteStmt(SqliteStmt&& o) noexcept
      : st_(std::exchange(o.st_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}
  SqliteStmt& operator=(SqliteStmt&& o) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  // Parameters count from 1.
  SqliteStmt& bind(int index, std::string_view text);
  SqliteStmt& bindBlob(int index, std::string_view bytes);
  SqliteStmt& bind(int index, std::int64_t value);
  SqliteStmt& bind(int index, double value);
  SqliteStmt& bindNull(int index);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps to the end (for statements without rows).
  Status run();
  void reset();

  bool isNull(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  sqlite3_stmt* raw() const { return st_; }

 private:
  friend class SqliteDb;
  SqliteStmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  void bindResult(int rc);
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  int bindError_ = 0;
};

// BEGIN on begin(); rolls back on destruction unless commit() succeeded.
class SqliteTx {
 public:
  explicit SqliteTx(SqliteDb& db) : db_(db) {}
  ~SqliteTx();
  SqliteTx(const SqliteTx&) = delete;
  SqliteTx& operator=(const SqliteTx&) = delete;
  Status begin();
  Status commit();

 private:
  SqliteDb& db_;
  bool open_ = false;
};

// Copies the database at `src` into a new database at `dst` through the backup API, so a live
// database (journal or WAL) is copied consistently. `dst` must not exist; it is created with
// `mode`. On failure nothing is left at `dst`.
Status sqliteBackupFile(const std::filesystem::path& src, const std::filesystem::path& dst,
                        mode_t mode = 0600, int busyTimeoutMs = 5000);

// A database the program keeps one of its stores in, reached through its place (SqliteDb::open):
// 0600, busy timeout, `schema`
// run on every open. A file that is not a database, or fails SQLite's quick check the first time
// this process opens it, is set aside with its journal files (setAsideDamaged: the listener is
// told) and a new database begins; `keptAs` then says where the old one went.
struct StoreDatabase {
  SqliteDb db;
  std::filesystem::path keptAs;
};
// What a store is: the schema that makes today's shape (idempotent: IF NOT EXISTS), and, for a
// store that carries its version the way SQLite files do, its owner mark (PRAGMA application_id)
// and version (PRAGMA user_version) with a step for each older version.
//
// A file marked as ours is brought from its version to today's by the steps, under the write
// lock; a failed step is an error the user sees and the file stays as it was (never set aside).
// One of a newer version is used as it is where its columns hold today's, and refused
// ("由更新版本的程序建立") where they do not. A file with no mark was made before stores had
// versions, or by another program: the first step (for version 0) brings ours to version 1, and
// then its shape tells. Only a file that is not ours is set aside: another mark, or a shape of no
// version we know. With no mark of its own (applicationId 0) the store's shape alone tells, and
// `upgrades[0]`, when there, runs first.
struct StoreKind {
  std::string schema;
  std::int32_t applicationId = 0;
  int version = 0;
  // upgrades[v] brings version v to v + 1 (an empty function: nothing to do); as many as `version`.
  std::vector<std::function<Status(SqliteDb&)>> upgrades;
  int busyTimeoutMs = 5000;
};
Result<StoreDatabase> openStoreDatabase(const BeneathPath& file, const StoreKind& kind);
// `upgrade`, when given, runs first under the write lock: what it brings an older store to
// (a column added) counts for the shape.
Result<StoreDatabase> openStoreDatabase(const BeneathPath& file, const std::string& schema,
                                        int busyTimeoutMs = 5000,
                                        const std::function<Status(SqliteDb&)>& upgrade = nullptr);
[[deprecated("pass a place")]] Result<StoreDatabase> openStoreDatabase(
    const std::filesystem::path& path, const std::string& schema, int busyTimeoutMs = 5000,
    const std::function<Status(SqliteDb&)>& upgrade = nullptr);
// True when SQLite's last error on `db` says the file is damaged or not a database.
bool sqliteSaysDamaged(const SqliteDb& db);
// True when the main file of `db` is no longer at the name it was opened by (set aside, replaced
// or removed since).
bool sqliteFileMoved(const SqliteDb& db);

// Runs `work` as one write transaction on a store that `open` opens (as openStoreDatabase does).
// The write lock comes first (BEGIN IMMEDIATE); a connection whose file was set aside under it
// meanwhile rolls back and the store is opened again, so no write answered as saved lands in a
// file that was set aside. A set-aside holds the file's exclusive lock while it renames.
Status writeStore(const std::function<Result<SqliteDb>()>& open, const std::function<Status(SqliteDb&)>& work);

}  // namespace q
