#include "library/materials_db.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "core/files.h"
#include "core/op_result.h"
#include "core/time_text.h"
#include "library/settings.h"
#include "shell/paths.h"

namespace q {

namespace fs = std::filesystem;

Result<SqliteDb> openMaterialsDb(const std::string& userId, const std::string& fileName,
                                 const std::string& createTableSql) {
  (void)migrateLegacyUserDataIfNeeded(userId);
  // The account's folder is made and checked (no link below the settings folder); SQLite then
  // opens the file by its name, which it resolves itself (and refuses a link on the way to).
  auto file = userDataPlace(userId, fileName, MakeFolders::Parents);
  if (!file.ok()) return file.error();
  // A damaged file is set aside (the page is told) and the library begins anew.
  auto store = openStoreDatabase(file->shown(), createTableSql);
  if (!store.ok()) return store.error();
  return std::move(store->db);
}

std::string defaultMaterialName(const std::string& path) {
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return base;
}

std::string listMaterials(const std::string& userId, const std::string& fileName, const std::string& createSql,
                          const std::string& select,
                          const std::function<std::optional<ordered_json>(SqliteStmt&)>& readRow) {
  auto fail = [](const std::string& e) { return materialResult(false, e, ordered_json::array()); };
  auto db = openMaterialsDb(userId, fileName, createSql);
  if (!db.ok()) return fail("打开数据库失败: " + db.error().message());
  auto st = db->prepare(select);
  if (!st.ok()) return fail("查询失败: " + st.error().message());
  ordered_json rows = ordered_json::array();
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return fail("查询失败: " + more.error().message());
    if (!*more) break;
    if (auto row = readRow(*st)) rows.push_back(std::move(*row));
  }
  return materialResult(true, "", std::move(rows));
}

std::string materialResult(bool success, const std::string& error, ordered_json data) {
  ordered_json j;
  j["data"] = std::move(data);
  j["error"] = error;
  j["success"] = success;
  return dumpJson(j);
}

std::string renameMaterial(const std::string& userId, const std::string& fileName, const std::string& createSql,
                           const std::string& table, std::int64_t id, const std::string& name) {
  OpResult res;
  if (id <= 0) return res.fail("无效的素材 ID");
  if (name.empty()) return res.fail("名称不能为空");
  auto db = openMaterialsDb(userId, fileName, createSql);
  if (!db.ok()) return res.fail("打开数据库失败: " + db.error().message());
  auto st = db->prepare("UPDATE " + table + " SET name = ?, updated_at = ? WHERE id = ?");
  if (!st.ok()) return res.fail("更新失败: " + st.error().message());
  st->bind(1, name).bind(2, localTimeText()).bind(3, id);
  if (auto r = st->run(); !r.ok()) return res.fail("更新失败: " + r.error().message());
  return res.succeed();
}

std::string deleteMaterial(const std::string& userId, const std::string& fileName, const std::string& createSql,
                           const std::string& table, std::int64_t id) {
  OpResult res;
  if (id <= 0) return res.fail("无效的素材 ID");
  auto db = openMaterialsDb(userId, fileName, createSql);
  if (!db.ok()) return res.fail("打开数据库失败: " + db.error().message());
  auto st = db->prepare("DELETE FROM " + table + " WHERE id = ?");
  if (!st.ok()) return res.fail("删除失败: " + st.error().message());
  st->bind(1, id);
  if (auto r = st->run(); !r.ok()) return res.fail("删除失败: " + r.error().message());
  return res.succeed();
}

Result<bool> materialPathTaken(SqliteDb& db, const std::string& table, const std::string& path) {
  auto st = db.prepare("SELECT 1 FROM " + table + " WHERE file_path = ? LIMIT 1");
  if (!st.ok()) return st.error();
  st->bind(1, path);
  auto row = st->step();
  if (!row.ok()) return row.error();
  return *row;
}

bool isRegularFilePath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace q
