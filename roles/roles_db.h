// The per-project role library "roles.db": roles, garbage clusters and face vectors, the cache of
// open handles (one per project folder, known by its device and inode), the one-time import of the
// older "roles.json" and "face_embeddings.bin", and the vector store entry points
// SaveFaceEmbeddings/LoadFaceEmbeddings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/error.h"
#include "core/file_recovery.h"
#include "core/sqlite.h"
#include "roles/embedding_bytes.h"
#include "roles/types.h"

namespace q {

// The older files of a library, read once for the import: roles.json is a JSON store of the usual
// bound; face_embeddings.bin holds 2 KB and a name per face, so a large film's faces (about a
// million) fit under its bound.
inline constexpr std::size_t kRolesJsonMaxBytes = kStoreMaxBytes;
inline constexpr std::size_t kFaceEmbeddingsMaxBytes = std::size_t{2} << 30;
// roles.db's owner mark (PRAGMA application_id): "QROL".
inline constexpr std::int32_t kRolesDbApplicationId = 0x51524F4C;
// The projects whose libraries stay open at once; one past them closes when nobody uses it.
inline constexpr std::size_t kOpenLibraries = 16;

// One cached handle: a single connection that callers take in turn. The project reset closes it;
// holders of the pointer then get "sql: database is closed" instead of a freed connection.
// A damaged file is set aside and a new library begins (openStoreDatabase): at the open, or when a
// statement later finds the damage, in which case the call runs once more on the new library.
class RolesDB {
 public:
  // `project`: the project folder, opened (isFolder()); the library is its "roles.db", opened
  // through that folder every time, so a linked projects/ works and a link or a second name at
  // "roles.db" is refused, naming it.
  explicit RolesDB(BeneathPath project);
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
  // Where a damaged library went when this handle found it so and began a new one (once: the
  // call that takes it tells the page); empty otherwise.
  std::filesystem::path takeKeptAs();
  // roles.db as its user knows it.
  const std::string& path() const { return shown_; }
  const BeneathPath& project() const { return project_; }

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
  std::filesystem::path keptAs_;
  const BeneathPath project_;
  const std::string shown_;
};
using RolesDBPtr = std::shared_ptr<RolesDB>;

// The handle of the opened project folder `project`, one per folder whatever its spelling. The
// cache keeps the kOpenLibraries used last; a handle dropped from it closes with its last user.
Result<RolesDBPtr> openRolesDB(const BeneathPath& project);
// The same for the folder the page handed over (projectPlace: refused as it refuses).
Result<RolesDBPtr> openRolesDB(const std::string& projectDir);
// The project reset, and a project folder about to be removed or renamed: closes the cached handle
// of this folder's "roles.db" (opened under any spelling of the folder) and drops it from the
// cache. Answers how many were closed.
int closeRolesDBHandles(const BeneathPath& project);
int closeRolesDBHandles(const std::string& projectDir);

Status dbSaveRoles(RolesDB& db, const std::vector<RoleCluster>& roles);
// `out` gets the rows read so far also when an error ends the load.
Status dbLoadRoles(RolesDB& db, std::vector<RoleCluster>& out);
Status dbUpdateRoleName(RolesDB& db, std::int64_t id, const std::string& name);
Result<bool> dbHasRoles(RolesDB& db);
Status dbSaveGarbageClusters(RolesDB& db, const std::vector<RoleCluster>& clusters);
Status dbLoadGarbageClusters(RolesDB& db, std::vector<RoleCluster>& out);
Status dbSaveEmbeddings(RolesDB& db, const std::vector<FaceEmbedding>& list);
// What one grouping saves: its roles, garbage clusters and vectors, in one transaction, so a kill
// leaves the old library or the new one.
Status dbSaveGrouping(RolesDB& db, const std::vector<RoleCluster>& roles, const std::vector<RoleCluster>& garbage,
                      const std::vector<FaceEmbedding>& vectors);
// A rename that another file must follow (the cast binding): the name and the note of what is
// still to be written land in one transaction; the writer clears the note once it is written, and
// a later reader finishes what a kill left (dbPendingNote) before it reads.
Status dbRenameWithNote(RolesDB& db, std::int64_t id, const std::string& name, const std::string& key,
                        const std::string& note);
Result<std::optional<std::string>> dbPendingNote(RolesDB& db, const std::string& key);
Status dbClearNote(RolesDB& db, const std::string& key);
Result<std::vector<FaceEmbedding>> dbLoadEmbeddings(RolesDB& db);
Result<bool> dbHasEmbeddings(RolesDB& db);

// The one-time import of roles.json and face_embeddings.bin into an empty library. True when
// something was imported; false when there was nothing to import (or what is there does not
// decode). A file there that cannot be read (a FIFO, a device, a folder, over its bound) is an
// error naming it, and nothing is imported.
Result<bool> migrateRolesFromFiles(const BeneathPath& project);
Result<bool> migrateRolesFromFiles(const std::string& projectDir);
Result<std::vector<FaceEmbedding>> loadFaceEmbeddingsFromFile(const BeneathPath& project);
Result<std::vector<FaceEmbedding>> loadFaceEmbeddingsFromFile(const std::string& projectDir);

Status SaveFaceEmbeddings(const BeneathPath& project, const std::vector<FaceEmbedding>& list);
Status SaveFaceEmbeddings(const std::string& projectDir, const std::vector<FaceEmbedding>& list);
Result<std::vector<FaceEmbedding>> LoadFaceEmbeddings(const BeneathPath& project);
Result<std::vector<FaceEmbedding>> LoadFaceEmbeddings(const std::string& projectDir);

}  // namespace q
