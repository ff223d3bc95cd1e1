// The re-split of a rejected piece: the detector cuts it into camera scenes and each scene is
// analysed on its own through the clip pipeline; the piece stays marked as rejected.
#include <system_error>

#include "analysis/clip_pipeline.h"
#include "analysis/limits.h"
#include "analysis/piece.h"
#include "analysis/result_parse.h"
#include "analysis/segment.h"
#include "analysis/segment_recut.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/debuglog.h"
#include "media/ffmpeg_paths.h"
#include "media/place_output.h"
#include "media/tools.h"
#include "media/scenes.h"
#include "media/timetext.h"
#include "shell/app.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// Indexes count from 0 and messages from 1: index 0 is shown as "1".
std::string n1(int i) { return std::to_string(i + 1); }

// A scene record with its time span but no content, so that a span without an analysis still has
// an entry in the list. The "violation" key exists only for a rejected scene; otherwise it is
// absent, not 0.
json placeholder(const std::string& start, const std::string& end, bool violation = false) {
  json p = {{"start_time", start},
            {"end_time", end},
            {"subtitles", json::array()},
            {"storyboard", json::array()},
            {"scenedetect", true}};
  if (violation) p["violation"] = 1;
  return p;
}

}  // namespace

// Exports the piece as a small clip, runs the detector on that clip and turns its rows into scene
// records with empty content. The times in the records count from the start of the clip, so the
// caller has to shift them by `start` to get film times. An empty detection is an error, so a
// successful answer holds at least one scene.
Result<json> runSceneDetectForViolation(const ContextPtr& ctx, const std::string& videoPath,
                                        const BeneathPath& chunkDir, int index, int subPiece, double start,
                                        double duration) {
  const std::string detector = findScenedetect();
  if (detector.empty()) return Error("未找到 scenedetect.exe");
  auto input = ffmpegInputPath(videoPath);
  if (!input) return Error("导出原帧率片段失败: 视频文件不存在 (stderr: )");
  const std::string name = chunkName(index, "_sd_" + std::to_string(subPiece) + ".mp4");
  auto checkedClip = chunkDir.below(name);
  if (!checkedClip.ok()) return Error("导出原帧率片段失败: " + checkedClip.error().message());
  const BeneathPath& clip = *checkedClip;
  // Set up before the export, so that it covers the early error returns below as well as the
  // normal end.
  RemoveOnReturn removeClip{clip};
  {
    // ffmpeg writes to the pending path, while the detector reads `clip`. The commit must
    // therefore succeed before the detector starts.
    PendingOutput cut(chunkDir, name);
    ProcessOptions o;
    // -ss and -t stand before -i and so limit what is read from the film, not what is written. The
    // scale filter sets the height to 480 and picks an even width, as the encoder needs for common
    // pixel formats: 1920x1080 becomes 854x480.
    o.argv = {findFFmpeg(), "-y", "-ss", formatFixed(start, 3), "-t", formatFixed(duration, 3), "-i", input->arg,
              "-vf", "scale=-2:480", "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
              ffmpegFilePath(cut.path())};
    o.ctx = ctx;
    o.timeout = analysisLimits().toolRun;
    o.captureStdout = false;
    auto r = runProcess(o);
    if (!r.ok()) {
      // Looked at before the failure is described: a cancelled run also makes the tool fail, and
      // the caller should get the context's error then.
      if (ctx && ctx->done()) return *ctx->err();
      return Error("导出原帧率片段失败: " + r.describe() + " (stderr: " + shownText(r.err) + ")");
    }
    if (Status st = cut.commit(); !st.ok()) return Error("导出原帧率片段失败: " + st.error().message() + " (stderr: )");
  }
  ProcessOptions o;
  o.argv = {detector, "-i", clip.path().string(), "-d", "2", "-b", "opencv", "-m", "30s", "detect-content",
            "--threshold", "45", "list-scenes"};
  // Makes Python pass its output on at once instead of holding it in a buffer.
  o.envSet["PYTHONUNBUFFERED"] = "1";
  o.ctx = ctx;
  o.timeout = analysisLimits().toolRun;
  auto r = runProcess(o);
  if (!r.ok()) {
    if (ctx && ctx->done()) return *ctx->err();
    return Error("scenedetect 执行失败: " + r.describe() + " (stderr: " + shownText(r.err) + ")");
  }
  auto rows = parsePySceneDetectOutput(r.out);
  // The scene table is looked for on standard output first; the error stream is parsed only when
  // that gave no rows.
  if (rows.empty()) rows = parsePySceneDetectOutput(r.err);
  if (rows.empty()) return Error("scenedetect 未检测到任何分镜");
  json scenes = json::array();
  for (const auto& s : rows) {
    scenes.push_back({{"start_time", s.Start},
                      {"end_time", s.End},
                      {"duration", s.Duration},
                      {"subtitles", json::array()},
                      {"storyboard", json::array()},
                      {"scenedetect", true}});
  }
  return scenes;
}

