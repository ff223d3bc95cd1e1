/*
 * Each step hands the next a file in the chunk folder: the mosaic clip feeds both the small raw
 * clip and the face annotation, and one of those two results goes to the upload. An ffmpeg output
 * takes its final name only after a good run and a good commit, so a later step does not read a
 * half-written clip. The three work files go when the pipeline returns, leaving the caller only
 * the returned text, the violation context and the error. Progress events are sent along the way
 * and do not steer the steps.
 */
#include "analysis/clip_pipeline.h"

#include <cmath>
#include <system_error>

#include "analysis/jobs.h"
#include "analysis/limits.h"
#include "analysis/protocol.h"
#include "analysis/protocol_errors.h"
#include "analysis/result_parse.h"
#include "analysis/segment.h"
#include "analysis/state.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/place_output.h"
#include "media/tools.h"
#include "shell/app.h"
#include "speech/copy_file.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// The clip goes to a file named in the arguments, so standard output is not kept; the error text
// in the result is what the callers report.
ProcessResult runFfmpeg(const ContextPtr& ctx, const std::string& ffmpeg, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {ffmpeg};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.ctx = ctx;
  o.timeout = analysisLimits().toolRun;
  o.captureStdout = false;
  return runProcess(o);
}

// Removes the pipeline's files on every way out.
struct RemoveFiles {
  std::vector<BeneathPath> places;
  ~RemoveFiles() {
    // A step that failed early leaves later files unmade, so the result of each removal is
    // ignored.
    for (const auto& p : places) (void)p.remove();
  }
};

// An ffmpeg run whose output is `name` in the chunk folder: written under a name of its own and
// renamed when whole. The failed run's error output names the folder as shown.
ProcessResult runFfmpegInto(const ContextPtr& ctx, const std::string& ffmpeg, std::vector<std::string> args,
                            const BeneathPath& folder, const std::string& name) {
  PendingOutput out(folder, name);
  // ffmpeg applies options to the output that follows them, so the output path has to come after
  // all the caller's arguments.
  args.push_back(ffmpegFilePath(out.path()));
  ProcessResult r = runFfmpeg(ctx, ffmpeg, std::move(args));
  if (r.ok()) {
    if (Status st = out.commit(); !st.ok()) {
      // A failed rename is turned into a failed run, so the callers' one check of the result
      // covers both and the description carries the reason.
      r.end = ProcessEnd::StartFailed;
      r.startError = st.error().message();
    }
  }
  r.err = shownText(std::move(r.err));
  return r;
}

}  // namespace

void emitMosaicProgress(App& app, int segmentIndex, const std::string& stage, const std::string& message,
                        int progress, const json& extra) {
  json p = {{"segmentIndex", segmentIndex}, {"stage", stage}, {"message", message}, {"progress", progress}};
  // The extra keys are written last: one with the name of a basic field replaces it.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  app.emit("mosaic-analysis-progress", p);
}

// Each early return hands back the text exactly as received, so a caller can use the result
// without a check. The scene list points into the parsed value, which must therefore live until
// the rebuild is done.
std::string shiftAnalysisText(const std::string& analysis, double offset) {
  auto raw = parseJson(analysis);
  if (!raw) return analysis;
  auto parsed = parseAnalysisPayload(*raw);
  if (!parsed.ok() || !parsed->is_object()) return analysis;
  const json* list = analysisSceneList(*parsed);
  if (list == nullptr) return analysis;
  // The shift changes scenes in place, so it works on a copy. Entries that are not objects are
  // left out of it, and so out of the rebuilt text.
  json scenes = json::array();
  for (const auto& s : *list)
    if (s.is_object()) scenes.push_back(s);
  if (scenes.empty()) return analysis;
  adjustSceneSliceAbsoluteTime(scenes, offset);
  json rebuilt = json::object();
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (it.key() != "scenes") rebuilt[it.key()] = it.value();
  rebuilt["scenes"] = std::move(scenes);
  return dumpJson(rebuilt);
}

Status cutFilmSpan(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& film, double start,
                   double length, const BeneathPath& folder, const std::string& name, std::string* stderrOut) {
  auto input = ffmpegInputPath(film);
  if (!input) return Error("视频文件不存在: " + film);
  // With -ss before -i the seek is on the input, and -t is then a length, not an end time: start
  // 12.5 and length 4 give "12.500" and "4.000", the film from 12.5 to 16.5. The setpts filter
  // makes the first picture's time 0.
  auto r = runFfmpegInto(ctx, ffmpeg,
                         {"-y", "-ss", formatFixed(start, 3), "-i", input->arg, "-t", formatFixed(length, 3), "-vf",
                          "setpts=PTS-STARTPTS", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-c:a",
                          "aac", "-b:a", "128k"},
                         folder, name);
  // Filled before the result is checked, so that a failed cut hands over its output too. A film
  // that cannot be opened returns earlier and leaves it untouched.
  if (stderrOut) *stderrOut = r.err;
  if (!r.ok()) return r.toError();
  return Status::OK();
}

