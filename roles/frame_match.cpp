/*
 * Grabs one video still as a data URL and, separately, finds the roles a picture resembles most.
 * Matching loads the project's roles and stored face vectors, embeds the query picture, and
 * reduces the vectors to one best face per role through the file-to-role map. The overall best and
 * up to five candidates are then taken from that list. Failures of a match come back as JSON with
 * `success` false and a text in `error`.
 */
#include "roles/frame_match.h"

#include <algorithm>
#include <cmath>

#include "core/base64.h"
#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/stills.h"
#include "roles/embeddings.h"
#include "roles/roles_db.h"
#include "shell/projects.h"

namespace q {

std::chrono::milliseconds kExtractFrameTimeout{30000};

Result<std::string> ExtractVideoFrame(const std::string& videoPath, const std::string& timeText) {
  const std::string video = trimCopy(videoPath), time = trimCopy(timeText);
  if (video.empty()) return Error("视频路径为空");
  if (time.empty()) return Error("截帧时间为空");
  if (!ffmpegInputPath(video)) return Error("视频文件不存在或不是普通文件: " + video);
  // A negative time is raised to 0, the start of the film.
  const double sec = std::max(0.0, parseTimestampSeconds(time));
  StillOptions still;
  still.limit = kExtractFrameTimeout;
  auto png = grabStill(video, sec, still);
  if (!png.ok()) {
    logRaw("[ExtractVideoFrame] ffmpeg 失败: " + png.error().message());
    // This error goes back unwrapped, so callers see its own message without the prefix the other
    // failures get.
    if (isNoPicture(png.error())) return png.error();
    return Error::wrap("截取画面失败: ", png.error());
  }
  return "data:image/png;base64," + base64Encode(*png);
}

std::map<std::string, std::int64_t> faceFileRoles(const std::vector<RoleCluster>& roles) {
  std::map<std::string, std::int64_t> out;
  for (const auto& r : roles)
    if (r.Faces)
      for (const auto& f : *r.Faces) out[f] = r.ID;
  return out;
}

std::vector<roleMatch> bestFacePerRole(const std::vector<FaceEmbedding>& stored,
                                       const std::map<std::string, std::int64_t>& fileRoles,
                                       const std::vector<RoleCluster>& roles, const std::vector<float>& query) {
  std::map<std::int64_t, std::string> names;
  for (const auto& r : roles) names[r.ID] = r.Name;
  std::vector<roleMatch> out;
  // Maps a role id to its index in `out`. A later, better face of the same role updates that entry
  // in place, which keeps the roles in the order they were first met.
  std::map<std::int64_t, std::size_t> at;
  for (const auto& e : stored) {
    auto it = fileRoles.find(e.FileName);
    if (it == fileRoles.end()) continue;
    // faceDot is given one length for both vectors, so the sizes must agree before it is called.
    if (!comparableVector(e.Embedding) || e.Embedding.size() != query.size()) continue;
    const float sim = faceDot(query.data(), e.Embedding.data(), query.size());
    auto slot = at.find(it->second);
    // Faces of one role scoring 0.41, 0.52 and 0.52 create the entry with the first, replace it
    // with the second and leave it at the third, since only a strictly higher score replaces.
    if (slot == at.end()) {
      at[it->second] = out.size();
      out.push_back({it->second, names[it->second], sim, e.FileName});
    } else if (sim > out[slot->second].similarity) {
      out[slot->second].similarity = sim;
      out[slot->second].bestMatchFile = e.FileName;
    }
  }
  return out;
}

std::optional<roleMatch> bestMatch(const std::vector<roleMatch>& matches) {
  std::optional<roleMatch> best;
  for (const auto& m : matches)
    if (!best || m.similarity > best->similarity) best = m;
  return best;
}

// The stages run from cheap to costly: the folder, the roles and the stored vectors are checked
// before the query picture goes through inference, so a project without a library is refused
// without that work.
std::string MatchImageToRole(const std::string& projectDir, const std::string& picturePath,
                             const std::string& /*projectCode*/) {
  // `success` stays false until every field is filled in at the end; `fail` only adds the reason
  // to this same object.
  json out = {{"success", false}, {"error", ""}};
  auto fail = [&out](const std::string& m) {
    out["error"] = m;
    return dumpJson(out);
  };
  if (!projectPlace(projectDir).ok()) return fail("非法的项目目录路径");
  if (auto m = migrateRolesFromFiles(projectDir); !m.ok()) return fail("读取角色失败: " + m.error().message());
  auto db = openRolesDB(projectDir);
  if (!db.ok()) return fail("打开 roles.db 失败: " + db.error().message());
  std::vector<RoleCluster> roles;
  // A failed load and an empty role list get the same answer.
  if (!dbLoadRoles(**db, roles).ok() || roles.empty()) return fail("未找到角色数据，请先完成人物聚簇");
  auto stored = LoadFaceEmbeddings(projectDir);
  if (!stored.ok()) return fail("未找到向量库 face_embeddings.bin，请先完成人物聚簇 (" + stored.error().message() + ")");
  auto query = runArcFaceOnSingleImage(picturePath, "match");
  if (!query.ok()) return fail("查询图片 ArcFace 推理失败: " + query.error().message());

  auto matches = bestFacePerRole(*stored, faceFileRoles(roles), roles, *query);
  auto best = bestMatch(matches);
  // Empty when no stored vector both belongs to a listed role and has the query's length.
  if (!best) return fail("向量库与 roles.json 无交集（可能数据不一致，请重跑聚类）");
  // The stable sort keeps equal scores in first-met order, the same tie rule as bestMatch, so the
  // first candidate is the role reported as best.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const roleMatch& a, const roleMatch& b) { return a.similarity > b.similarity; });
  if (matches.size() > 5) matches.resize(5);
  json cands = json::array();
  for (const auto& m : matches)
    cands.push_back({{"roleID", m.roleID}, {"roleName", m.roleName}, {"similarity", shortFloat(m.similarity)},
                     {"bestMatchFile", m.bestMatchFile}});
  out["roleID"] = best->roleID;
  out["roleName"] = best->roleName;
  out["similarity"] = shortFloat(best->similarity);
  out["bestMatchFile"] = best->bestMatchFile;
  out["candidates"] = std::move(cands);
  out["thresholdNote"] = "singletonMergeThreshold=0.30 是兜底，匹配结果 < 0.30 建议视为新人脸";
  out["success"] = true;
  return dumpJson(out);
}

}  // namespace q
