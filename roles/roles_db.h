// The per-project role library "roles.db": roles, garbage clusters and face vectors, the cache of
// open handles (one per project-folder text), the one-time import of the older "roles.json" and
// "face_embeddings.bin", and the vector store entry points SaveFaceEmbeddings/LoadFaceEmbeddings.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "roles/embedding_bytes.h"
#include "core/sqlite.h"
#include "roles/types.h"

namespace q {

// One cached handle: a single connection that callers take in turn. The project reset closes it;
// holders of the pointer then get "sql: database is closed" instead of a freed connection.
// A damaged file is set aside and a new library begins (openStoreDatabase): at the open, or when a
// statement later finds the damage, in which case the call runs once more on the new library.
class RolesDB {
 public:
  explicit RolesDB(std::string dbPath) : path_(std::move(dbPath)) {}
  RolesDB(const RolesDB&) = delete;
  RolesDB& operator=(const RolesDB&) = delete;

  // Runs `fn` on the connection, waiting while another caller holds it. Keep row iteration and
  // transactions inside one call.
  Status withConn(const std::function<Status(SqliteDb&)>& fn);
  // `fn` inside one write transaction, committed when it succeeds and rolled back otherwise.
  // Failures: "开启事务失败: " + cause, fn's own error, or the commit's (after `commitPrefix`).
  Status withTx(const std::function<Status(SqliteDb&)>& fn, const std::string& commitPrefix = "");
  // Waits for the current user, then closes the connection for good.
  void close();
  bool closed() const;
  const std::string& path() const { return path_; }

 private:
  Status openLocked(bool& newLibrary);
  bool sameFileLocked() const;

  mutable std::mutex mu_;
  SqliteDb db_;
  bool closed_ = false;
  // A statement said the file is damaged: the next open reads all of it before trusting it.
  bool suspect_ = false;
  // Noted by withTx before its rollback, which clears the connection's last error.
  bool damageSeen_ = false;
  // The file the connection has open, so that one set aside or removed elsewhere is left for the
  // file now at the path.
  std::optional<std::pair<dev_t, ino_t>> fileId_;
  const std::string path_;
};
using RolesDBPtr = std::shared_ptr<RolesDB>;

Result<RolesDBPtr> openRolesDB(const std::string& projectDir);
// The project reset: closes every cached handle whose file is this folder's "roles.db" (under any
// spelling of the folder) and drops it from the cache. Answers how many were closed.
int closeRolesDBHandles(const std::string& projectDir);

Status dbSaveRoles(RolesDB& db, const std::vector<RoleCluster>& roles);
// `out` gets the rows read so far also when an error ends the load.
Status dbLoadRoles(RolesDB& db, std::vector<RoleCluster>& out);
Status dbUpdateRoleName(RolesDB& db, std::int64_t id, const std::string& name);
Result<bool> dbHasRoles(RolesDB& db);
Status dbSaveGarbageClusters(RolesDB& db, const std::vector<RoleCluster>& clusters);
Status dbLoadGarbageClusters(RolesDB& db, std::vector<RoleCluster>& out);
Status dbSaveEmbeddings(RolesDB& db, const std::vector<FaceEmbedding>& list);
Result<std::vector<FaceEmbedding>> dbLoadEmbeddings(RolesDB& db);
Result<bool> dbHasEmbeddings(RolesDB& db);

bool migrateRolesFromFiles(const std::string& projectDir);
Result<std::vector<FaceEmbedding>> loadFaceEmbeddingsFromFile(const std::string& projectDir);

Status SaveFaceEmbeddings(const std::string& projectDir, const std::vector<FaceEmbedding>& list);
Result<std::vector<FaceEmbedding>> LoadFaceEmbeddings(const std::string& projectDir);

}  // namespace q
