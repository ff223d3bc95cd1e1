/*
 * Keeps one user's video files as rows of an SQLite table and answers each request with a JSON
 * text. Adding a film resolves its path, looks for a duplicate, probes the file and grabs a still,
 * and only then opens a transaction for a second look and the insert. Listing turns rows back into
 * the same JSON form. Listing, renaming and deleting go through the shared material helpers, which
 * are handed this library's database name and create statement.
 */
#include "library/videos.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/time_text.h"
#include "library/materials_db.h"
#include "library/settings.h"
#include "media/metadata.h"
#include "roles/frame_match.h"

namespace q {

namespace {

const char* kVideoDb = "video_materials.db";
const char* kVideoTable = "video_materials";
// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach databases
// made earlier. The table has no UNIQUE rule on file_path; AddVideoMaterial keeps duplicates out
// by its own checks.
const char* kCreateVideos =
    "CREATE TABLE IF NOT EXISTS video_materials ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL, "
    "file_size INTEGER NOT NULL DEFAULT 0, duration REAL NOT NULL DEFAULT 0, width INTEGER NOT NULL DEFAULT 0, "
    "height INTEGER NOT NULL DEFAULT 0, fps REAL NOT NULL DEFAULT 0, codec TEXT NOT NULL DEFAULT '', "
    "thumbnail TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT '')";

// The zero and empty defaults matter: they are what is stored for a film whose probe fails.
struct VideoRow {
  std::int64_t id = 0;
  std::string name, path;
  std::int64_t size = 0;
  double duration = 0;
  int width = 0, height = 0;
  double fps = 0;
  std::string codec, thumbnail, created, updated;

