// A small RAII layer over the SQLite C API for the roles database: one connection, prepared
// statements with positional binding, and transactions that roll back unless committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q::rolesql {

class SqliteStmt {
 public:
  SqliteStmt() = default;
  SqliteStmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~SqliteStmt();
  SqliteStmt(SqliteStmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  SqliteStmt& operator=(SqliteStmt&& o) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  // Positions count from 1.
  Status bind(int pos, std::int64_t v);
  Status bind(int pos, std::string_view text);
  Status bindBlob(int pos, const void* data, std::size_t n);
  // True for a row, false when done.
  Result<bool> step();
  // Runs to completion (statements without rows), then resets for the next use.
  Status exec();
  void reset();

  std::int64_t columnInt(int i) const;
  std::string columnText(int i) const;
  std::string columnBlob(int i) const;
  bool columnIsNull(int i) const;
  sqlite3_stmt* raw() const { return s_; }

 private:
  Error lastError() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb() { close(); }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (creating when missing) the file with mode 0600 and a busy timeout.
  Status open(const std::string& path);
  void close();
  bool isOpen() const { return db_ != nullptr; }

  // One or more statements without parameters.
  Status exec(const std::string& sql);
  Result<SqliteStmt> prepare(const std::string& sql);
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN on construction; rolls back on destruction unless commit() succeeded.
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

// The driver's text for a result code of a connection.
Error sqliteError(sqlite3* db, int rc);

}  // namespace q::rolesql
