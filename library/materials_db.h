// What the image and video libraries share: the per-user database (file 0600 in a 0700 folder),
// the default name of a file, and listing, renaming and deleting rows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sqlite.h"

namespace q {

// Migrates the user's old files, makes the user's folder (0700) and opens `fileName` in it with
// the table made when missing; a file found damaged is set aside and a new one begins. Errors
// carry the cause only (callers add their prefix).
Result<SqliteDb> openMaterialsDb(const std::string& userId, const std::string& fileName,
                                 const std::string& createTableSql);

// The base name without its extension (everything from the last "." of the base name on).
std::string defaultMaterialName(const std::string& path);

// `select` gives the rows newest first; `readRow` turns one into its record (none: skipped).
std::string listMaterials(const std::string& userId, const std::string& fileName, const std::string& createSql,
                          const std::string& select, const std::function<std::optional<ordered_json>(SqliteStmt&)>& readRow);
std::string renameMaterial(const std::string& userId, const std::string& fileName, const std::string& createSql,
                           const std::string& table, std::int64_t id, const std::string& name);
std::string deleteMaterial(const std::string& userId, const std::string& fileName, const std::string& createSql,
                           const std::string& table, std::int64_t id);

// {"data", "error", "success"} with the records in their own key order.
std::string materialResult(bool success, const std::string& error, ordered_json data);

// A file a user adds to a library, resolved once: opened as they named it (links followed, a
// regular file only, never waited on) and the path of the very file opened in the one form a row
// keeps: absolute, no ".", ".." or repeated "/", no link, nothing under /proc. So every spelling of
// one file is one row, and a row still names its file after a restart.
struct MaterialFile {
  OpenedFile file;
  std::string path;
};
// Errors: "文件路径为空"; "无法读取文件: " and the cause naming the path as given ("不是普通文件: <path>"
// for a FIFO, device, socket or folder; the system's word for a missing or unreadable one).
Result<MaterialFile> resolveMaterialFile(const std::string& userPath);

// `e`, a failure of a statement on `db`, with the file named where SQLite's words do not name it
// ("disk I/O error") and the system's reason when SQLite kept one.
std::string dbFailure(const SqliteDb& db, const Error& e);

// Is `file` in `table` already: a row with its path, or, with `sameFile`, a row whose path
// (an older row may keep another spelling) names the same file now.
Result<bool> materialTaken(SqliteDb& db, const std::string& table, const MaterialFile& file, bool sameFile);

}  // namespace q