  // Used for a fresh addition and for listed rows alike, so both have the same keys in the same
  // order.
  ordered_json toJson() const {
    ordered_json j;
    j["id"] = id;
    j["name"] = name;
    j["file_path"] = path;
    j["file_size"] = size;
    j["duration"] = duration;
    j["width"] = width;
    j["height"] = height;
    j["fps"] = fps;
    j["codec"] = codec;
    j["thumbnail"] = thumbnail;
    j["created_at"] = created;
    j["updated_at"] = updated;
    return j;
  }
};

}  // namespace

// The reference is to one process-wide object, so assigning through it changes the grab for later
// additions too.
VideoFrameGrab& videoFrameGrab() {
  static VideoFrameGrab grab = [](const std::string& path, const std::string& time) {
    // A film without a still at that moment is added without a thumbnail.
    auto still = ExtractVideoFrame(path, time);
    return still.ok() ? *still : std::string();
  };
  return grab;
}

std::string videoStillTime(double d) {
  // A film of 1.2 seconds gives "0.600", since the one-second mark lies close to its end. A
  // duration of 0, as after a failed probe, takes the fixed mark.
  if (d > 0 && d < 2) return formatFixed(d / 2, 3);
  return "00:00:01.000";
}

std::string AddVideoMaterial(const std::string& userId, const std::string& userPath, const std::string& name) {
  auto fail = [](const std::string& e) { return materialResult(false, e, nullptr); };
  // Resolved once: only a regular file is taken (a FIFO or device would hang a probe or never
  // end), and the row keeps the one form of its path, which the probe and the still are given.
  auto resolved = resolveMaterialFile(userPath);
  if (!resolved.ok()) return fail(resolved.error().message());
  const std::string& filePath = resolved->path;
  auto db = openMaterialsDb(userId, kVideoDb, kCreateVideos);
  if (!db.ok()) return fail("打开数据库失败: " + db.error().message());
  // Looked up before the probe and the still, so a film already in the library costs neither.
  auto taken = materialTaken(*db, kVideoTable, *resolved, true);
  if (!taken.ok()) return fail("写入数据库失败: " + dbFailure(*db, taken.error()));
  if (*taken) return fail("该视频文件已添加到素材库");

  VideoRow row;
  row.path = filePath;
  row.size = resolved->file.st.st_size;
  // A failed probe does not refuse the film; the row keeps its zero values and empty codec.
  if (auto meta = GetVideoMetadata(filePath); meta.ok()) {
    row.duration = meta->RawSecs;
    row.width = meta->RawWidth;
    row.height = meta->RawHeight;
    row.fps = meta->RawFPS;
    row.codec = meta->Codec;
  }
  // Has to follow the probe, because the moment of the still depends on the duration.
  row.thumbnail = videoFrameGrab()(filePath, videoStillTime(row.duration));
  row.name = name.empty() ? defaultMaterialName(filePath) : name;
  row.created = row.updated = localTimeText();

  // IMMEDIATE takes the write lock at once, so no other connection can insert between the second
  // check and this insert. The slow probe and still are already done and do not hold the lock.
  if (auto b = db->exec("BEGIN IMMEDIATE"); !b.ok()) return fail("写入数据库失败: " + dbFailure(*db, b.error()));
  // Failures after BEGIN leave through here. The message is an argument, so dbFailure has run
  // before ROLLBACK touches the connection.
  auto rollback = [&](const std::string& e) {
    (void)db->exec("ROLLBACK");
    return fail(e);
  };
  // Another call may have stored the same film while this one was probing.
  taken = materialTaken(*db, kVideoTable, *resolved, false);
  if (!taken.ok()) return rollback("写入数据库失败: " + dbFailure(*db, taken.error()));
  if (*taken) return rollback("该视频文件已添加到素材库");
  auto ins = db->prepare(
      "INSERT INTO video_materials (name, file_path, file_size, duration, width, height, fps, codec, thumbnail, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins.ok()) return rollback("写入数据库失败: " + dbFailure(*db, ins.error()));
  ins->bind(1, row.name).bind(2, row.path).bind(3, row.size).bind(4, row.duration)
      .bind(5, static_cast<std::int64_t>(row.width)).bind(6, static_cast<std::int64_t>(row.height))
      .bind(7, row.fps).bind(8, row.codec).bind(9, row.thumbnail).bind(10, row.created).bind(11, row.updated);
  if (auto r = ins->run(); !r.ok()) return rollback("写入数据库失败: " + dbFailure(*db, r.error()));
  // SQLite keeps this id per connection, so inserts made through other connections do not change
  // it.
  row.id = sqlite3_last_insert_rowid(db->raw());
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open, hence
  // the rollback.
  if (auto c = db->exec("COMMIT"); !c.ok()) return rollback("写入数据库失败: " + dbFailure(*db, c.error()));
  return materialResult(true, "", row.toJson());
}

std::string GetVideoMaterials(const std::string& userId) {
  return listMaterials(userId, kVideoDb, kCreateVideos,
                       "SELECT id, name, file_path, file_size, duration, width, height, fps, codec, thumbnail, "
                       "created_at, updated_at FROM video_materials ORDER BY created_at DESC",
                       [](SqliteStmt& s) -> std::optional<ordered_json> {
                         // Columns are read by position, counted from 0 in the order of the SELECT
                         // above; change both together.
                         VideoRow r;
                         r.id = s.int64(0);
                         r.name = s.text(1);
                         r.path = s.text(2);
                         r.size = s.int64(3);
                         r.duration = s.real(4);
                         r.width = static_cast<int>(s.int64(5));
                         r.height = static_cast<int>(s.int64(6));
                         r.fps = s.real(7);
                         r.codec = s.text(8);
                         r.thumbnail = s.text(9);
                         r.created = s.text(10);
                         r.updated = s.text(11);
                         return r.toJson();
                       });
}

std::string UpdateVideoMaterial(const std::string& userId, std::int64_t id, const std::string& name) {
  return renameMaterial(userId, kVideoDb, kCreateVideos, kVideoTable, id, name);
}

std::string DeleteVideoMaterial(const std::string& userId, std::int64_t id) {
  return deleteMaterial(userId, kVideoDb, kCreateVideos, kVideoTable, id);
}

}  // namespace q
