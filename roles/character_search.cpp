/*
 * Asks the back end which character a stored role shows and renames the role in roles.db from the
 * answer. Both searches run startSearch, which loads the roles and stitches up to five random
 * faces into one picture, then send the request and pass the reply through readAnswer and
 * renameIfNamed. SearchCharacterV2 adds evidence: a grid of cast candidates, full film frames,
 * suspected names and dialogue, and the role's rank. It also tries to swap an English name for a
 * Chinese one before renaming. Grids are shared between calls through a cache guarded by cacheMu.
 */
#include "roles/character_search.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/run.h"
#include "media/stills.h"
#include "media/tools.h"
#include "roles/anchor_media.h"
#include "roles/anchor_names.h"
#include "roles/backend_post.h"
#include "roles/face_crops.h"
#include "roles/library_ops.h"
#include "roles/role_names.h"
#include "roles/roles_db.h"
#include "roles/work_dir.h"
#include "shell/projects.h"
#include "shell/text.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr auto kCastGridLife = std::chrono::seconds(600);

// One built grid: the picture as a data URL, its numbered captions, how many candidates it shows
// and when it was stored.
struct castGridCacheEntry {
  std::string gridURL, text;
  int count = 0;
  std::chrono::steady_clock::time_point at;
};

// Guards both cacheMap and cacheClock.
std::mutex cacheMu;
// Keyed by the whole cast text, so the same cast written with other spacing is a separate entry.
std::map<std::string, castGridCacheEntry> cacheMap;
SteadyNow cacheClock;

// Call with cacheMu held, since setCastGridClock may swap the clock from another thread.
std::chrono::steady_clock::time_point cacheNow() {
  return cacheClock ? cacheClock() : std::chrono::steady_clock::now();
}

