#include "roles/roles_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS roles ("
    "id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL DEFAULT '', "
    "face_count INTEGER NOT NULL DEFAULT 0, "
    "faces_json TEXT NOT NULL DEFAULT '[]', "
    "representative TEXT NOT NULL DEFAULT '', "
    "role_code TEXT NOT NULL DEFAULT '');\n"
    "CREATE TABLE IF NOT EXISTS face_embeddings ("
    "file_name TEXT PRIMARY KEY, "
    "embedding BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS meta ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS garbage_clusters ("
    "id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL DEFAULT '', "
    "face_count INTEGER NOT NULL DEFAULT 0, "
    "faces_json TEXT NOT NULL DEFAULT '[]', "
    "representative TEXT NOT NULL DEFAULT '', "
    "role_code TEXT NOT NULL DEFAULT '', "
    "reason TEXT NOT NULL DEFAULT '');";

std::mutex& cacheMu() {
  static std::mutex m;
  return m;
}
// Handles by the project folder itself (device and inode), so every spelling of the folder, a
// linked projects/ included, shares one.
using FolderId = std::pair<dev_t, ino_t>;
struct Cached {
  RolesDBPtr db;
  std::uint64_t used = 0;
};
std::map<FolderId, Cached>& cache() {
  static std::map<FolderId, Cached> m;
  return m;
}
std::uint64_t gUses = 0;

Result<FolderId> folderIdOf(const BeneathPath& project) {
  struct stat st {};
  if (!project.isFolder()) return Error("项目目录不存在: " + project.shown().string(), ErrorKind::NotFound);
  if (::fstat(project.fd(), &st) != 0)
    return Error("读取项目目录失败: " + project.shown().string() + ": " + errnoText(errno));
  return FolderId{st.st_dev, st.st_ino};
}

std::string facesJson(const std::optional<std::vector<std::string>>& faces) {
  if (!faces) return "null";
  return dumpJsonHtmlSafe(json(*faces));
}