// Works in three steps: record the rejection, detect the scenes, then cut and analyse them one
// after another. A scene that was analysed or rejected goes into both lists, while one that failed
// leaves a placeholder in scenesToSave only. A pause sets out.Paused and returns with what the
// lists hold so far, without the closing event.
void resplitViolation(App& app, const ContextPtr& runCtx, const PieceJob& job, const std::string& resultText,
                      const ProgressEmitter& emit, ParallelSegResult& out, json& scenesToSave, json& scenesToShow,
                      json& payload) {
  const int i = job.index;
  std::string errorText;
  // When the result is not a JSON object the error text stays empty, so no context is found and
  // the shorter messages are used.
  if (auto env = parseJson(resultText); env && env->is_object()) errorText = jsonString(*env, "error");
  const std::string context = extractViolationContext(errorText);
  const std::string span = formatSeconds(job.start) + " - " + formatSeconds(job.end);
  json ev = {{"status", "scenedetect"}, {"current", i + 1}, {"violation", true}, {"segmentIndex", i}};
  if (context.empty()) {
    ev["message"] = "第 " + n1(i) + " 段子段1命中违规，使用 scenedetect 识别分镜 (" + span + ")";
  } else {
    ev["message"] = "第 " + n1(i) + " 段子段1命中违规（台词/字幕），使用 scenedetect 识别分镜 (" + span + ")";
    ev["violation_context"] = context;
  }
  emit(ev);
  ParallelViolationRange range;
  range.Start = job.start;
  range.End = job.end;
  range.Raw = resultText;
  range.Err = context.empty() ? "第" + n1(i) + "段子段1命中违规"
                              : "第" + n1(i) + "段子段1命中违规（台词/字幕），违规位置前内容: " + context;
  range.Context = context;
  // Recorded before the detector runs, so the piece counts as rejected whether the steps below
  // succeed, fail or are paused.
  out.ViolationRanges.push_back(range);

  auto scenes = runSceneDetectForViolation(runCtx, job.videoPath, job.chunkDir, i, 1, job.start,
                                           job.end - job.start);
  // Tested before the detector's result: a pause also shows up as an error there, and would
  // otherwise leave a placeholder for a failed detection.
  if (runCtx->done()) {
    out.Paused = true;
    return;
  }
  if (!scenes.ok()) {
    // One placeholder covers the piece, which stays marked as rejected.
    json p = placeholder(formatSeconds(job.start), formatSeconds(job.end));
    scenesToSave.push_back(p);
    scenesToShow.push_back(p);
    if (payload.is_null()) payload = json::object();
    emit({{"status", "scenedetect_failed"},
          {"current", i + 1},
          {"segmentIndex", i},
          {"message", "scenedetect 失败: " + scenes.error().message() + "（已创建占位场景，仍标记为违规段落）"}});
    return;
  }

  json list = std::move(*scenes);
  // The detector counted from the start of the piece, but the cuts below are taken from the whole
  // film. In a piece that starts at 600 s, a scene at 12.5 s has to become 612.5 s first.
  adjustSceneSliceAbsoluteTime(list, job.start);
  const std::string ffmpeg = findFFmpeg();
  auto input = ffmpegInputPath(job.videoPath);
  const int n = static_cast<int>(list.size());
  const std::string of = "/" + std::to_string(n);
  int ok = 0, rejected = 0;
  // Failed scenes add nothing to this list, so without this step it could still be null after the
  // loop.
  if (scenesToShow.is_null()) scenesToShow = json::array();
  for (int k = 0; k < n; ++k) {
    // A pause takes effect between scenes; the entries of the scenes already handled stay in the
    // lists.
    if (runCtx->done()) {
      out.Paused = true;
      return;
    }
    const json& sc = list[k];
    const std::string s = jsonString(sc, "start_time"), e = jsonString(sc, "end_time");
    const double ss = parseFlexibleTime(s), es = parseFlexibleTime(e);
    // An unreadable time is parsed as 0, so a record with two such texts has an empty span and
    // ends here too. It keeps its entry but is not cut.
    if (ss < 0 || es <= ss) {
      scenesToSave.push_back(placeholder(s, e));
      continue;
    }
    emit({{"status", "scene_slicing"},
          {"current", i + 1},
          {"segmentIndex", i},
          {"message", "第 " + n1(i) + " 段违规场景 " + n1(k) + of + " 切片 " + s + " → " + e + " ..."}});
    // The file name carries k from 0 and the messages count from 1: the first of ten scenes is
    // "_sd_scene_0_src.mp4" and is shown as 1/10.
    const std::string cutName = chunkName(i, "_sd_scene_" + std::to_string(k) + "_src.mp4");
    auto checkedCut = job.chunkDir.below(cutName);
    if (!checkedCut.ok()) {
      scenesToSave.push_back(placeholder(s, e));
      continue;
    }
    // Lives for one pass of the loop, so it also covers each `continue` below.
    RemoveOnReturn removeCut{*checkedCut};
    const BeneathPath& cut = *checkedCut;
    // The cut and the analysis finish even when the run is paused meanwhile.
    Status cutSt = input ? cutFilmSpan(nullptr, ffmpeg, job.videoPath, ss, es - ss, job.chunkDir, cutName, nullptr)
                         : Status(Error("视频文件不存在: " + job.videoPath));
    if (!cutSt.ok()) {
      scenesToSave.push_back(placeholder(s, e));
      continue;
    }
    ChunkPipelineArgs a;
    a.ctx = app.jobParent();
    a.source = cut;
    a.segmentIndex = i;
    a.chunkDir = job.chunkDir;
    a.saveViolation = false;
    a.sceneStart = ss;
    a.ffmpeg = ffmpeg;
    a.token = job.token;
    a.apiBase = job.apiBase;
    a.projectCode = job.projectCode;
    a.startText = s;
    a.endText = e;
    a.prefix = "场景" + n1(k) + of + ": ";
    ChunkPipelineResult r = prepareAndAnalyzeChunk(app, a);
    // Comes before the error test, so a rejected scene is marked and counted as such even if an
    // error is set as well.
    if (r.violation) {
      json p = placeholder(s, e, true);
      scenesToSave.push_back(p);
      scenesToShow.push_back(p);
      tsDebugLog("[VIOLATION_DEBUG] segIndex=%d 场景 %d/%d 命中违规，创建违规占位场景: %s → %s (violation=1)", i, k + 1,
                 n, s.c_str(), e.c_str());
      ++rejected;
      continue;
    }
    if (r.error) {
      scenesToSave.push_back(placeholder(s, e));
      continue;
    }
    // A text that is not JSON and a JSON value without a usable object end the same way, in a
    // placeholder for the scene.
    auto rawJson = parseJson(r.analysis);
    auto parsed = rawJson ? parseAnalysisPayload(*rawJson) : Result<json>(Error("not JSON"));
    if (!parsed.ok() || !parsed->is_object()) {
      scenesToSave.push_back(placeholder(s, e));
      continue;
    }
    if (const json* got = analysisSceneList(*parsed))
      for (const auto& one : *got)
        if (one.is_object()) {
          scenesToSave.push_back(one);
          scenesToShow.push_back(one);
        }
    // The first usable answer becomes the payload. Later ones add only their scenes, and a payload
    // the caller already had is kept.
    if (payload.is_null()) payload = *parsed;
    ++ok;
  }
  if (payload.is_null()) payload = json::object();
  tsDebugLog("[VIOLATION_DEBUG] segIndex=%d scenedetect 完成: 总 %d 场景, 成功 %d, 违规 %d, allScenesForSave=%d, "
             "allScenesForEmit=%d",
             i, n, ok, rejected, static_cast<int>(scenesToSave.size()), static_cast<int>(scenesToShow.size()));
  emit({{"status", "scenedetect_done"},
        {"current", i + 1},
        {"segmentIndex", i},
        {"message", "scenedetect 分 " + std::to_string(n) + " 个场景，按场景重新识别完成（成功 " + std::to_string(ok) +
                        " 个，违规/失败 " + std::to_string(rejected) + " 个，段落仍标记为违规）"}});
}

}  // namespace q
