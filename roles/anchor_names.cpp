/*
 * Names clustered roles by showing their faces to a vision service batch by batch and writing
 * accepted answers to the project's roles database. AnchorRoleNames drives the run: it loads and
 * sorts the roles, builds the cast picture once, then for each batch renders a video, uploads it,
 * sends it with a text context and works through the returned names. Batches run one after another
 * because each context lists the names accepted so far. An English answer is replaced by a Chinese
 * name from the evidence or by a translation before it is stored. The outcome goes back as JSON
 * text, with batch failures reported beside whatever succeeded.
 */
#include "roles/anchor_names.h"

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "core/numbers.h"
#include "roles/anchor_media.h"
#include "roles/backend_post.h"
#include "roles/role_names.h"
#include "roles/roles_db.h"
#include "roles/work_dir.h"
#include "shell/app.h"
#include "shell/projects.h"
#include "shell/text.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// Roles per video and per request; 31 roles make batches of 15, 15 and 1.
constexpr std::size_t kBatchSize = 15;

void logAnchor(const std::string& text) { logRaw("[AnchorRoleNames] " + text); }

}  // namespace

AnchorLimits& anchorLimits() {
  static AnchorLimits limits;
  return limits;
}

// Ranks by face count from 1, largest first, sorting pointers so that no role is copied. Ties keep
// their input order: counts 5, 9, 5 give ranks 2, 1, 3.
std::map<std::int64_t, int> roleRanks(const std::vector<RoleCluster>& roles) {
  std::vector<const RoleCluster*> sorted;
  for (const auto& r : roles) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RoleCluster* a, const RoleCluster* b) { return a->FaceCount > b->FaceCount; });
  std::map<std::int64_t, int> out;
  for (std::size_t i = 0; i < sorted.size(); ++i) out[sorted[i]->ID] = static_cast<int>(i + 1);
  return out;
}

// Writes up to three sections: cast candidates, names already given, and this batch. The first two
// are left out when empty. Each role is introduced by its roleKey, the same text drawn on its
// clips, which is what ties a line here to a face in the video.
std::string buildAnchorRolesContext(const std::vector<RoleCluster>& batch, const std::map<std::int64_t, int>& rankById,
                                    int totalRoles, const std::map<std::string, roleRecognitionEvidence>& evidence,
                                    const std::string& castCaptions, const std::vector<std::string>& anchoredLines) {
  std::string out;
  if (!castCaptions.empty())
    out += "【演员表候选】（对应第2张图片的头像网格，从左到右按编号一一对应，用于身份比对）\n" + castCaptions + "\n\n";
  if (!anchoredLines.empty()) {
    out += "【已锚定角色】（其他批次已确认的角色ID与中文名，禁止把相同演员/角色名再分配给本批角色）\n";
    for (std::size_t i = 0; i < anchoredLines.size(); ++i) out += (i ? "\n" : "") + anchoredLines[i];
    out += "\n\n";
  }
  out += "【本批待锚定角色】\n";
  for (const auto& r : batch) {
    const std::string key = roleKey(r);
    auto rank = rankById.find(r.ID);
    // A role missing from the rank map is shown with rank 0, which no ranked role has.
    out += "角色" + key + "（人脸" + std::to_string(r.FaceCount) + "张，戏份排位第" +
           std::to_string(rank == rankById.end() ? 0 : rank->second) + "/" + std::to_string(totalRoles) + "）\n";
    auto ev = evidence.find(key);
    // Without evidence a role keeps just its headline with face count and rank.
    if (ev == evidence.end()) continue;
    std::string names;
    for (const auto& [name, count] : ev->second.suspectedNames) {
      const std::string t = trimSpace(name);
      // Blank names are dropped before joining, so no stray separator appears; two names A and B
      // come out as "A(4次), B(1次)".
      if (t.empty()) continue;
      names += (names.empty() ? "" : ", ") + t + "(" + std::to_string(count) + "次)";
    }
    if (!names.empty()) out += "  - 分段识别标注中文名（依据剧情与对白推断，可信度高，优先采用）：" + names + "\n";
    const std::string excerpt = trimSpace(ev->second.dialogueExcerpt);
    if (!excerpt.empty()) out += "  - 对白节选：\n" + excerpt + "\n";
  }
  return out;
}

// Sends the name as a cast list of one entry with an empty actor name and reads the first entry of
// the reply. Any failure, from the request to an unexpected JSON shape, gives an empty string,
// which the caller takes as not translated.
std::string translateCharacterNameViaPHP(const std::string& apiBase, const std::string& token,
                                         const std::string& movieTitle, const std::string& englishName) {
  json body = {{"original_title", movieTitle},
               {"cast_list", json::array({json{{"name", ""}, {"character", englishName}}})}};
  PostResult r = postBackendJSON(apiBase, "/desktop/movie/translateCast", token, body, anchorLimits().translate);
  if (!r.ok()) return "";
  auto env = decodeEnvelope(r.response.body);
  if (!env || !env->success || !env->data.is_object()) return "";
  auto list = env->data.find("cast_list");
  if (list == env->data.end() || !list->is_array() || list->empty()) return "";
  const json& first = (*list)[0];
  if (!first.is_object()) return "";
  auto c = first.find("character");
  return c != first.end() && c->is_string() ? trimSpace(c->get<std::string>()) : "";
}