// An entry aged exactly 600 s is already stale, because the test is strictly less than.
bool serves(const castGridCacheEntry& e, std::chrono::steady_clock::time_point now) {
  return e.count > 0 && now - e.at < kCastGridLife;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed: tolower on a negative char, as in UTF-8 text, is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What both operations share up to the face strip.
struct SearchStart {
  json out = {{"success", false}, {"data", ""}, {"error", ""}};
  RolesDBPtr db;
  // The full list is kept beside the chosen role because SearchCharacterV2 ranks the role against
  // it.
  std::vector<RoleCluster> roles;
  RoleCluster role;
  std::vector<std::string> faces;  // bare names, stored order
  std::string strip;
  std::size_t stripCount = 0;
};

// On false, `out` already holds the error and the caller returns it as it is. `rnd` is called with
// a bound i and must return an index from 0 to i - 1.
bool startSearch(SearchStart& s, const std::string& projectDir, std::int64_t roleId, const RandomIndex& rnd) {
  auto fail = [&s](const std::string& m) {
    s.out["error"] = m;
    return false;
  };
  if (!projectPlace(projectDir).ok()) return fail("非法的项目目录路径");
  if (auto m = migrateRolesFromFiles(projectDir); !m.ok()) return fail("读取角色失败: " + m.error().message());
  auto db = openRolesDB(projectDir);
  if (!db.ok()) return fail("打开 roles.db 失败: " + db.error().message());
  s.db = *db;
  if (Status st = dbLoadRoles(*s.db, s.roles); !st.ok()) return fail("读取角色失败: " + st.error().message());
  auto it = std::find_if(s.roles.begin(), s.roles.end(), [&](const RoleCluster& r) { return r.ID == roleId; });
  if (it == s.roles.end()) return fail("未找到角色 ID=" + std::to_string(roleId));
  // A copy, so the old name is still at hand for the answer and the log after the rename.
  s.role = *it;
  // Names with a folder part are skipped here, before any of them is used to reach a file.
  for (const auto& f : s.role.Faces.value_or(std::vector<std::string>{}))
    if (isBareFileName(f)) s.faces.push_back(f);
  if (s.faces.empty()) return fail("该角色没有人脸图片");
  // Shuffled in a copy, from the end down, and then cut to five: a role with 20 faces sends 5 of
  // them, and one with 3 sends all 3. s.faces keeps its full list, from which SearchCharacterV2
  // reads the times.
  std::vector<std::string> shuffled = s.faces;
  for (std::size_t i = shuffled.size(); i > 1; --i)
    std::swap(shuffled[i - 1], shuffled[rnd(static_cast<std::uint32_t>(i))]);
  shuffled.resize(std::min<std::size_t>(shuffled.size(), 5));
  auto faceDir = projectPlace(projectDir, "role_faces");
  if (!faceDir.ok()) return fail(faceDir.error().message());
  // A picture the project check refuses (a link) is not read; the rest are read through the
  // folder opened by the check.
  std::erase_if(shuffled, [&](const std::string& f) { return !faceDir->isFolder() || !faceDir->below(f).ok(); });
  auto strip = stitchRoleFaces(*faceDir, shuffled);
  if (!strip.ok()) return fail("拼接人脸图片失败: " + strip.error().message());
  s.strip = *strip;
  s.stripCount = shuffled.size();
  return true;
}

// The answer's envelope into the result; the answer text when the service succeeded.
std::optional<std::string> readAnswer(json& out, const PostResult& r) {
  if (r.buildFailed) {
    out["error"] = "创建分析请求失败: " + r.error.message();
    return std::nullopt;
  }
  if (!r.ok()) {
    out["error"] = "调用LLM失败: " + r.error.message();
    return std::nullopt;
  }
  const std::string& body = r.response.body;
  std::string perr;
  auto env = decodeEnvelope(body, &perr);
  if (!env) {
    out["error"] = "解析LLM响应失败: " + perr + ", 原始: " + body;
    return std::nullopt;
  }
  if (!env->success) {
    out["error"] = env->message.empty() ? "LLM分析失败, 响应: " + body : env->message;
    // Set so that the caller can tell this refusal from other failures without reading the
    // message.
    if (env->code == 4023) out["insufficient_tokens"] = true;
    return std::nullopt;
  }
  // Success means that the service answered. It is set before the text is looked for, so an answer
  // without text still counts, with empty "data".
  out["success"] = true;
  auto text = [&env](const char* k) {
    const json& d = env->data;
    return d.is_object() && d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : std::string();
  };
  // The first of the three fields that holds text wins; a value that is not text counts as empty.
  std::string answer = text("result");
  if (answer.empty()) answer = text("analysis");
  if (answer.empty()) answer = text("character");
  out["data"] = answer;
  return answer;
}

// A failed rename is reported in "rename_error" and leaves "success" true, since the search itself
// worked. An empty name or "unknow", in upper or lower case, leaves the role as it is; oldName and
// newName appear only after a rename that worked.
void renameIfNamed(json& out, RolesDB& db, const RoleCluster& role, const std::string& name, const std::string& tag) {
  const std::string id = std::to_string(role.ID);
  if (!name.empty() && lower(name) != "unknow") {
    if (Status s = dbUpdateRoleName(db, role.ID, name); !s.ok()) {
      out["rename_error"] = "更新角色名失败: " + s.error().message();
      return;
    }
    out["oldName"] = role.Name;
    out["newName"] = name;
    logRaw(tag + " 角色 #" + id + " 重命名: " + quotedText(role.Name) + " -> " + quotedText(name));
  } else {
    logRaw(tag + " 角色 #" + id + " 未识别 (character_name=" + quotedText(name) + "), 不重命名");
  }
}

std::string numbered(int n, const std::string& text) { return std::to_string(n) + ". " + text; }

}  // namespace

// One set of limits for the whole process; a change through the reference holds for later calls
// too.
SearchLimits& searchLimits() {
  static SearchLimits limits;
  return limits;
}

// An empty function brings back the real steady clock.
void setCastGridClock(SteadyNow now) {
  std::lock_guard<std::mutex> lk(cacheMu);
  cacheClock = std::move(now);
}

