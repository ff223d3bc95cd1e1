/*
 * Re-runs the analysis of one segment with pixelated regions and answers the page with a JSON text
 * on success and failure alike. Both entry points decode the boxes first, then open a segment
 * re-run, cut a temporary clip from the film, and hand it with its boxes to
 * prepareAndAnalyzeChunk. The re-run object supplies the context, the chunk folder and the film to
 * the later steps, so it must be begun before any cut. The per-scene route records a failed scene
 * and goes on with the next, while the whole-segment route stops at its first failure.
 */
#include "analysis/mosaic_ops.h"

#include <algorithm>
#include <map>

#include "analysis/clip_pipeline.h"
#include "analysis/limits.h"
#include "analysis/result_parse.h"
#include "analysis/segment.h"
#include "analysis/segment_recut.h"
#include "core/http.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/project_film.h"
#include "media/tools.h"
#include "shell/app.h"
#include "shell/backend.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// One scene as the back end listed it. The time texts are kept beside the parsed start because the
// pipeline and the messages take them as received; the end is parsed only when the scene's turn
// comes.
struct SceneRow {
  int local = 0;
  std::string startText, endText, plot;
  double start = 0;
};

}  // namespace

std::string ApplyMosaicAndAnalyzeScenes(App& app, const std::string& projectCode, int segmentIndex,
                                        const std::string& token, const std::string& apiBase,
                                        const std::string& regionsJson) {
  // "success" starts as false, so an early exit only has to fill "error". The lambda serialises
  // `out` at the moment of return, including the violating and skipped scenes gathered so far.
  json out = {{"success", false},
              {"data", ""},
              {"error", ""},
              {"violating_scenes", json::array()},
              {"violation_contexts", json::object()},
              {"skipped_scenes", json::array()}};
  auto answer = [&out] { return dumpJson(out); };
  auto regions = decodeMosaicRegions(regionsJson);
  if (!regions.ok()) {
    out["error"] = "马赛克区域数据格式错误: " + regions.error().message();
    return answer();
  }
  // Boxes are grouped by the scene they belong to. A box without a scene index falls under key 0,
  // so it is applied to the scene whose local index is 0 and to no other.
  std::map<int, std::vector<MosaicRegion>> groups;
  for (const auto& r : *regions) groups[r.sceneLocalIndex.value_or(0)].push_back(r);
  auto run = beginSegmentRerun(app.jobParent(), projectCode, segmentIndex, token, apiBase);
  if (!run.ok()) {
    out["error"] = run.error().message();
    return answer();
  }
  // Both references point into `run`, which therefore has to stay alive and unmoved until the
  // function returns.
  const ContextPtr& ctx = run->ctx;
  const BeneathPath& dir = run->chunkDir;

  auto listed = backendGet(apiBase, token, "/desktop/video/analysis/scenes?project_code=" + escapeQueryValue(projectCode),
                           analysisLookupWait(ctx));
  if (!listed.ok()) {
    out["error"] = "获取场景列表失败: " + listed.error().message();
    return answer();
  }
  std::vector<SceneRow> rows;
  if (listed->is_object() && listed->contains("data") && (*listed)["data"].is_object()) {
    const json& d = (*listed)["data"];
    if (d.contains("scenes") && d["scenes"].is_array())
      for (const auto& s : d["scenes"]) {
        // The back end lists the scenes of the whole project, so rows of other segments are passed
        // over here.
        if (!s.is_object() || intVal(s, "segmentIndex") != segmentIndex) continue;
        SceneRow r;
        r.local = static_cast<int>(intVal(s, "localSceneIndex"));
        r.startText = jsonString(s, "start_time");
        r.endText = jsonString(s, "end_time");
        r.start = parseFlexibleTime(r.startText);
        r.plot = jsonString(s, "plot");
        rows.push_back(std::move(r));
      }
  }
  if (rows.empty()) {
    out["error"] = "段落 " + std::to_string(segmentIndex) + " 无场景数据";
    return answer();
  }
  // Stable, so rows sharing a local index keep the order in which the back end listed them.
  std::stable_sort(rows.begin(), rows.end(), [](const SceneRow& a, const SceneRow& b) { return a.local < b.local; });
  std::vector<SceneRow> todo;
  for (const auto& r : rows) {
    // A scene with a non-blank plot already has its analysis: it is reported as skipped and costs
    // no cut or request. A plot of spaces alone counts as missing.
    if (!trimAscii(r.plot).empty()) {
      out["skipped_scenes"].push_back(r.local);
    } else {
      todo.push_back(r);
    }
  }
  const std::string ffmpeg = findFFmpeg();
  const int m = static_cast<int>(todo.size());
  json merged = json::array();
  std::optional<json> tmpl;
  // The context object is keyed by the local index as text. If two rows share an index, the list
  // holds it twice and the later reason replaces the earlier one.
  auto violating = [&out](int local, const std::string& reason) {
    out["violating_scenes"].push_back(local);
    out["violation_contexts"][std::to_string(local)] = reason;
  };
  for (int j = 0; j < m; ++j) {
    const SceneRow& sc = todo[j];
    // Cancellation ends the whole call with "data" still empty, so scenes merged so far are not
    // returned.
    if (ctx->done()) {
      out["error"] = "任务已取消";
      return answer();
    }
    // Each scene owns a slice of the 0 to 100 bar. With m = 3 the second scene has base 33 and
    // span 33, so it reports 33 + 8 = 41 while slicing and 33 + 19 = 52 while analysing. Above 100
    // scenes the division gives 0, and max keeps the span at 1.
    const int base = j * 100 / m;
    const int span = std::max(1, 100 / m);
    const std::string prefix = "场景" + std::to_string(j + 1) + "/" + std::to_string(m) + ": ";
    emitMosaicProgress(app, segmentIndex, "slice", prefix + "正在从原视频切片场景 " + sc.startText + " → " + sc.endText + " ...",
                       base + span / 4);
    const double end = parseFlexibleTime(sc.endText);
    // A zero-length or reversed span would give the cut a duration of zero or less, so it is
    // rejected before ffmpeg starts.
    if (sc.start < 0 || sc.start >= end) {
      violating(sc.local, "场景时间无效: start=" + sc.startText + ", end=" + sc.endText);
      continue;
    }
    const std::string cutName = chunkName(segmentIndex, "_scene_" + std::to_string(sc.local) + "_src.mp4");
    auto checkedCut = dir.below(cutName);
    if (!checkedCut.ok()) {
      violating(sc.local, "场景切片失败: " + checkedCut.error().message());
      continue;
    }
    const BeneathPath& cut = *checkedCut;
    // Scoped to one iteration, so the temporary clip is dealt with on every `continue` below as
    // well as at the normal end.
    RemoveOnReturn removeCut{cut};
    std::string stderrText;
    Status st = cutFilmSpan(nullptr, ffmpeg, run->film, sc.start, end - sc.start, dir, cutName, &stderrText);
    if (!st.ok()) {
      violating(sc.local, "场景切片失败: " + st.error().message() + ", ffmpeg: " + stderrText);
      continue;
    }
    emitMosaicProgress(app, segmentIndex, "analyzing", prefix + "AI识别中", base + span * 60 / 100,
                       {{"sceneDurationSec", end - sc.start}, {"progressBase", base}, {"progressSpan", span}});
    ChunkPipelineArgs a = run->pipelineArgs(cut, sc.start, sc.startText, sc.endText, ffmpeg);
    // A scene without boxes is still analysed; its arguments just keep the regions that
    // pipelineArgs gave them.
    if (auto g = groups.find(sc.local); g != groups.end()) a.regions = g->second;
    a.prefix = prefix;
    ChunkPipelineResult r = prepareAndAnalyzeChunk(app, a);
    if (r.error) {
      // The violation's own context is preferred because it explains the refusal; other failures,
      // and a violation with an empty context, show the error message.
      violating(sc.local, r.violation && !r.violationContext.empty() ? r.violationContext : r.error->message());
      continue;
    }
    auto rawJson = parseJson(r.analysis);
    if (!rawJson) continue;
    auto parsed = parseAnalysisPayload(*rawJson);
    if (!parsed.ok() || !parsed->is_object()) continue;
    if (const json* list = analysisSceneList(*parsed))
      for (const auto& s : *list)
        if (s.is_object()) merged.push_back(s);
    // The first readable answer supplies the fields other than "scenes" for the merged result.
    // Later answers add only their scenes.
    if (!tmpl) tmpl = *parsed;
  }
  // With two answers {"title":A,"scenes":[1]} and {"title":B,"scenes":[2]}, the data becomes
  // {"title":A,"scenes":[1,2]}.
  if (tmpl) {
    json data = json::object();
    for (auto it = tmpl->begin(); it != tmpl->end(); ++it)
      if (it.key() != "scenes") data[it.key()] = it.value();
    data["scenes"] = merged;
    out["data"] = dumpJson(data);
    out["success"] = true;
  } else if (!out["violating_scenes"].empty() || !out["skipped_scenes"].empty()) {
    // Nothing was analysed, yet each outcome is explained by the two lists, so the call succeeds
    // with an empty object and the page reads the lists.
    out["success"] = true;
    out["data"] = "{}";
  } else {
    out["error"] = "所有场景识别失败";
  }
  return answer();
}