// On success only the analysis is set. A rejected clip sets the violation flag and also the error,
// so a caller that treats rejections differently must look at the flag first.
ChunkPipelineResult prepareAndAnalyzeChunk(App& app, const ChunkPipelineArgs& a) {
  ChunkPipelineResult res;
  const int seg = a.segmentIndex;
  auto fail = [&res](std::string message) {
    res.error = Error(std::move(message));
    return res;
  };
  auto checkedMosaic = chunkFile(a.chunkDir, seg, "_mosaic.mp4");
  auto checkedRaw = chunkFile(a.chunkDir, seg, "_mosaic_raw.mp4");
  auto checkedFinal = chunkFile(a.chunkDir, seg, "_mosaic_final.mp4");
  // All three names are checked before any work, as the references below are taken from these
  // results and need them to hold a path.
  for (const auto* c : {&checkedMosaic, &checkedRaw, &checkedFinal})
    if (!c->ok()) return fail(c->error().message());
  const BeneathPath &mosaic = *checkedMosaic, &raw = *checkedRaw, &final = *checkedFinal;
  const std::string mosaicName = chunkName(seg, "_mosaic.mp4"), rawName = chunkName(seg, "_mosaic_raw.mp4");
  // The source clip is not in this list: it stays in place for the caller.
  RemoveFiles cleanup{{mosaic, raw, final}};
  auto progress = [&](const char* stage, const std::string& message, int pct, const json& extra = json::object()) {
    emitMosaicProgress(app, seg, stage, a.prefix + message, pct, extra);
  };
  const ContextPtr toolCtx;  // the pipeline's tools are not bound to its context
  // The cut clip reaches the tools as the file opened and checked here, held until they end.
  const auto source = ffmpegInputPath(a.source);
  if (!source) return fail("视频文件不存在或不是普通文件: " + a.source.shown().string());

  // 1-2: the boxes pixelated, or the clip as it is.
  if (!a.regions.empty()) {
    ProcessOptions probe;
    probe.argv = {findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_streams", source->arg};
    probe.timeout = analysisLimits().toolRun;
    probe.captureStderr = true;
    auto pr = runProcess(probe);
    if (!pr.ok()) return fail("获取视频信息失败: " + pr.describe());
    auto info = parseJson(pr.out);
    // Both stay 0 when the first stream has no whole-number size; no box can then be computed and
    // the step ends at the empty check below.
    int width = 0, height = 0;
    if (info && info->is_object() && info->contains("streams") && (*info)["streams"].is_array() &&
        !(*info)["streams"].empty()) {
      const json& s = (*info)["streams"][0];
      if (s.is_object() && s.value("width", json()).is_number_integer()) width = s["width"].get<int>();
      if (s.is_object() && s.value("height", json()).is_number_integer()) height = s["height"].get<int>();
    } else {
      return fail("解析视频信息失败");
    }
    const auto boxes = mosaicPixelBoxes(a.regions, width, height);
    if (boxes.empty()) return fail("马赛克区域计算无效");
    progress("mosaic", "正在对 " + std::to_string(boxes.size()) + " 个区域打方格马赛克...", 40);
    // The graph numbers its overlays from 1, so the last label carries all the boxes: with two
    // boxes the mapped output is [base2]. The count must come from the pixel boxes, as unusable
    // regions were dropped.
    auto r = runFfmpegInto(toolCtx, a.ffmpeg,
                           {"-y", "-i", source->arg, "-filter_complex", mosaicFilterGraph(boxes), "-map",
                            "[base" + std::to_string(boxes.size()) + "]", "-c:v", "libx264", "-preset", "ultrafast",
                            "-crf", "23", "-c:a", "copy"},
                           a.chunkDir, mosaicName);
    if (!r.ok()) {
      progress("error", "打马赛克失败: " + r.describe(), 0);
      return fail("打马赛克失败: " + r.describe() + ", ffmpeg: " + r.err);
    }
    progress("mosaic_done", "马赛克处理完成，正在调整分辨率/帧率...", 50);
  } else {
    progress("mosaic_skipped", "未指定马赛克区域，跳过打码步骤，直接使用原视频片段识别...", 40);
    // The plain copy takes the same name as a pixelated clip, so the later steps need not know
    // which branch ran.
    PendingOutput copy(a.chunkDir, mosaicName);
    Status st = copyFile(source->file.path(), copy.path().string());
    if (st.ok()) st = copy.commit();
    if (!st.ok()) {
      const std::string why = shownText(st.error().message());
      return fail("复制切片失败: " + why);
    }
  }

  // The pixelated clip, as the file the step wrote: the input of the next two.
  const auto mosaicInput = ffmpegInputPath(mosaic);
  if (!mosaicInput) return fail("视频文件不存在或不是普通文件: " + mosaic.shown().string());

  // 3: the analysis format.
  {
    // The -2 keeps the picture's proportions and rounds the width to an even number: 1920x1080
    // becomes 426x240. This clip is made before the face step because it is the fallback when that
    // step fails.
    auto r = runFfmpegInto(toolCtx, a.ffmpeg,
                           {"-y", "-i", mosaicInput->arg, "-vf", "fps=1,scale=-2:240", "-an", "-c:v", "libx264",
                            "-preset", "veryfast", "-crf", "30"},
                           a.chunkDir, rawName);
    if (!r.ok()) return fail("调整分辨率/帧率失败: " + r.describe() + ", ffmpeg: " + r.err);
  }

  // 4: face boxes, else the plain clip.
  progress("annotate", "正在做人脸标注...", 55);
  const std::string projectDir = projectDirOfChunks(a.chunkDir);
  const BeneathPath* upload = &final;
  bool annotated = true;
  auto project = projectOfChunks(a.chunkDir);
  Status ann = project.ok() ? app.analysis.callees.annotateChunkFaces(a.ctx, mosaic.path().string(), final, *project, 0, 0)
                            : Status(project.error());
  if (!ann.ok()) {
    // Asked before the fallback: a cancelled run also makes the annotation fail, and would
    // otherwise go on to upload the plain clip.
    if (a.ctx && a.ctx->done()) {
      res.error = *a.ctx->err();
      return res;
    }
    logRaw("[prepareAndAnalyzeChunk] 人脸标注跳过（回退无标注片段）: " + shownText(ann.error().message()));
    // The clip and its flag change together, since each attempt tells the analysis whether the
    // uploaded file carries face boxes.
    upload = &raw;
    annotated = false;
  }

  // 5: the exchange; the pause between attempts cannot be cut short.
  progress("uploading", "正在上传 OSS 并提交 LLM 识别...", 60);
  AnalyzeRetry how;
  how.interruptibleWait = false;
  how.beforeWait = [&](int attempt, std::chrono::milliseconds wait) {
    // The wait is shown in whole seconds, so 5400 milliseconds reads as 5.
    progress("retry",
             "网络错误，" + formatFixed(static_cast<double>(wait.count()) / 1000.0, 0) + "秒后重试 (第" +
                 std::to_string(attempt) + "次)...",
             60);
  };
  auto r = runAnalyzeWithRetry(
      a.ctx,
      [&](int attempt) {
        AnalyzeFlowArgs f;
        f.clipPath = upload->path().string();
        f.clipShown = upload->shown().string();
        f.apiBase = a.apiBase;
        f.token = a.token;
        f.projectCode = a.projectCode;
        f.segmentIndex = seg;
        f.projectDir = projectDir;
        f.attempt = attempt;
        f.faceAnnotated = annotated;
        return runAnalyzeFlowOnce(app, f, a.ctx);
      },
      how);

  // 6: film times.
  if (r.ok()) {
    // The analysis counts from the start of the clip. For a clip cut at film second 30, a scene at
    // second 5 moves to 35; a clip from the film's start needs no shift.
    res.analysis = a.sceneStart > 0 ? shiftAnalysisText(*r, a.sceneStart) : *r;
    progress("done", "LLM 识别完成", 100);
    return res;
  }

  // 7: still rejected, or failed.
  const Error& e = r.error();
  progress("error", "LLM 识别失败: " + e.message(), 0);
  // A rejection is recognised by the error's text alone, so that text must arrive here unchanged.
  if (isAnalysisViolation(e.message())) {
    res.violationContext = extractViolationContext(e.message());
    res.violation = true;
    // The record is best effort: a failed save does not change what the caller gets.
    if (a.saveViolation)
      (void)saveViolationAnalysis(a.apiBase, a.token, a.projectCode, seg, e.message(), e.message(), a.startText,
                                  a.endText, res.violationContext);
    progress("violation", "视频仍被判定为违规内容", 0,
             {{"violation", true}, {"violation_context", res.violationContext}});
  }
  res.error = e;
  return res;
}

}  // namespace q