void clearCastGridCache() {
  std::lock_guard<std::mutex> lk(cacheMu);
  cacheMap.clear();
}

// Expired entries count too, as they stay until the next grid is stored or the cache is cleared.
std::size_t castGridCacheSize() {
  std::lock_guard<std::mutex> lk(cacheMu);
  return cacheMap.size();
}

// A negative time is read as 0. The frames are small (640 wide) and coarser than the captured
// stills, as they serve only as evidence in a request.
Result<std::string> videoFrameAt(const std::string& videoPath, double seconds) {
  StillOptions still;
  still.codec = "mjpeg";
  still.encoderArgs = {"-q:v", "5"};
  still.width = 640;
  still.limit = searchLimits().frame;
  auto jpeg = grabStill(videoPath, std::max(0.0, seconds), still);
  if (!jpeg.ok()) return Error::wrap("ffmpeg 执行失败: ", jpeg.error());
  return jpeg;
}

std::string SearchCharacter(const std::string& projectDir, std::int64_t roleId, const std::string& movieTitle,
                            const std::string& promptIdentifier, const std::string& excludedNames,
                            const std::string& token, const std::string& apiBase, const RandomIndex& rnd) {
  SearchStart s;
  if (!startSearch(s, projectDir, roleId, rnd)) return dumpJson(s.out);
  logRaw("[SearchCharacter] 角色 #" + std::to_string(roleId) + "「" + s.role.Name + "」拼接 " +
         std::to_string(s.stripCount) + " 张人脸成功, 电影名=" + movieTitle);
  json body = {{"image", s.strip}, {"movie_title", movieTitle}, {"prompt_identifier", promptIdentifier},
               {"role_id", roleId}, {"excluded_names", excludedNames}};
  auto answer = readAnswer(s.out, postBackendJSON(apiBase, "/desktop/image/search-character", token, body,
                                                  searchLimits().v1));
  if (!answer) return dumpJson(s.out);
  const std::string name = extractCharacterName(*answer);
  // Set even when no name was found, so an empty value here means that the answer named nobody.
  s.out["character_name"] = name;
  renameIfNamed(s.out, *s.db, s.role, name, "[SearchCharacter]");
  return dumpJson(s.out);
}

