// What the image and video libraries share: the per-user database (file 0600 in a 0700 folder),
// the default name of a file, and listing, renaming and deleting rows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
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

// Is there a row of `table` with this exact file_path?
Result<bool> materialPathTaken(SqliteDb& db, const std::string& table, const std::string& path);

// A regular file (after following links)?
bool isRegularFilePath(const std::string& path);

}  // namespace q
