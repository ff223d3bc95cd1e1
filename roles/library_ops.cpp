/*
 * Answers the page's requests on the role library as JSON text or as picture data URLs. Both list
 * requests share listAnswer, which opens the project's database, loads the clusters and attaches
 * each representative picture through readFaceDataURL. Edits check their JSON input in full before
 * opening the database, and moving faces rewrites the garbage clusters and the target role in one
 * transaction. Failures become a `success` false answer with a message, while the picture readers
 * give an empty text and the status check leaves its flags false.
 */
#include "roles/library_ops.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/sqlite.h"
#include "roles/cast_binding.h"
#include "roles/frame_files.h"
#include "roles/roles_db.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

const char* const kBadProjectDir = "非法的项目目录路径";

bool lowerEndsWithJpg(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of a
  // non-ASCII name can be where char is signed.
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".jpg";
}

// A folder that cannot be listed counts as 0, and an error part-way ends the loop with the count
// so far.
int countJpgs(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Follows links, so a link to a folder is passed over as well. When the look fails the answer
    // is false and the name alone decides.
    if (it->is_directory(sec)) continue;
    if (lowerEndsWithJpg(it->path().filename().string())) ++n;
  }
  return n;
}

std::string failMessage(const std::string& message) {
  return dumpJson(json{{"success", false}, {"message", message}});
}

// Fills RepresentativeImage in the caller's list as it goes. A role whose picture cannot be read
// is still listed, with whatever readFaceDataURL gave, an empty text.
json clustersWithPictures(const std::string& projectDir, std::vector<RoleCluster>& list) {
  json out = json::array();
  // A linked picture folder gives no pictures (a linked picture, none for that role: see readFaceDataURL).
  const auto faces = projectPlace(projectDir, "role_faces");
  for (auto& r : list) {
    if (faces.ok() && !r.Representative.empty()) r.RepresentativeImage = readFaceDataURL(*faces, r.Representative);
    out.push_back(roleClusterToJson(r));
  }
  return out;
}

// Serves both lists: `garbage` picks the key, the table and the error words. Migration and the
// pending cast binding concern roles only and are skipped for garbage. A failed binding is only
// logged, and the roles are listed all the same.
std::string listAnswer(const std::string& projectDir, bool garbage) {
  const char* key = garbage ? "clusters" : "roles";
  json out = {{"success", true}, {key, json::array()}};
  // A folder every other operation refuses is refused here too, in the same words.
  auto project = projectPlace(projectDir);
  if (!project.ok()) return failMessage(kBadProjectDir);
  // A damaged library has been set aside by now and answers as the new, empty one; one that cannot
  // be read is not reported as empty.
  auto unreadable = [&out](const std::string& message) {
    // The empty array under the list's key stays in the answer, so a reader finds the key on this
    // failure too.
    out["success"] = false;
    out["message"] = message;
    return dumpJson(out);
  };
  // A project folder not made yet holds no roles (and gets no library made by a read).
  if (!project->isFolder()) return dumpJson(out);
  if (!garbage)
    if (auto m = migrateRolesFromFiles(*project); !m.ok()) return unreadable("读取角色失败: " + m.error().message());
  auto db = openRolesDB(*project);
  if (!db.ok()) return unreadable("打开 roles.db 失败: " + db.error().message());
  // A name is shown with the binding it was given with.
  if (!garbage)
    if (Status b = finishPendingCastBinding(**db, *project); !b.ok())
      logRaw("[BindRoles] 写入 cast_bindings.json 失败: " + shownText(b.error().message()));
  std::vector<RoleCluster> list;
  Status s = garbage ? dbLoadGarbageClusters(**db, list) : dbLoadRoles(**db, list);
  if (!s.ok()) return unreadable((garbage ? "读取垃圾簇失败: " : "读取角色失败: ") + s.error().message());
  // The library this call found damaged and set aside: the answer says so and where it went.
  if (const auto keptAs = (*db)->takeKeptAs(); !keptAs.empty()) {
    out["keptAs"] = keptAs.string();
    out["message"] = setAsideMessage((*db)->path(), keptAs);
  }
  // This return comes after the `keptAs` fields are set, because a library that has just been
  // replaced is empty and its notice must still go out.
  if (list.empty()) return dumpJson(out);
  out[key] = clustersWithPictures(projectDir, list);
  return dumpJson(out);
}