// Trouble during setup returns at once with success false and a message. After that a failing
// batch is recorded and the loop moves on, apart from one code that ends the run. Names are stored
// role by role, so those already written stay when a later batch fails.
std::string AnchorRoleNames(App& app, const std::string& projectDir, const std::string& projectCode,
                            const std::string& movieTitle, const std::string& castJSON,
                            const std::string& evidenceJSON, const std::string& token, const std::string& apiBase) {
  json out = {{"success", false}, {"anchored", 0}, {"error", ""}};
  auto fail = [&out](const std::string& m) {
    out["error"] = m;
    return dumpJson(out);
  };
  if (!projectPlace(projectDir).ok()) return fail("非法的项目目录路径");
  if (auto m = migrateRolesFromFiles(projectDir); !m.ok()) return fail("读取角色失败: " + m.error().message());
  auto db = openRolesDB(projectDir);
  if (!db.ok()) return fail("打开 roles.db 失败: " + db.error().message());
  std::vector<RoleCluster> roles;
  if (Status s = dbLoadRoles(**db, roles); !s.ok()) return fail("读取角色失败: " + s.error().message());
  if (roles.empty()) return fail("角色列表为空，请先完成人物聚簇");

  // Ranks cover all loaded roles, including those skipped below, so they fit the total of
  // roles.size() given in the context.
  const auto ranks = roleRanks(roles);
  std::vector<RoleCluster> sorted = roles, work;
  // The same order as roleRanks. It also decides who wins a contested name, since the first role
  // to be given it keeps it.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RoleCluster& a, const RoleCluster& b) { return a.FaceCount > b.FaceCount; });
  int skippedLow = 0;
  for (const auto& r : sorted) {
    // A role needs a count of at least 3 and a face list that is present and not empty; the list
    // is tested separately because the video is made from it.
    if (r.FaceCount >= 3 && r.Faces && !r.Faces->empty()) work.push_back(r);
    else ++skippedLow;
  }
  const std::size_t n = work.size();
  out["total"] = n;
  out["skippedLowFaces"] = skippedLow;
  // Having no role worth naming counts as success with nothing anchored.
  if (n == 0) {
    out["success"] = true;
    return dumpJson(out);
  }

  const auto evidence = decodeEvidenceMap(evidenceJSON);
  auto tmp = makeWorkDir(kRoleAnchorWork);
  if (!tmp.ok()) return fail("创建临时目录失败: " + tmp.error().message());
  // Kept until the function returns, because the cast tiles and every batch video are written
  // under its path.
  WorkDir workDir = std::move(*tmp);

  CastGrid grid;
  if (!noListText(castJSON)) grid = buildCastCandidateGrid(castJSON, workDir.path());
  if (grid.count < 1) grid = CastGrid{};

  // Rounds up: 16 roles give (16 + 14) / 15 = 2 batches.
  const std::size_t batches = (n + kBatchSize - 1) / kBatchSize;
  // Lower-cased name to role ID, filled only by renames made in this run.
  std::map<std::string, std::int64_t> taken;
  std::vector<std::string> anchoredLines;
  json renamed = json::array(), unknow = json::array();
  std::string lastError;
  int anchored = 0;
  // k counts from 0 and is sent as k + 1. rolesDone is the batch's start before the work and its
  // end afterwards: with 20 roles the second batch reports 15, then 20.
  auto progress = [&](std::size_t k, std::size_t done, const std::string& message) {
    app.emit("role-anchor-progress", json{{"current", k + 1}, {"total", batches}, {"rolesDone", done},
                                          {"rolesTotal", n}, {"message", message}});
  };
  // Each message is logged, but only the latest one reaches the result.
  auto batchFailed = [&](const std::string& message) {
    lastError = message;
    logAnchor(message);
  };

  for (std::size_t k = 0; k < batches; ++k) {
    const std::size_t from = k * kBatchSize, to = std::min(from + kBatchSize, n);
    const std::vector<RoleCluster> batch(work.begin() + static_cast<std::ptrdiff_t>(from),
                                         work.begin() + static_cast<std::ptrdiff_t>(to));
    const std::string num = std::to_string(k + 1), of = std::to_string(batches);
    progress(k, from, "批量锚定第 " + num + "/" + of + " 批（" + std::to_string(batch.size()) + " 个角色）");

    const std::string video = (fs::path(workDir.path()) / ("anchor_batch_" + std::to_string(k) + ".mp4")).string();
    if (Status s = generateAnchorCardVideo(projectDir, video, batch); !s.ok()) {
      batchFailed("批次" + num + "生成角色卡视频失败: " + s.error().message());
      continue;
    }
    // The index differs for each batch, so the token requests of one run can be told apart.
    auto up = uploadAnchorVideoToOSS(video, projectCode, 900 + static_cast<int>(k), token, apiBase);
    if (!up.ok()) {
      batchFailed("批次" + num + "上传OSS失败: " + up.error().message());
      continue;
    }
    // Built afresh for each batch, because anchoredLines has grown by the names accepted in the
    // batches before.
    const std::string context = buildAnchorRolesContext(batch, ranks, static_cast<int>(roles.size()), evidence,
                                                        grid.captions, anchoredLines);
    json body = {{"video_url", up->getURL}, {"object_key", up->objectKey}, {"cast_image", grid.dataURL},
                 {"roles_context", context}, {"movie_title", movieTitle}};
    PostResult r = postBackendJSON(apiBase, "/desktop/image/anchor-characters", token, body, anchorLimits().anchor);
    if (r.buildFailed) {
      batchFailed("批次" + num + "创建锚定请求失败: " + r.error.message());
      continue;
    }
    if (!r.ok()) {
      batchFailed("批次" + num + "调用锚定接口失败: " + r.error.message());
      continue;
    }
    std::string perr;
    auto env = decodeEnvelope(r.response.body, &perr);
    if (!env) {
      batchFailed("批次" + num + "解析锚定响应失败: " + perr + ", 原始: " + r.response.body);
      continue;
    }
    if (!env->success) {
      // Other refusals cost only their own batch; this one returns at once, so no further video is
      // rendered or uploaded.
      if (env->code == 4023) {
        out["insufficient_tokens"] = true;
        out["error"] = env->message;
        return dumpJson(out);
      }
      batchFailed("批次" + num + "锚定失败: " + env->message);
      continue;
    }
    std::string result;
    if (env->data.is_object())
      if (auto it = env->data.find("result"); it != env->data.end() && it->is_string()) result = it->get<std::string>();
    const auto names = parseAnchorNames(result);
    logAnchor("批次" + num + "/" + of + " 返回 " + std::to_string(names.size()) + " 个角色名");

    // Goes through the batch rather than the answers, so a key that belongs to no role in this
    // batch is ignored.
    for (const auto& role : batch) {
      const std::string key = roleKey(role);
      auto it = names.find(key);
      if (it == names.end()) continue;
      const std::string answer = trimSpace(it->second);
      if (answer.empty()) continue;
      const std::string low = lowerAscii(answer);
      // Compared in lower case, so "Unknown" matches too. The role keeps its name and its key is
      // reported in the unknow list.
      if (low == "unknow" || low == "unknown") {
        unknow.push_back(key);
        continue;
      }
      std::string name = answer;
      // A Chinese name from the evidence comes first, since it needs no request; translation is
      // tried only without one.
      if (isEnglishName(answer)) {
        auto ev = evidence.find(key);
        const std::string suspect = ev == evidence.end() ? "" : firstChineseSuspect(ev->second);
        if (!suspect.empty()) {
          logAnchor("角色 " + key + " 结果 " + quotedText(answer) + " 为英文，改用分段标注中文名 " + quotedText(suspect));
          name = suspect;
        } else {
          const std::string tr = translateCharacterNameViaPHP(apiBase, token, movieTitle, answer);
          // A translation that still counts as English is refused like an empty one, and the role
          // keeps its old name.
          if (tr.empty() || isEnglishName(tr)) {
            logAnchor("角色 " + key + " 结果 " + quotedText(answer) + " 为英文且无法翻译，跳过改名");
            continue;
          }
          logAnchor("角色 " + key + " 结果 " + quotedText(answer) + " 为英文，已翻译为 " + quotedText(tr));
          name = tr;
        }
      }
      // Only the lookup key is lowered, so names differing just in ASCII case clash while the
      // stored name keeps its spelling.
      const std::string lname = lowerAscii(name);
      if (auto t = taken.find(lname); t != taken.end()) {
        logAnchor("角色 " + key + " 结果 " + quotedText(name) + " 与角色ID=" + std::to_string(t->second) + " 同名，跳过改名");
        continue;
      }
      // The database is written before the bookkeeping below. If the write fails, the name stays
      // free for a later role and is not announced to later batches.
      if (Status s = dbUpdateRoleName(**db, role.ID, name); !s.ok()) {
        logAnchor("角色 " + key + " 更新名字失败: " + s.error().message());
        continue;
      }
      taken[lname] = role.ID;
      renamed.push_back({{"id", role.ID}, {"code", key}, {"oldName", role.Name}, {"newName", name}});
      anchoredLines.push_back("- 角色" + key + " = " + name);
      ++anchored;
      logAnchor("角色 " + key + " 重命名: " + quotedText(role.Name) + " -> " + quotedText(name));
    }
    progress(k, to, "第 " + num + "/" + of + " 批锚定完成");
  }

  // Success needs one rename or a run without batch errors. Two renames and a failed batch give
  // true with partial_error; no rename and a failed batch give false with error; a run where every
  // answer was unknown gives true.
  out["success"] = anchored > 0 || lastError.empty();
  out["anchored"] = anchored;
  out["batches"] = batches;
  out["renamed"] = std::move(renamed);
  out["unknow"] = std::move(unknow);
  out["castUsed"] = grid.count;
  if (!lastError.empty()) out[anchored > 0 ? "partial_error" : "error"] = lastError;
  return dumpJson(out);
}

}  // namespace q