// The pictures have a fixed order that the evidence text relies on: face strip first, then the
// cast grid if there is one, then the film frames. Changing the order means changing the picture
// numbers in the text as well.
std::string SearchCharacterV2(const std::string& projectDir, std::int64_t roleId, const std::string& videoPath,
                              const std::string& movieTitle, const std::string& promptIdentifier,
                              const std::string& excludedNames, const std::string& castJSON,
                              const std::string& evidenceJSON, const std::string& token, const std::string& apiBase,
                              const RandomIndex& rnd) {
  const std::string tag = "[SearchCharacterV2]";
  SearchStart s;
  if (!startSearch(s, projectDir, roleId, rnd)) return dumpJson(s.out);
  WorkDir work;
  // Without a work folder the search still runs: a cached grid can be used, but no new grid is
  // built and no frames are taken.
  if (auto t = makeWorkDir(kRoleEvidenceWork); t.ok()) work = std::move(*t);

  json images = json::array();
  std::string captions;
  int castUsed = 0;
  if (!noListText(castJSON)) {
    std::optional<castGridCacheEntry> hit;
    {
      // The entry is copied out and the lock dropped before any download, so a slow grid does not
      // hold up other searches. Two calls with the same cast may both build it; the later one
      // replaces the earlier.
      std::lock_guard<std::mutex> lk(cacheMu);
      auto it = cacheMap.find(castJSON);
      if (it != cacheMap.end() && serves(it->second, cacheNow())) hit = it->second;
    }
    if (hit) {
      logRaw(tag + " 候选网格命中缓存（" + std::to_string(hit->count) + " 个候选），跳过下载");
    } else if (!work.empty()) {
      CastGrid g = buildCastCandidateGrid(castJSON, work.path());
      // A grid without candidates is not stored, so the next call tries the downloads again
      // instead of finding an empty entry.
      if (g.count > 0) {
        std::lock_guard<std::mutex> lk(cacheMu);
        const auto now = cacheNow();
        // Expired pictures go when a new one is stored, so the cache cannot only grow.
        for (auto it = cacheMap.begin(); it != cacheMap.end();)
          it = serves(it->second, now) ? std::next(it) : cacheMap.erase(it);
        hit = castGridCacheEntry{g.dataURL, g.captions, g.count, now};
        cacheMap[castJSON] = *hit;
      }
    }
    if (hit) {
      images.push_back(hit->gridURL);
      captions = hit->text;
      castUsed = hit->count;
    }
  }

  int frames = 0;
  if (!trimCopy(videoPath).empty() && isRegularFile(videoPath) && !work.empty()) {
    std::vector<double> times;
    // Faces whose names carry no readable time are left out; if none has one, no frames are taken.
    for (const auto& f : s.faces)
      if (auto [ok, t] = parseFaceTimestamp(f); ok) times.push_back(t);
    std::sort(times.begin(), times.end());
    std::vector<double> picks;
    if (!times.empty()) {
      picks.push_back(times.front());
      // The middle moment is added from three times on: 10, 20, 30, 40, 50 gives 10, 30 and 50,
      // while 10 and 20 gives just those two.
      if (times.size() >= 3) picks.push_back(times[times.size() / 2]);
      picks.push_back(times.back());
    }
    for (double t : picks) {
      if (frames >= 3) break;
      auto bytes = videoFrameAt(videoPath, t);
      // A frame that fails is skipped. `frames` counts the pictures really added, so the numbers
      // in the evidence text stay right.
      if (!bytes.ok() || bytes->empty()) continue;
      images.push_back(jpegDataURL(*bytes));
      ++frames;
    }
  }

  const roleRecognitionEvidence ev = [&] {
    auto j = parseJson(evidenceJSON);
    // Evidence that does not parse is treated as none; the search goes on without it.
    return j ? decodeEvidence(*j) : roleRecognitionEvidence{};
  }();
  const auto ranks = roleRanks(s.roles);
  // 0 stands for a role that the ranking does not list.
  const int rank = ranks.count(roleId) ? ranks.at(roleId) : 0;
  const int total = static_cast<int>(s.roles.size());

  std::vector<std::string> items;
  // Counts only the sections that are present, so their numbers run on without gaps.
  int n = 0;
  if (castUsed > 0)
    items.push_back(numbered(++n, "电影《" + movieTitle +
                                      "》演员表候选：第2张图片为候选头像网格，从左到右与下方编号一一对应，用于比对确定该角色对应哪一位候选。注意：候选列表中的角色名可能为英文原名，仅用于身份比对，**不要直接照抄英文名作为最终答案**。\n" +
                                      captions));
  if (frames > 0) {
    // The strip is picture 1 and a grid would be picture 2, so frames start at 3 with a grid and
    // at 2 without. Two frames after a grid read "3~4".
    const int first = castUsed > 0 ? 3 : 2;
    items.push_back(numbered(++n, "剧情画面：第" + std::to_string(first) + "~" + std::to_string(first + frames - 1) +
                                      "张图片为该角色出场时间点的完整视频截图（含服装、场景、同框人物），可作为辅助比对依据。"));
  }
  std::string suspects;
  for (const auto& [name, count] : ev.suspectedNames) {
    const std::string t = trimSpace(name);
    // Blank names are left out of the text, though the "suspected" count in the answer still
    // includes them.
    if (t.empty()) continue;
    suspects += (suspects.empty() ? "" : "\n") + ("- " + t + "（被标注 " + std::to_string(count) + " 次）");
  }
  if (!suspects.empty())
    items.push_back(numbered(++n, "分段视频识别中该角色被标注过的中文名（依据剧情与对白推断得出，被标注次数越多越可信，**优先采用这里的名字作为最终角色名**）：\n" +
                                      suspects));
  if (const std::string ex = trimSpace(ev.dialogueExcerpt); !ex.empty())
    items.push_back(numbered(++n, "该角色出场场景的对白节选（可通过对白中的称呼辅助推断角色身份及其中文名）：\n" + ex));
  if (total > 1)
    items.push_back(numbered(++n, "出场频次提示：该角色人脸共 " + std::to_string(s.role.FaceCount) + " 张，在全部 " +
                                      std::to_string(total) + " 个角色中排第 " + std::to_string(rank) +
                                      " 位——排位越靠前戏份越重，通常对应演员表中越靠前的候选。"));
  std::string evidenceText;
  // With no sections the text stays empty, and the closing instructions are left out as well.
  if (!items.empty()) {
    evidenceText = "【角色识别参考资料】（系统根据项目数据自动生成）\n\n";
    for (std::size_t i = 0; i < items.size(); ++i) evidenceText += (i ? "\n\n" : "") + items[i];
    evidenceText +=
        "\n\n请优先依据上述参考资料比对判断；仅当资料均无法确定时，再结合联网搜索。\n"
        "【重要】最终给出的角色名必须是中文：优先采用分段识别标注过的中文名；若演员表候选为英文名，须换算为该角色在中文语境的通用译名（如 Hiroko Watanabe → 渡边博子）。禁止直接输出英文角色名。按原要求格式返回结果。";
  }

  logRaw(tag + " 角色 #" + std::to_string(roleId) + "「" + s.role.Name + "」证据: 人脸" + std::to_string(s.stripCount) +
         "张, 演员候选" + std::to_string(castUsed) + "个, 剧情帧" + std::to_string(frames) + "张, 疑似名" +
         std::to_string(ev.suspectedNames.size()) + "个, 排位" + std::to_string(rank) + "/" + std::to_string(total));
  json body = {{"image", s.strip},         {"movie_title", movieTitle},       {"prompt_identifier", promptIdentifier},
               {"role_id", roleId},        {"excluded_names", excludedNames}, {"images", images},
               {"evidence_text", evidenceText}};
  auto answer = readAnswer(s.out, postBackendJSON(apiBase, "/desktop/image/search-character", token, body,
                                                  searchLimits().v2));
  if (!answer) return dumpJson(s.out);
  s.out["evidence"] = {{"castUsed", castUsed}, {"framesUsed", frames},
                       {"suspected", ev.suspectedNames.size()}, {"rank", rank}, {"total", total}};
  std::string name = extractCharacterName(*answer);
  s.out["character_name"] = name;
  const std::string id = std::to_string(roleId);
  // An English name is not stored as it is: a suspected Chinese name from the evidence comes
  // first, as it needs no further request, and a translation by the back end second.
  if (!name.empty() && name != "unknow" && isEnglishName(name)) {
    const std::string suspect = firstChineseSuspect(ev);
    if (!suspect.empty()) {
      logRaw(tag + " 角色 #" + id + " 结果 " + quotedText(name) + " 为英文，改用分段标注中文名 " + quotedText(suspect));
      name = suspect;
    } else {
      const std::string tr = translateCharacterNameViaPHP(apiBase, token, movieTitle, name);
      // A translation that is empty or still English ends the call without a rename. "success"
      // stays true and "character_name" keeps the English name, with the flag telling why the role
      // was not renamed.
      if (tr.empty() || isEnglishName(tr)) {
        logRaw(tag + " 角色 #" + id + " 结果 " + quotedText(name) + " 为英文且无法翻译，跳过改名");
        s.out["rename_skipped_english"] = true;
        return dumpJson(s.out);
      }
      logRaw(tag + " 角色 #" + id + " 结果 " + quotedText(name) + " 为英文，已翻译为 " + quotedText(tr));
      name = tr;
    }
    // Replaces the English name set above, so the answer shows the name that the rename below
    // uses.
    s.out["character_name"] = name;
  }
  renameIfNamed(s.out, *s.db, s.role, name, tag);
  return dumpJson(s.out);
}

}  // namespace q
