#include "library/materials_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <sqlite3.h>

#include "core/beneath.h"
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
  // The account's folder is made and checked (no link below the settings folder), and SQLite
  // opens the file and its journals through that folder held open: a link, FIFO, device or file
  // with a second name there is refused, naming it, so no write reaches a file outside.
  auto file = userDataPlace(userId, fileName, MakeFolders::Parents);
  if (!file.ok()) return file.error();
  // A damaged file is set aside (the page is told) and the library begins anew.
  // Known as ours by its mark ("QMAT"); version 1 is today's shape.
  StoreKind kind;
  kind.schema = createTableSql;
  kind.applicationId = 0x514D4154;
  kind.version = 1;
  kind.upgrades = {nullptr};
  auto store = openStoreDatabase(*file, kind);
  if (!store.ok()) {
    // The callers add their own "打开数据库失败: ".
    std::string why = shownText(store.error().message());
    if (const std::string again = "打开数据库失败: "; why.rfind(again, 0) == 0) why.erase(0, again.size());
    return Error(why, store.error().kind());
  }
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
  if (!st.ok()) return fail("查询失败: " + dbFailure(*db, st.error()));
  ordered_json rows = ordered_json::array();
  for (;;) {
    auto more = st->step();
    if (!more.ok()) return fail("查询失败: " + dbFailure(*db, more.error()));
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
  if (!st.ok()) return res.fail("更新失败: " + dbFailure(*db, st.error()));
  st->bind(1, name).bind(2, localTimeText()).bind(3, id);
  if (auto r = st->run(); !r.ok()) return res.fail("更新失败: " + dbFailure(*db, r.error()));
  return res.succeed();
}

std::string deleteMaterial(const std::string& userId, const std::string& fileName, const std::string& createSql,
                           const std::string& table, std::int64_t id) {
  OpResult res;
  if (id <= 0) return res.fail("无效的素材 ID");
  auto db = openMaterialsDb(userId, fileName, createSql);
  if (!db.ok()) return res.fail("打开数据库失败: " + db.error().message());
  auto st = db->prepare("DELETE FROM " + table + " WHERE id = ?");
  if (!st.ok()) return res.fail("删除失败: " + dbFailure(*db, st.error()));
  st->bind(1, id);
  if (auto r = st->run(); !r.ok()) return res.fail("删除失败: " + dbFailure(*db, r.error()));
  return res.succeed();
}

namespace {

bool underProc(const std::string& path) { return path == "/proc" || path.rfind("/proc/", 0) == 0; }

}  // namespace

std::string dbFailure(const SqliteDb& db, const Error& e) {
  std::string why = shownText(e.message());
  if (db.raw() == nullptr) return why;
  if (const int sys = sqlite3_system_errno(db.raw()); sys != 0 && why.find(errnoText(sys)) == std::string::npos)
    why += " (" + errnoText(sys) + ")";
  const char* name = sqlite3_db_filename(db.raw(), "main");
  const std::string file = name != nullptr ? shownPath(name).string() : std::string();
  if (!file.empty() && why.find(file) == std::string::npos) why = file + ": " + why;
  return why;
}

Result<MaterialFile> resolveMaterialFile(const std::string& userPath) {
  if (userPath.empty()) return Error("文件路径为空");
  const auto cannot = [](const std::string& why) { return Error("无法读取文件: " + why); };
  if (userPath.find('\0') != std::string::npos) return cannot("文件路径含有空字符");
  MaterialFile out;
  auto opened = openRegularFile(userPath, ~std::size_t{0} >> 1);
  if (!opened.ok()) return Error("无法读取文件: " + opened.error().message(), opened.error().kind());
  out.file = std::move(*opened);
  // The path of the file opened, as the kernel knows it: every link and "." or ".." resolved.
  std::string real(4096, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(out.file.fd.get());
  const ssize_t n = ::readlink(self.c_str(), real.data(), real.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= real.size()) return cannot("无法确定文件的路径: " + userPath);
  real.resize(static_cast<std::size_t>(n));
  // The name must still lead to that file (not one removed since, nor a path of this process).
  struct stat named {};
  if (real.front() != '/' || underProc(real) || ::stat(real.c_str(), &named) != 0 ||
      named.st_dev != out.file.st.st_dev || named.st_ino != out.file.st.st_ino)
    return cannot("不是可长期使用的文件路径: " + userPath);
  out.path = std::move(real);
  return out;
}

Result<bool> materialTaken(SqliteDb& db, const std::string& table, const MaterialFile& file, bool sameFile) {
  if (!sameFile) {
    auto st = db.prepare("SELECT 1 FROM " + table + " WHERE file_path = ? LIMIT 1");
    if (!st.ok()) return st.error();
    st->bind(1, file.path);
    auto row = st->step();
    if (!row.ok()) return row.error();
    return *row;
  }
  auto st = db.prepare("SELECT file_path FROM " + table);
  if (!st.ok()) return st.error();
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return row.error();
    if (!*row) return false;
    const std::string stored = st->text(0);
    if (stored == file.path) return true;
    // A row of another spelling names its file only by an absolute path outside /proc.
    struct stat s {};
    if (!stored.empty() && stored.front() == '/' && !underProc(stored) && ::stat(stored.c_str(), &s) == 0 &&
        s.st_dev == file.file.st.st_dev && s.st_ino == file.file.st.st_ino)
      return true;
  }
}

}  // namespace q