std::optional<std::vector<std::string>> decodeFaces(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto j = parseJson(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The columns of a role row must hold what the record expects (as a typed scan would demand).
std::optional<std::string> scanProblem(sqlite3_stmt* s, int ncols) {
  static const char* const kNames[] = {"id", "name", "face_count", "faces_json", "representative", "role_code",
                                       "reason"};
  for (int i = 0; i < ncols; ++i) {
    const int t = sqlite3_column_type(s, i);
    const bool integer = i == 0 || i == 2;
    if (t == SQLITE_NULL)
      return std::string("sql: Scan error on column index ") + std::to_string(i) + ", name \"" + kNames[i] +
             "\": converting NULL is unsupported";
    if (integer && t != SQLITE_INTEGER)
      return std::string("sql: Scan error on column index ") + std::to_string(i) + ", name \"" + kNames[i] +
             "\": not an integer";
  }
  return std::nullopt;
}

// Runs a statement without rows to its end, then makes it ready for the next values.
Status runOnce(SqliteStmt& st) {
  Status s = st.run();
  st.reset();
  return s;
}

// The rows of one kind of cluster replaced by `list`, inside the caller's transaction.
Status writeClusters(SqliteDb& c, const std::vector<RoleCluster>& list, bool garbage) {
  if (auto s = c.exec(garbage ? "DELETE FROM garbage_clusters" : "DELETE FROM roles"); !s.ok())
    return Error::wrap(garbage ? "清空 garbage_clusters 失败: " : "清空 roles 失败: ", s.error());
  if (garbage && list.empty()) return Status::OK();
  auto st = c.prepare(garbage ? "INSERT INTO garbage_clusters (id, name, face_count, faces_json, "
                                "representative, role_code, reason) VALUES (?, ?, ?, ?, ?, ?, ?)"
                              : "INSERT INTO roles (id, name, face_count, faces_json, representative, "
                                "role_code) VALUES (?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return Error::wrap("准备插入语句失败: ", st.error());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const RoleCluster& r = list[i];
    const std::int64_t id = garbage ? static_cast<std::int64_t>(i + 1) : r.ID;
    st->bind(1, id).bind(2, r.Name).bind(3, r.FaceCount).bind(4, facesJson(r.Faces));
    st->bind(5, r.Representative).bind(6, r.RoleCode);
    if (garbage) st->bind(7, r.Reason);
    Status s = runOnce(*st);
    if (!s.ok()) return Error::wrap((garbage ? "插入垃圾簇 " : "插入角色 ") + std::to_string(id) + " 失败: ", s.error());
  }
  return Status::OK();
}

Status saveClusters(RolesDB& db, const std::vector<RoleCluster>& list, bool garbage) {
  return db.withTx([&](SqliteDb& c) { return writeClusters(c, list, garbage); });
}

Status loadClusters(RolesDB& db, std::vector<RoleCluster>& out, bool garbage) {
  return db.withConn([&](SqliteDb& c) -> Status {
    out.clear();  // inside: a call that met a damaged file runs again on the new one
    auto st = c.prepare(garbage ? "SELECT id, name, face_count, faces_json, representative, role_code, reason "
                                  "FROM garbage_clusters ORDER BY id"
                                : "SELECT id, name, face_count, faces_json, representative, role_code FROM "
                                  "roles ORDER BY id");
    if (!st.ok()) return Error::wrap(garbage ? "查询 garbage_clusters 失败: " : "查询 roles 失败: ", st.error());
    const int ncols = garbage ? 7 : 6;
    for (;;) {
      auto more = st->step();
      if (!more.ok()) return more.error();  // the rows read so far stay in `out`
      if (!*more) break;
      if (auto problem = scanProblem(st->raw(), ncols))
        return Error::wrap(garbage ? "扫描垃圾簇行失败: " : "扫描角色行失败: ", Error(*problem));
      RoleCluster r;
      r.ID = st->int64(0);
      r.Name = st->text(1);
      r.FaceCount = st->int64(2);
      r.Faces = decodeFaces(st->text(3));
      r.Representative = st->text(4);
      r.RoleCode = st->text(5);
      if (garbage) r.Reason = st->text(6);
      out.push_back(std::move(r));
    }
    return Status::OK();
  });
}

Result<bool> hasRows(RolesDB& db, const char* sql) {
  bool has = false;
  Status s = db.withConn([&](SqliteDb& c) -> Status {
    auto st = c.prepare(sql);
    if (!st.ok()) return st.error();
    auto row = st->step();
    if (!row.ok()) return row.error();
    has = *row && st->int64(0) > 0;
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  return has;
}

}  // namespace

namespace {

// What a file that a statement found damaged must get through before it is trusted again: every
// row and column of the tables and a walk of their keys. The file's check runs once per process, so
// without this a damaged page would fail every later call until someone removed the file; an
// error here sets the file aside like a failed check.
const char* const kReadThrough =
    "PRAGMA cell_size_check = ON;\n"
    "SELECT * FROM roles; SELECT * FROM garbage_clusters; SELECT * FROM meta; SELECT * FROM face_embeddings;\n"
    "SELECT file_name FROM face_embeddings ORDER BY file_name; SELECT key FROM meta ORDER BY key;\n"
    "PRAGMA cell_size_check = OFF;";

// What stands at "roles.db" in the project folder now (a link or anything else itself, never
// followed).
std::optional<std::pair<dev_t, ino_t>> fileIdOf(const BeneathPath& project) {
  struct stat st {};
  if (::fstatat(project.fd(), "roles.db", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// An older roles table lacks role_code: added before the store's shape is checked (a new store
// has no roles table yet and gets the column from the schema). A failed step is an error: the
// library stays as it was, never set aside for it.
Status addRoleCodeColumn(SqliteDb& conn) {
  bool hasTable = false, hasCode = false;
  auto st = conn.prepare("SELECT name FROM pragma_table_info('roles')");
  if (!st.ok()) return st.error();
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    hasTable = true;
    if (st->text(0) == "role_code") hasCode = true;
  }
  st = SqliteStmt();
  if (!hasTable || hasCode) return Status::OK();
  if (Status alter = conn.exec("ALTER TABLE roles ADD COLUMN role_code TEXT NOT NULL DEFAULT ''"); !alter.ok())
    return Error::wrap("添加 role_code 列失败: ", alter.error());
  logRaw("[RolesDB] 已为旧库添加 role_code 列");
  return Status::OK();
}

// roles.db as a store: our mark, and the version each step brings it to.
StoreKind rolesStoreKind(bool readThrough) {
  StoreKind k;
  k.schema = readThrough ? std::string(kSchema) + "\n" + kReadThrough : std::string(kSchema);
  k.applicationId = kRolesDbApplicationId;
  k.version = 1;
  k.upgrades = {addRoleCodeColumn};
  return k;
}

}  // namespace

RolesDB::RolesDB(BeneathPath project)
    : project_(std::move(project)), shown_((project_.shown() / "roles.db").string()) {}

Status RolesDB::openLocked(bool& newLibrary) {
  // Through the project folder held open: SQLite opens the file by the folder's descriptor, so a
  // linked projects/ works, and a link, FIFO, device or second name at the name is refused.
  auto file = project_.below("roles.db");
  if (!file.ok()) return file.error();
  auto opened = openStoreDatabase(*file, rolesStoreKind(suspect_));
  if (!opened.ok()) return opened.error();
  suspect_ = false;
  newLibrary = !opened->keptAs.empty();
  if (newLibrary) keptAs_ = opened->keptAs;
  db_ = std::move(opened->db);
  fileId_ = fileIdOf(project_);
  return Status::OK();
}

bool RolesDB::sameFileLocked() const { return fileId_ && fileIdOf(project_) == fileId_; }

Status RolesDB::withConn(const std::function<Status(SqliteDb&)>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  // After the reset the connection stays closed: every statement then fails with the driver's
  // closed-database error, inside the caller's own message.
  if (closed_) return fn(db_);
  // Another handle or another copy of the program may have set the file aside, or a reset removed it.
  if (db_.isOpen() && !sameFileLocked()) (void)db_.close();
  bool newLibrary = false;
  if (!db_.isOpen()) {
    if (Status s = openLocked(newLibrary); !s.ok()) return s;
  }
  damageSeen_ = false;
  Status s = fn(db_);
  if (s.ok() || !(damageSeen_ || sqliteSaysDamaged(db_))) return s;
  logLine("RolesDB", shown_ + " 已损坏: " + s.error().message());
  (void)db_.close();
  suspect_ = true;
  // Set aside on the open that reads it through: the call then answers as for the new library.
  if (Status o = openLocked(newLibrary); !o.ok() || !newLibrary) return s;
  damageSeen_ = false;
  return fn(db_);
}

Status RolesDB::withTx(const std::function<Status(SqliteDb&)>& fn, const std::string& commitPrefix) {
  for (int round = 0;; ++round) {
    bool moved = false;
    Status s = withConn([&](SqliteDb& c) -> Status {
      // The write lock from the start: a transaction that reads before it writes could otherwise
      // meet another copy's writer halfway, and SQLite then refuses one of them without waiting.
      if (Status b = c.exec("BEGIN IMMEDIATE"); !b.ok()) return Error::wrap("开启事务失败: ", b.error());
      // Set aside by renaming while this connection waited for the lock: nothing is written into
      // the file that went aside; the next round opens the store now at the name.
      if (sqliteFileMoved(c)) {
        (void)c.exec("ROLLBACK");
        moved = true;
        return Status::OK();
      }
      Status w = fn(c);
      if (w.ok()) {
        w = c.exec("COMMIT");
        if (!w.ok() && !commitPrefix.empty()) w = Error::wrap(commitPrefix, w.error());
      }
      if (w.ok()) return w;
      damageSeen_ = damageSeen_ || sqliteSaysDamaged(c);
      (void)c.exec("ROLLBACK");
      return w;
    });
    if (!moved) return s;
    if (round >= 8) return Error("写入 roles.db 失败: 数据库一再被移走");
  }
}

std::filesystem::path RolesDB::takeKeptAs() {
  std::lock_guard<std::mutex> lk(mu_);
  return std::exchange(keptAs_, {});
}

void RolesDB::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  (void)db_.close();
}

bool RolesDB::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

Result<RolesDBPtr> openRolesDB(const BeneathPath& project) {
  auto id = folderIdOf(project);
  if (!id.ok()) return Error::wrap("建表失败: ", id.error());
  RolesDBPtr dropped;  // closes outside the lock, with its last user
  std::lock_guard<std::mutex> lk(cacheMu());
  auto& c = cache();
  if (auto it = c.find(*id); it != c.end()) {
    it->second.used = ++gUses;
    return it->second.db;
  }
  auto db = std::make_shared<RolesDB>(project);
  // The first use opens the file and runs the schema.
  if (auto s = db->withConn([](SqliteDb&) { return Status::OK(); }); !s.ok()) {
    db->close();
    return Error::wrap("建表失败: ", s.error());
  }
  c[*id] = Cached{db, ++gUses};
  if (c.size() > kOpenLibraries) {
    auto oldest = std::min_element(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    dropped = std::move(oldest->second.db);
    c.erase(oldest);
  }
  return db;
}

Result<RolesDBPtr> openRolesDB(const std::string& projectDir) {
  auto project = projectPlace(projectDir);
  if (!project.ok()) return project.error();
  return openRolesDB(*project);
}

int closeRolesDBHandles(const BeneathPath& project) {
  auto id = folderIdOf(project);
  if (!id.ok()) return 0;
  RolesDBPtr victim;
  {
    std::lock_guard<std::mutex> lk(cacheMu());
    auto& c = cache();
    if (auto it = c.find(*id); it != c.end()) {
      victim = it->second.db;
      c.erase(it);
    }
  }
  // Outside the cache lock: the close waits for the handle's current user to finish.
  if (!victim) return 0;
  victim->close();
  return 1;
}

int closeRolesDBHandles(const std::string& projectDir) {
  auto project = projectPlace(projectDir);
  return project.ok() ? closeRolesDBHandles(*project) : 0;
}

Status dbSaveRoles(RolesDB& db, const std::vector<RoleCluster>& roles) { return saveClusters(db, roles, false); }

Status dbLoadRoles(RolesDB& db, std::vector<RoleCluster>& out) { return loadClusters(db, out, false); }

Status dbUpdateRoleName(RolesDB& db, std::int64_t id, const std::string& name) {
  Status s = db.withConn([&](SqliteDb& c) -> Status {
    auto st = c.prepare("UPDATE roles SET name = ? WHERE id = ?");
    if (!st.ok()) return st.error();
    st->bind(1, name).bind(2, id);
    return runOnce(*st);
  });
  if (!s.ok()) return Error::wrap("更新角色 " + std::to_string(id) + " 名称失败: ", s.error());
  return Status::OK();
}

Status dbRenameWithNote(RolesDB& db, std::int64_t id, const std::string& name, const std::string& key,
                        const std::string& note) {
  Status s = db.withTx([&](SqliteDb& c) -> Status {
    auto st = c.prepare("UPDATE roles SET name = ? WHERE id = ?");
    if (!st.ok()) return st.error();
    if (Status r = runOnce(st->bind(1, name).bind(2, id)); !r.ok()) return r;
    auto put = c.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!put.ok()) return put.error();
    return runOnce(put->bind(1, key).bind(2, note));
  });
  if (!s.ok()) return Error::wrap("更新角色 " + std::to_string(id) + " 名称失败: ", s.error());
  return Status::OK();
}

Result<std::optional<std::string>> dbPendingNote(RolesDB& db, const std::string& key) {
  std::optional<std::string> out;
  Status s = db.withConn([&](SqliteDb& c) -> Status {
    out.reset();
    auto st = c.prepare("SELECT value FROM meta WHERE key = ?");
    if (!st.ok()) return st.error();
    st->bind(1, key);
    auto row = st->step();
    if (!row.ok()) return row.error();
    if (*row) out = st->text(0);
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  return out;
}

Status dbClearNote(RolesDB& db, const std::string& key) {
  return db.withTx([&](SqliteDb& c) -> Status {
    auto st = c.prepare("DELETE FROM meta WHERE key = ?");
    if (!st.ok()) return st.error();
    return runOnce(st->bind(1, key));
  });
}

Result<bool> dbHasRoles(RolesDB& db) { return hasRows(db, "SELECT COUNT(*) FROM roles"); }

Result<bool> dbHasEmbeddings(RolesDB& db) { return hasRows(db, "SELECT COUNT(*) FROM face_embeddings"); }

Status dbSaveGarbageClusters(RolesDB& db, const std::vector<RoleCluster>& clusters) {
  return saveClusters(db, clusters, true);
}

Status dbLoadGarbageClusters(RolesDB& db, std::vector<RoleCluster>& out) { return loadClusters(db, out, true); }

namespace {

// The vectors replaced by `list`, inside the caller's transaction.
Status writeEmbeddings(SqliteDb& c, const std::vector<FaceEmbedding>& list) {
  if (auto s = c.exec("DELETE FROM face_embeddings"); !s.ok())
    return Error::wrap("清空 face_embeddings 失败: ", s.error());
  if (list.empty()) {
    (void)c.exec("DELETE FROM meta WHERE key IN ('embedding_dim', 'embedding_count')");
    return Status::OK();
  }
  auto meta = [&](const char* sql, std::int64_t value, const char* what) -> Status {
    auto st = c.prepare(sql);
    Status s = st.ok() ? runOnce(st->bind(1, std::to_string(value))) : Status(st.error());
    if (!s.ok()) return Error::wrap(what, s.error());
    return Status::OK();
  };
  if (auto s = meta("INSERT OR REPLACE INTO meta (key, value) VALUES ('embedding_dim', ?)",
                    static_cast<std::int64_t>(list.front().Embedding.size()), "写入 embedding_dim 失败: ");
      !s.ok())
    return s;
  if (auto s = meta("INSERT OR REPLACE INTO meta (key, value) VALUES ('embedding_count', ?)",
                    static_cast<std::int64_t>(list.size()), "写入 embedding_count 失败: ");
      !s.ok())
    return s;
  auto st = c.prepare("INSERT INTO face_embeddings (file_name, embedding) VALUES (?, ?)");
  if (!st.ok()) return Error::wrap("准备插入语句失败: ", st.error());
  for (const auto& e : list) {
    const std::string blob = embeddingToBlob(e.Embedding);
    Status s = runOnce(st->bind(1, e.FileName).bindBlob(2, blob));
    if (!s.ok()) return Error::wrap("插入向量 " + e.FileName + " 失败: ", s.error());
  }
  return Status::OK();
}

}  // namespace

Status dbSaveEmbeddings(RolesDB& db, const std::vector<FaceEmbedding>& list) {
  return db.withTx([&](SqliteDb& c) { return writeEmbeddings(c, list); });
}

Status dbSaveGrouping(RolesDB& db, const std::vector<RoleCluster>& roles, const std::vector<RoleCluster>& garbage,
                      const std::vector<FaceEmbedding>& vectors) {
  return db.withTx([&](SqliteDb& c) -> Status {
    if (Status s = writeClusters(c, roles, false); !s.ok()) return Error::wrap("写入角色失败: ", s.error());
    if (Status s = writeClusters(c, garbage, true); !s.ok()) return Error::wrap("写入垃圾簇失败: ", s.error());
    if (Status s = writeEmbeddings(c, vectors); !s.ok()) return Error::wrap("写入向量库失败: ", s.error());
    return Status::OK();
  });
}

Result<std::vector<FaceEmbedding>> dbLoadEmbeddings(RolesDB& db) {
  std::vector<FaceEmbedding> out;
  Status s = db.withConn([&](SqliteDb& c) -> Status {
    out.clear();
    if (auto st = c.prepare("SELECT value FROM meta WHERE key = 'embedding_dim'"); st.ok()) {
      auto row = st->step();
      if (row.ok() && *row) logRaw("[RolesDB] 向量维度: " + st->text(0));
    }
    auto st = c.prepare("SELECT file_name, embedding FROM face_embeddings");
    if (!st.ok()) return Error::wrap("查询 face_embeddings 失败: ", st.error());
    for (;;) {
      auto row = st->step();
      if (!row.ok()) return Error::wrap("扫描向量行失败: ", row.error());
      if (!*row) break;
      std::string blob = st->blob(1);
      if (blob.size() < 4) continue;
      out.push_back(FaceEmbedding{st->text(0), embeddingFromBlob(blob)});
    }
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  return out;
}

namespace {

// face_embeddings.bin opened the one way and read as it streams (it may be large). The outer error
// is the open's (naming the file); the inner one the decoding's.
Result<Result<std::vector<FaceEmbedding>>> readVectorFile(const BeneathPath& project) {
  auto file = project.below("face_embeddings.bin");
  if (!file.ok()) return file.error();
  auto opened = openToRead(*file, kFaceEmbeddingsMaxBytes);
  if (!opened.ok()) return Error::wrap("打开向量库失败: ", opened.error());
  const int fd = ::dup(opened->fd.get());
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return Error("打开向量库失败: " + errnoText(e) + " (路径: " + file->shown().string() + ")");
  }
  auto out = readFaceEmbeddingsBin(f, static_cast<std::uint64_t>(std::max<off_t>(opened->st.st_size, 0)));
  std::fclose(f);
  return Result<Result<std::vector<FaceEmbedding>>>(std::move(out));
}

}  // namespace

Result<std::vector<FaceEmbedding>> loadFaceEmbeddingsFromFile(const BeneathPath& project) {
  auto read = readVectorFile(project);
  if (!read.ok()) return read.error();
  return std::move(*read);
}

Result<std::vector<FaceEmbedding>> loadFaceEmbeddingsFromFile(const std::string& projectDir) {
  auto project = projectPlace(projectDir);
  if (!project.ok()) return project.error();
  return loadFaceEmbeddingsFromFile(*project);
}

namespace {

// The older file `name` when it is there to import: none when it is missing, or when the project
// check refuses it (a link is never read).
bool importable(const BeneathPath& project, const char* name) {
  auto file = project.below(name);
  return file.ok() && file->exists();
}

}  // namespace

Result<bool> migrateRolesFromFiles(const BeneathPath& project) {
  // Nothing to import: leave the folder as it is (a reader must not create a database).
  if (!project.isFolder()) return false;
  const bool haveJson = importable(project, "roles.json");
  const bool haveVectors = importable(project, "face_embeddings.bin");
  if (!haveJson && !haveVectors) return false;
  auto db = openRolesDB(project);
  if (!db.ok()) return db.error();
  auto hr = dbHasRoles(**db);
  auto he = dbHasEmbeddings(**db);
  // A table that could not be read is not known to be empty: an import would replace what it holds.
  const bool hasRoles = !hr.ok() || *hr;
  const bool hasEmb = !he.ok() || *he;
  if (hasRoles && hasEmb) return false;
  bool migrated = false;
  if (!hasRoles && haveJson) {
    auto file = project.below("roles.json");
    auto text = file.ok() ? readFile(*file, kRolesJsonMaxBytes) : Result<std::string>(file.error());
    // Gone since the look is nothing to import; anything else that stops the read is told.
    if (!text.ok() && !text.error().is(ErrorKind::NotFound)) return Error::wrap("读取 roles.json 失败: ", text.error());
    if (text.ok()) {
      auto j = parseJson(*text);
      if (j && j->is_array() && !j->empty()) {
        std::vector<RoleCluster> roles;
        bool ok = true;
        for (const auto& e : *j) {
          RoleCluster r;
          if (!roleClusterFromJson(e, r)) {
            ok = false;
            break;
          }
          roles.push_back(std::move(r));
        }
        if (ok && dbSaveRoles(**db, roles).ok()) {
          logRaw("[RolesDB] 从 roles.json 迁移 " + std::to_string(roles.size()) + " 个角色到 SQLite");
          migrated = true;
        }
      }
    }
  }
  if (!hasEmb && haveVectors) {
    auto read = readVectorFile(project);
    // One that cannot be opened is told (gone since the look is nothing to import); one that does
    // not decode is passed over.
    if (!read.ok() && !read.error().is(ErrorKind::NotFound)) return read.error();
    const Result<std::vector<FaceEmbedding>> list = read.ok() ? std::move(*read) : Result<std::vector<FaceEmbedding>>(read.error());
    if (list.ok() && !list->empty() && dbSaveEmbeddings(**db, *list).ok()) {
      logRaw("[RolesDB] 从 face_embeddings.bin 迁移 " + std::to_string(list->size()) + " 条向量到 SQLite");
      migrated = true;
    }
  }
  return migrated;
}

Result<bool> migrateRolesFromFiles(const std::string& projectDir) {
  auto project = projectPlace(projectDir);
  if (!project.ok()) return false;
  return migrateRolesFromFiles(*project);
}

Status SaveFaceEmbeddings(const BeneathPath& project, const std::vector<FaceEmbedding>& list) {
  auto db = openRolesDB(project);
  if (!db.ok()) return Error::wrap("打开 roles.db 失败: ", db.error());
  const std::size_t dim = list.empty() ? 0 : list.front().Embedding.size();
  if (!list.empty() && dim == 0) return Error("embedding 维度为 0");
  logRaw("[ArcFace] SaveFaceEmbeddings: 写入 SQLite (dim=" + std::to_string(dim) +
         ", count=" + std::to_string(list.size()) + ")");
  if (auto s = dbSaveEmbeddings(**db, list); !s.ok()) return Error::wrap("写入向量库失败: ", s.error());
  logRaw("[ArcFace] 向量库已保存: " + std::to_string(list.size()) + " 条 → roles.db");
  return Status::OK();
}

Status SaveFaceEmbeddings(const std::string& projectDir, const std::vector<FaceEmbedding>& list) {
  auto project = projectPlace(projectDir);
  if (!project.ok()) return Error::wrap("打开 roles.db 失败: ", project.error());
  return SaveFaceEmbeddings(*project, list);
}

Result<std::vector<FaceEmbedding>> LoadFaceEmbeddings(const BeneathPath& project) {
  if (auto m = migrateRolesFromFiles(project); !m.ok()) return Error::wrap("加载向量库失败: ", m.error());
  // No library yet: the empty store, without creating one (a file that cannot be looked at is not
  // missing: the open says why).
  if (!project.exists()) return Error("向量库为空，请先完成人物聚簇");
  auto file = project.below("roles.db");
  if (!file.ok()) return file.error();
  if (!file->exists()) return Error("向量库为空，请先完成人物聚簇");
  auto db = openRolesDB(project);
  if (!db.ok()) return Error::wrap("打开 roles.db 失败: ", db.error());
  auto list = dbLoadEmbeddings(**db);
  if (!list.ok()) return Error::wrap("加载向量库失败: ", list.error());
  if (list->empty()) return Error("向量库为空，请先完成人物聚簇");
  logRaw("[ArcFace] LoadFaceEmbeddings: 从 SQLite 读取 " + std::to_string(list->size()) + " 条向量");
  return list;
}

Result<std::vector<FaceEmbedding>> LoadFaceEmbeddings(const std::string& projectDir) {
  auto project = projectPlace(projectDir);
  if (!project.ok()) return project.error();
  return LoadFaceEmbeddings(*project);
}

}  // namespace q