std::string ApplyMosaicAndAnalyze(App& app, const std::string& projectCode, int segmentIndex, const std::string& token,
                                  const std::string& apiBase, const std::string& regionsJson) {
  json out = {{"success", false}, {"data", ""}, {"error", ""}};
  auto answer = [&out] { return dumpJson(out); };
  auto regions = decodeMosaicRegions(regionsJson);
  if (!regions.ok()) {
    out["error"] = "马赛克区域数据格式错误: " + regions.error().message();
    return answer();
  }
  auto run = beginSegmentRerun(app.jobParent(), projectCode, segmentIndex, token, apiBase);
  if (!run.ok()) {
    out["error"] = run.error().message();
    return answer();
  }
  const std::string cutName = chunkName(segmentIndex, "_mosaic_src.mp4");
  auto checkedCut = run->chunkDir.below(cutName);
  if (!checkedCut.ok()) {
    out["error"] = checkedCut.error().message();
    return answer();
  }
  const BeneathPath& cut = *checkedCut;
  RemoveOnReturn removeCut{cut};
  const std::string ffmpeg = findFFmpeg();
  // The window's context never ends the cut: a started re-analysis runs to its end.
  auto span = cutWholeSegment(app, *run, nullptr, ffmpeg, cutName);
  if (!span.ok()) {
    out["error"] = span.error().message();
    return answer();
  }
  emitMosaicProgress(app, segmentIndex, "slice_done", "切片完成，正在获取视频分辨率...", 25);
  {
    // The probe is a gate before the costly analysis: ffprobe must end well and report at least
    // one stream.
    const auto input = ffmpegInputPath(cut);
    if (!input) {
      out["error"] = "视频文件不存在或不是普通文件: " + cut.shown().string();
      return answer();
    }
    ProcessOptions probe;
    probe.argv = {findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_streams", input->arg};
    probe.timeout = analysisLimits().toolRun;
    auto pr = runProcess(probe);
    if (!pr.ok()) {
      out["error"] = "获取视频信息失败: " + pr.describe();
      return answer();
    }
    auto info = parseJson(pr.out);
    if (!info || !info->is_object() || !info->contains("streams") || !(*info)["streams"].is_array() ||
        (*info)["streams"].empty()) {
      out["error"] = "解析视频信息失败";
      return answer();
    }
  }
  ChunkPipelineArgs a = run->pipelineArgs(cut, span->start, span->startText, span->endText, ffmpeg);
  // All boxes go to the single clip, whatever scene index they carry.
  a.regions = *regions;
  ChunkPipelineResult r = prepareAndAnalyzeChunk(app, a);
  if (r.error) {
    // The two violation keys exist in the answer only when the content was refused; their absence
    // means an ordinary failure.
    if (r.violation) {
      out["violation"] = true;
      out["violation_context"] = r.violationContext;
    }
    out["error"] = r.error->message();
    return answer();
  }
  out["success"] = true;
  out["data"] = r.analysis;
  return answer();
}

}  // namespace q