// Text that is not a JSON array gives an empty list. One element that is not a string empties the
// whole result: ["a.jpg", 5] decodes to nothing, not to "a.jpg".
std::vector<std::string> decodeFaceList(const std::string& text) {
  std::vector<std::string> out;
  auto j = parseJson(text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An empty list is stored as "null", which decodeFaceList reads back as empty.
std::string faceListText(const std::vector<std::string>& faces) {
  return faces.empty() ? "null" : dumpJsonHtmlSafe(json(faces));
}

// One garbage cluster held in memory between the reading and the rewriting of its table.
struct GarbageRow {
  std::int64_t id = 0;
  std::vector<std::string> faces;
  std::string representative;
};

}  // namespace

std::string jpegDataURL(std::string_view bytes) { return "data:image/jpeg;base64," + base64Encode(bytes); }

std::string readFaceDataURL(const BeneathPath& dir, const std::string& name) {
  // The name must be bare before it is joined to the folder, so a name with a path in it cannot
  // lead out of `dir`.
  if (!isBareFileName(name) || !dir.isFolder()) return "";
  auto picture = dir.below(name);
  if (!picture.ok()) return "";
  auto bytes = readFile(*picture, kRolePictureMaxBytes);
  if (!bytes.ok()) return "";
  return jpegDataURL(*bytes);
}

// Reports no errors: a stage that cannot be checked simply stays not done, with a count of 0.
std::string CheckRoleFramesStatus(const std::string& projectDir) {
  json out = {{"framesDone", false}, {"facesDone", false}, {"rolesDone", false}, {"frameCount", 0}, {"faceCount", 0}};
  if (!projectPlace(projectDir).ok()) return dumpJson(out);
  // The output of a run that did not complete is not done, however many pictures it left; a
  // linked folder is not looked into.
  for (const auto& [folder, done, count] : {std::tuple{"role_frames", "framesDone", "frameCount"},
                                            std::tuple{"role_faces", "facesDone", "faceCount"}}) {
    const auto p = projectPlace(projectDir, folder);
    if (!p.ok() || !runFolderFinished(*p)) continue;
    // A run that completed but left no pictures is still not done.
    if (int n = countJpgs(p->path()); n > 0) {
      out[done] = true;
      out[count] = n;
    }
  }
  (void)migrateRolesFromFiles(projectDir);
  // The migration above is best effort: its result is dropped, and `rolesDone` then rests on what
  // the database holds.
  if (auto db = openRolesDB(projectDir); db.ok()) {
    auto has = dbHasRoles(**db);
    if (has.ok() && *has) out["rolesDone"] = true;
  }
  return dumpJson(out);
}

std::string GetRoles(const std::string& projectDir) { return listAnswer(projectDir, false); }

std::string GetGarbageClusters(const std::string& projectDir) { return listAnswer(projectDir, true); }

// Takes the chosen files out of the garbage clusters and appends them to the role. Names are
// trimmed and held in a set, so repeats in the request count once.
std::string MoveGarbageFacesToRole(const std::string& projectDir, std::int64_t roleId, const std::string& namesJson) {
  if (!projectPlace(projectDir).ok()) return failMessage(kBadProjectDir);
  std::string perr;
  auto decoded = parseJson(namesJson, &perr);
  if (!decoded || !decoded->is_array()) {
    // Valid JSON of the wrong kind leaves no parser message, so one is made here: an object gives
    // "cannot unmarshal object into []string".
    if (decoded) perr = std::string("cannot unmarshal ") + decoded->type_name() + " into []string";
    return failMessage("文件名列表 JSON 解析失败: " + perr);
  }
  std::set<std::string> chosen;
  for (const auto& e : *decoded) {
    // A null element is passed over, while any other element that is not a string refuses the
    // whole request.
    if (e.is_null()) continue;
    if (!e.is_string()) return failMessage(std::string("文件名列表 JSON 解析失败: cannot unmarshal ") + e.type_name() +
                                           " into string");
    std::string name = trimCopy(e.get<std::string>());
    if (!name.empty()) chosen.insert(std::move(name));
  }
  if (chosen.empty()) return failMessage("未选择任何文件");

  auto db = openRolesDB(projectDir);
  if (!db.ok()) return failMessage("打开 roles.db 失败: " + db.error().message());

  std::size_t movedCount = 0;
  std::int64_t newFaceCount = 0;
  // The garbage rows are rewritten before the target role is looked up, so both belong in one
  // transaction: an unknown role id must not leave faces taken out of garbage and added nowhere.
  Status s = (*db)->withTx([&](SqliteDb& c) -> Status {
    std::vector<GarbageRow> rows;
    {
      // All rows are read into memory and the statement ends with this block, so no SELECT is
      // still stepping through the table while its rows are updated.
      auto st = c.prepare("SELECT id, face_count, faces_json, representative FROM garbage_clusters ORDER BY id");
      if (!st.ok()) return Error::wrap("查询 garbage_clusters 失败: ", st.error());
      for (;;) {
        auto more = st->step();
        if (!more.ok()) return Error::wrap("扫描垃圾簇行失败: ", more.error());
        if (!*more) break;
        // Column 1, the stored face_count, is not used; the new count comes from the decoded list.
        rows.push_back({st->int64(0), decodeFaceList(st->text(2)), st->text(3)});
      }
    }
    // A chosen file leaves every cluster that lists it, but joins the role once.
    std::vector<std::string> moved;
    // The set tells whether a file was already moved, while the vector keeps the order in which
    // files were first met, which is the order they join the role in.
    std::set<std::string> movedSet;
    auto upd = c.prepare("UPDATE garbage_clusters SET face_count = ?, faces_json = ?, representative = ? WHERE id = ?");
    if (!upd.ok()) return Error::wrap("更新垃圾簇 0 失败: ", upd.error());
    // With a.jpg and c.jpg chosen, a cluster [a, b, c] represented by a becomes [b] represented by
    // b, and a second cluster [a, d] becomes [d]. `moved` is [a, c], so the move counts 2 files
    // although 3 entries were removed.
    for (const auto& row : rows) {
      std::vector<std::string> left;
      bool lost = false, repMoved = false;
      for (const auto& f : row.faces) {
        // Only bare names can be real crops; anything else stays where it is.
        if (chosen.count(f) != 0 && isBareFileName(f)) {
          if (movedSet.insert(f).second) moved.push_back(f);
          lost = true;
          if (f == row.representative) repMoved = true;
        } else {
          left.push_back(f);
        }
      }
      // Clusters that lost nothing are not written.
      if (!lost) continue;
      // The first remaining face takes over only when the representative itself moved. A cluster
      // left empty keeps its row and its old representative, with a count of 0.
      const std::string rep = repMoved && !left.empty() ? left.front() : row.representative;
      upd->bind(1, static_cast<std::int64_t>(left.size())).bind(2, faceListText(left)).bind(3, rep).bind(4, row.id);
      Status u = upd->run();
      // The statement is reused for the next cluster and must be reset before it is bound again.
      upd->reset();
      if (!u.ok())
        return Error("更新垃圾簇 " + std::to_string(row.id) + " 失败: " + u.error().message());
    }
    // Also reached when the chosen names are listed but none of them is bare, since those are left
    // in place above.
    if (moved.empty()) return Error("选中的文件在垃圾簇中未找到（可能已被移走）");

    std::vector<std::string> faces;
    std::string rep;
    {
      auto st = c.prepare("SELECT faces_json, representative FROM roles WHERE id = ?");
      if (!st.ok()) return Error("读取目标角色 " + std::to_string(roleId) + " 失败: " + st.error().message());
      st->bind(1, roleId);
      auto row = st->step();
      if (!row.ok()) return Error("读取目标角色 " + std::to_string(roleId) + " 失败: " + row.error().message());
      // No row means the role id does not exist; the error leaves the transaction before anything
      // is added.
      if (!*row) return Error("读取目标角色 " + std::to_string(roleId) + " 失败: sql: no rows in result set");
      faces = decodeFaceList(st->text(0));
      rep = st->text(1);
    }
    faces.insert(faces.end(), moved.begin(), moved.end());
    // A role keeps the representative it has; only a blank one is filled, with the first moved
    // file.
    if (rep.empty()) rep = moved.front();
    auto st = c.prepare("UPDATE roles SET face_count = ?, faces_json = ?, representative = ? WHERE id = ?");
    if (!st.ok()) return Error("更新角色 " + std::to_string(roleId) + " 失败: " + st.error().message());
    // The list holds at least the moved files, so the "null" form for empty lists is not needed
    // here.
    st->bind(1, static_cast<std::int64_t>(faces.size())).bind(2, dumpJsonHtmlSafe(json(faces))).bind(3, rep).bind(4, roleId);
    if (Status u = st->run(); !u.ok())
      return Error("更新角色 " + std::to_string(roleId) + " 失败: " + u.error().message());
    // Copied out as the last step; the answer below uses both numbers only when the transaction
    // succeeded.
    movedCount = moved.size();
    newFaceCount = static_cast<std::int64_t>(faces.size());
    return Status::OK();
  }, "提交事务失败: ");
  if (!s.ok()) return failMessage(s.error().message());
  return dumpJson(json{{"success", true},
                       {"movedCount", movedCount},
                       {"roleId", roleId},
                       {"newFaceCount", newFaceCount}});
}

std::string GetRoleFaceImage(const std::string& folder, const std::string& fileName) {
  // Pictures come only from a project's own folders, read through the folder opened there.
  auto place = projectPlace(folder);
  if (!place.ok()) return "";
  return readFaceDataURL(*place, fileName);
}

// The whole list is decoded before the database is opened, so one element that roleClusterFromJson
// refuses stops the save with nothing written.
std::string SaveRoles(const std::string& projectDir, const std::string& rolesJson) {
  if (!projectPlace(projectDir).ok()) return failMessage(kBadProjectDir);
  auto j = parseJson(rolesJson);
  std::vector<RoleCluster> roles;
  // JSON null is accepted and means no roles, the same as an empty array; either hands an empty
  // list to dbSaveRoles.
  bool ok = j && (j->is_array() || j->is_null());
  if (ok && j->is_array()) {
    for (const auto& e : *j) {
      RoleCluster r;
      if (!roleClusterFromJson(e, r)) {
        ok = false;
        break;
      }
      roles.push_back(std::move(r));
    }
  }
  if (!ok) return failMessage("JSON 格式错误");
  auto db = openRolesDB(projectDir);
  if (!db.ok()) return failMessage("打开 roles.db 失败: " + db.error().message());
  if (Status s = dbSaveRoles(**db, roles); !s.ok()) return failMessage(s.error().message());
  return dumpJson(json{{"success", true}});
}

}  // namespace q
