/*
 * Adds, lists, renames and deletes the picture references of one user, keeping metadata and a
 * thumbnail in the row while the picture stays where it is. An add resolves and opens the file
 * once, looks for an existing row, measures the picture from that same descriptor and then inserts
 * inside a transaction. Measuring reads the header first and decodes the whole picture only within
 * the size limits; scaleDownImage shrinks the result for the thumbnail. Listing, renaming and
 * deleting pass the table's names and SQL to the shared material functions.
 */
#include "library/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "core/fd.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/image_header.h"
#include "core/time_text.h"
#include "library/materials_db.h"
#include "library/settings.h"

namespace q {

namespace {

const char* kImageDb = "image_materials.db";
const char* kImageTable = "image_materials";
const char* kCreateImages =
    "CREATE TABLE IF NOT EXISTS image_materials ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL, "
    "file_size INTEGER NOT NULL DEFAULT 0, width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0, "
    "format TEXT NOT NULL DEFAULT '', thumbnail TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '', "
    "updated_at TEXT NOT NULL DEFAULT '')";

// Used for both a new row and listed rows, so the two answers have the same keys in the same
// order.
ordered_json imageRecord(std::int64_t id, const std::string& name, const std::string& path, std::int64_t size,
                         const ImageMeta& m, const std::string& created, const std::string& updated) {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["file_path"] = path;
  j["file_size"] = size;
  j["width"] = m.width;
  j["height"] = m.height;
  j["format"] = m.format;
  j["thumbnail"] = m.thumbnail;
  j["created_at"] = created;
  j["updated_at"] = updated;
  return j;
}

}  // namespace

Image scaleDownImage(const Image& img, int L) {
  const int W = img.width, H = img.height;
  if (W <= L && H <= L) return img;
  // The longer side is brought to L: 1280x640 with L = 320 gives s = 0.25 and 320x160.
  const double s = W < H ? static_cast<double>(L) / H : static_cast<double>(L) / W;
  // A very thin picture would otherwise lose a side: 4000x2 scaled by 0.08 has height 0.16, which
  // is cut to 0 and raised to 1.
  const int nw = std::max(1, static_cast<int>(W * s));
  const int nh = std::max(1, static_cast<int>(H * s));
  Image out = Image::makeRGBA(nw, nh);
  for (int y = 0; y < nh; ++y) {
    // Multiplied in 64 bits so that large pictures cannot overflow. Dividing last keeps the index
    // inside the source: row 159 of 160 from 640 rows reads row 636.
    const int sy = static_cast<int>(static_cast<std::int64_t>(y) * H / nh);
    for (int x = 0; x < nw; ++x) {
      const int sx = static_cast<int>(static_cast<std::int64_t>(x) * W / nw);
      std::uint32_t c[4];
      img.rgba16(sx, sy, c);
      std::uint8_t* p = out.rgbaAt(x, y);
      // Keeps the high byte of a 16-bit channel: 0xFFFF becomes 0xFF.
      for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(c[k] >> 8);
    }
  }
  return out;
}

ImageMeta readImageMetaAndThumbnail(const OpenedFile& f) {
  ImageMeta m;
  const struct stat& st = f.st;
  // Only a regular file is read (a FIFO would block, a device never end).
  if (!f.fd || !S_ISREG(st.st_mode)) return m;
  auto header = readImageHeader(f.fd.get());
  if (!header) return m;  // no JPEG, PNG or GIF signature: nothing is read whole
  // The pixel count is tested from the header before anything is decoded, because a small
  // compressed file can unfold into a huge picture. The cast makes the product 64-bit.
  const bool tooLarge = static_cast<std::int64_t>(header->width) * header->height > kMaxImagePixels ||
                        st.st_size > kMaxImageFileBytes;
  if (!tooLarge) {
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // pread names its own offset, so the position left by the header read does not matter. Short
    // reads go on and EINTR is retried.
    while (got < bytes.size()) {
      ssize_t n = ::pread(f.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The file may have shrunk since its size was taken, so just the bytes really read go to the
    // decoder.
    bytes.resize(got);
    auto img = decodeImage(bytes);
    if (img.ok() && !img->empty()) {
      m.width = img->width;
      m.height = img->height;
      m.format = header->format;
      auto jpeg = encodeJpeg(scaleDownImage(*img, 320), 85);
      // A failed encoding costs only the thumbnail; the size and format are still returned.
      if (jpeg.ok()) m.thumbnail = "data:image/jpeg;base64," + base64Encode(*jpeg);
      return m;
    }
  }
  // Reached when the picture is over a limit or cannot be decoded: the header's dimensions are
  // kept, while format and thumbnail stay empty.
  m.width = header->width;
  m.height = header->height;
  return m;
}

std::string AddImageMaterial(const std::string& userId, const std::string& userPath, const std::string& name) {
  auto fail = [](const std::string& e) { return materialResult(false, e, nullptr); };
  // Resolved once: the row keeps the one form of the path, and what is measured is what was opened.
  auto resolved = resolveMaterialFile(userPath);
  if (!resolved.ok()) return fail(resolved.error().message());
  const std::string& filePath = resolved->path;
  const struct stat& st = resolved->file.st;
  auto db = openMaterialsDb(userId, kImageDb, kCreateImages);
  if (!db.ok()) return fail("打开数据库失败: " + db.error().message());
  // This wide look-up also compares device and inode, so it finds the same file stored under
  // another path. It runs before the write lock because it may stat every stored path.
  auto taken = materialTaken(*db, kImageTable, *resolved, true);
  if (!taken.ok()) return fail("写入数据库失败: " + dbFailure(*db, taken.error()));
  if (*taken) return fail("该图片文件已添加到素材库");
  // Decoding can be slow, so it is done before BEGIN IMMEDIATE and other writers are not kept
  // waiting.
  const ImageMeta m = readImageMetaAndThumbnail(resolved->file);
  const std::string finalName = name.empty() ? defaultMaterialName(filePath) : name;
  const std::string now = localTimeText();
  // The look-up is made again with the insert under one write lock: two adds of one path at
  // once leave one row.
  if (auto b = db->exec("BEGIN IMMEDIATE"); !b.ok()) return fail("写入数据库失败: " + dbFailure(*db, b.error()));
  // The message is built before this is called, so the database's error details are read before
  // ROLLBACK can replace them.
  auto rollback = [&](const std::string& e) {
    (void)db->exec("ROLLBACK");
    return fail(e);
  };
  taken = materialTaken(*db, kImageTable, *resolved, false);
  if (!taken.ok()) return rollback("写入数据库失败: " + dbFailure(*db, taken.error()));
  if (*taken) return rollback("该图片文件已添加到素材库");
  auto ins = db->prepare(
      "INSERT INTO image_materials (name, file_path, file_size, width, height, format, thumbnail, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins.ok()) return rollback("写入数据库失败: " + dbFailure(*db, ins.error()));
  ins->bind(1, finalName).bind(2, filePath).bind(3, static_cast<std::int64_t>(st.st_size))
      .bind(4, static_cast<std::int64_t>(m.width)).bind(5, static_cast<std::int64_t>(m.height))
      .bind(6, m.format).bind(7, m.thumbnail).bind(8, now).bind(9, now);
  if (auto r = ins->run(); !r.ok()) return rollback("写入数据库失败: " + dbFailure(*db, r.error()));
  // The id belongs to this connection's latest insert, so it must be read before any other insert
  // on it.
  const std::int64_t id = sqlite3_last_insert_rowid(db->raw());
  if (auto c = db->exec("COMMIT"); !c.ok()) return rollback("写入数据库失败: " + dbFailure(*db, c.error()));
  return materialResult(true, "", imageRecord(id, finalName, filePath, st.st_size, m, now, now));
}

std::string GetImageMaterials(const std::string& userId) {
  return listMaterials(userId, kImageDb, kCreateImages,
                       "SELECT id, name, file_path, file_size, width, height, format, thumbnail, created_at, "
                       "updated_at FROM image_materials ORDER BY created_at DESC",
                       [](SqliteStmt& s) -> std::optional<ordered_json> {
                         // The column numbers follow the order of the SELECT above, counted from
                         // 0; change both together.
                         ImageMeta m;
                         m.width = static_cast<int>(s.int64(4));
                         m.height = static_cast<int>(s.int64(5));
                         m.format = s.text(6);
                         m.thumbnail = s.text(7);
                         return imageRecord(s.int64(0), s.text(1), s.text(2), s.int64(3), m, s.text(8), s.text(9));
                       });
}

std::string UpdateImageMaterial(const std::string& userId, std::int64_t id, const std::string& name) {
  return renameMaterial(userId, kImageDb, kCreateImages, kImageTable, id, name);
}

std::string DeleteImageMaterial(const std::string& userId, std::int64_t id) {
  return deleteMaterial(userId, kImageDb, kCreateImages, kImageTable, id);
}

}  // namespace q
