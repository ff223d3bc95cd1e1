/*
 * Takes one time span of the film through export, face annotation, analysis and conversion to film
 * time, and returns a result that is finished, failed or paused. The raw clip is cut first and
 * kept; the annotated clip is made from the film, or copied from the raw clip when annotation
 * fails, and the analysis reads the files in the chunk folder. A segment guard covers the piece's
 * files for the whole run, while the exporter's slot is given back before the long analysis
 * request. Cancellation is checked after each slow step and gives a paused result, not an error.
 */
#include "analysis/piece.h"

#include <system_error>

#include "analysis/jobs.h"
#include "analysis/protocol_errors.h"
#include "analysis/result_parse.h"
#include "analysis/segment.h"
#include "analysis/segment_guard.h"
#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/debuglog.h"
#include "media/ffmpeg_paths.h"
#include "media/place_output.h"
#include "media/probe.h"
#include "media/timetext.h"
#include "media/tools.h"
#include "shell/app.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// Turns the zero-based index into the number shown to people: 0 becomes "1".
std::string n1(int i) { return std::to_string(i + 1); }

// Runs `fn` once, whoever asks first: the worker after the annotation or the way out.
class OnceRelease {
 public:
  // Only a reference is kept, so the caller's function must outlive this object. A temporary
  // passed here would dangle by the time the destructor runs.
  explicit OnceRelease(const std::function<void()>& fn) : fn_(fn) {}
  ~OnceRelease() { run(); }
  // The flag is set even when there is no function to call, and it makes the destructor's later
  // call a no-op.
  void run() {
    if (!done_ && fn_) fn_();
    done_ = true;
  }

 private:
  const std::function<void()>& fn_;
  bool done_ = false;
};

}  // namespace

Status exportAnalysisChunk(const ContextPtr& ctx, const std::string& videoPath, const BeneathPath& folder,
                           const std::string& name, double start, double duration) {
  auto input = ffmpegInputPath(videoPath);
  if (!input) return Error("视频文件不存在: " + videoPath);
  // Written under a name of its own: a cut that fails or is cancelled leaves no half clip behind,
  // and a link planted at the name is replaced by the rename, never written through.
  auto made = NewFile::make(folder, name);
  if (!made.ok()) return made.error();
  NewFile& part = *made;
  ProcessOptions o;
  // -ss and -t stand before -i, so they limit what is read from the input. In the scale filter -2
  // derives the width from the aspect ratio and keeps it even, as the encoder's usual pixel format
  // needs: 1920x1080 becomes 426x240.
  o.argv = {findFFmpeg(), "-y", "-ss", formatFixed(start, 3), "-t", formatFixed(duration, 3), "-i", input->arg,
            "-vf", "fps=1:start_time=0,scale=-2:240", "-an", "-c:v", "libx264", "-preset", "veryfast",
            "-crf", "30", ffmpegFilePath(part.path())};
  o.ctx = ctx;
  o.captureStdout = false;
  auto r = runProcess(o);
  if (!r.ok()) {
    // A cancelled context also makes the process fail, so it is asked first; otherwise a cancel
    // would be reported as an ffmpeg error.
    if (ctx && ctx->done()) return *ctx->err();
    return Error(r.describe() + "\n" + toolOutputTail(shownText(r.err)));
  }
  // ffmpeg ends well with an empty picture where its seek found nothing to decode (a stream with
  // few keyframes, a time past the end): caught here, where the piece and its time are known.
  // Counted on the file ffmpeg wrote, opened the one way.
  auto written = folder.below(part.madeName());
  const auto check = written.ok() ? ffmpegInputPath(*written) : Result<FfmpegInput>(written.error());
  if (!check) return Error::wrap("检查切出的片段失败: ", check.error());
  auto frames = countPictureFrames(check->file.path(), ctx);
  if (!frames.ok()) {
    if (ctx && ctx->done()) return *ctx->err();
    return Error("检查切出的片段失败: " + frames.error().message());
  }
  if (*frames == 0) {
    return Error("切出的片段没有画面（" + formatSeconds(start) + " - " + formatSeconds(start + duration) +
                 "），该时段的画面无法解码");
  }
  // The final name appears only after the frame count has passed. processSegmentParallel relies on
  // this when it reuses a raw clip merely because it exists.
  if (Status st = part.commit(name); !st.ok()) return Error(st.error().message() + "\n");
  return Status::OK();
}

ParallelSegResult processSegmentParallel(App& app, const ContextPtr& runCtx, const PieceJob& job,
                                         const ProgressEmitter& emit, const std::function<void()>& release) {
  const int i = job.index;
  const double start = job.start, end = job.end;
  tsDebugLog("[TIMESTAMP_DEBUG] segIndex=%d segStart=%.3f segEnd=%.3f", i, start, end);
  auto checkedRaw = chunkFile(job.chunkDir, i, "_raw.mp4");
  auto checkedClip = chunkFile(job.chunkDir, i, ".mp4");
  auto checkedMarker = chunkFile(job.chunkDir, i, ".annotated");
  // Built before the guard is awaited, so the slot is also given back on the paused and failed
  // returns below.
  OnceRelease slot(release);
  // The piece's files are the segment's: a page-started re-run waits for them.
  auto guard = SegmentGuard::acquire(runCtx, job.projectCode, i);
  if (!guard) return ParallelSegResult::paused(i);
  ParallelSegResult out;
  out.Index = i;
  // Returns a copy of `out` as it stands, so flags set before the call, such as
  // InsufficientTokens, travel with the error.
  auto fail = [&out](std::string e) {
    out.Error = std::move(e);
    return out;
  };
  // The wait for the guard may have been long, so a cancel during it is caught before any file is
  // touched.
  if (runCtx->done()) return ParallelSegResult::paused(i);
  for (const auto* c : {&checkedRaw, &checkedClip, &checkedMarker})
    if (!c->ok()) return fail(c->error().message());
  const BeneathPath &raw = *checkedRaw, &clip = *checkedClip, &marker = *checkedMarker;
  auto shown = [&job](const Error& e) { return shownText(e.message()); };

  const double d = end - start;
  json scenesToSave = json::array(), scenesToShow, payload;
  // A span shorter than one second is neither cut nor analysed. For 600.0 to 600.5 the result is
  // no error, a null Scenes and a Parsed holding just an empty "scenes" array.
  if (d >= 1) {
    std::error_code ec;
    // A raw clip from an earlier run is reused, which spares a resumed piece the export.
    if (!fs::exists(raw.path(), ec)) {
      emit({{"status", "exporting"},
            {"current", i + 1},
            {"message", "第 " + n1(i) + " 段导出子段1: " + formatSeconds(start) + " - " + formatSeconds(end)}});
      Status st = exportAnalysisChunk(runCtx, job.videoPath, job.chunkDir, chunkName(i, "_raw.mp4"), start, d);
      if (!st.ok()) {
        if (runCtx->done()) return ParallelSegResult::paused(i);
        return fail("导出识别片段失败(段" + n1(i) + "): " + st.error().message());
      }
    }
    (void)marker.remove();
    // The old marker is removed before the clip is rewritten, so that an interrupted annotation
    // does not leave it describing a different clip. Afterwards "1" stands for an annotated clip
    // and "0" for the plain copy.
    emit({{"status", "annotating"}, {"current", i + 1}, {"message", "第 " + n1(i) + " 段子段1人脸标注中..."}});
    auto project = projectOfChunks(job.chunkDir);
    Status ann = project.ok() ? app.analysis.callees.annotateChunkFaces(runCtx, job.videoPath, clip, *project, start, d)
                              : Status(project.error());
    // The marker and the plain copy are written beside their names and renamed over them.
    if (ann.ok()) {
      (void)atomicWriteFile(marker, "1", 0644);
    } else {
      // Must come before the fallback: a cancelled annotation is no reason to store the plain copy
      // and go on.
      if (runCtx->done()) return ParallelSegResult::paused(i);
      logRaw("[processSegmentParallel] 段 " + n1(i) + " 人脸标注跳过（回退无标注片段）: " + shown(ann.error()));
      auto bytes = readFile(raw, kPieceMaxBytes);
      if (!bytes.ok()) return fail("读取raw chunk失败(段" + n1(i) + "): " + shown(bytes.error()));
      Status w = atomicWriteFile(clip, *bytes, 0644);
      if (!w.ok()) return fail("写入chunk失败(段" + n1(i) + "): " + shown(w.error()));
      (void)atomicWriteFile(marker, "0", 0644);
    }
    // From here on the piece waits for the network and no longer cuts video, so another piece may
    // have the slot.
    slot.run();
    if (runCtx->done()) return ParallelSegResult::paused(i);

    emit({{"status", "analyzing"},
          {"current", i + 1},
          {"duration", d},
          {"chunkStart", start},
          {"segmentIndex", i},
          {"message", "提交第 " + n1(i) + " 段子段1到片段分析API (" + formatSeconds(start) + " - " +
                          formatSeconds(end) + ")"}});
    const std::string text =
        analyzeSegmentVideoWithCtx(app, runCtx, job.projectCode, i, job.token, job.apiBase, nullptr, &job.chunkDir);
    if (runCtx->done()) return ParallelSegResult::paused(i);

    ChunkAnalysis parsed = parseChunkAnalysisResult(text);
    if (parsed.error) {
      // Only a refusal the back end reported counts as rejected content: an analysis that
      // could not be read may mention the words for other reasons.
      std::string failure;
      // The text is read again as an envelope because the parse error alone does not tell whether
      // the back end refused the piece or its answer was malformed.
      if (auto env = parseJson(text); env && env->is_object() && !jsonBool(*env, "success"))
        failure = jsonString(*env, "error");
      if (!failure.empty() && isAnalysisViolation(failure)) {
        resplitViolation(app, runCtx, job, text, emit, out, scenesToSave, scenesToShow, payload);
        // A re-split that was paused midway may have filled some scenes; a fresh paused result
        // drops them.
        if (out.Paused) return ParallelSegResult::paused(i);
      } else if (parsed.error->is(ErrorKind::InsufficientTokens)) {
        std::string e;
        if (auto env = parseJson(text); env && env->is_object()) e = jsonString(*env, "error");
        out.InsufficientTokens = true;
        return fail(e.empty() ? parsed.error->message() : e);
      } else {
        return fail("分析片段失败(段" + n1(i) + "子段1): " + parsed.error->message());
      }
    } else {
      // The scene list has to be non-empty on this branch, since front() is called on it here and
      // on its copy below.
      const json& first = parsed.scenes.front();
      tsDebugLog("[TIMESTAMP_DEBUG] segIndex=%d stepNum=%d cur.start=%.3f LLM原始 scenes[0]: start_time=%s "
                 "end_time=%s scenes_count=%d",
                 i, 1, start, jsonString(first, "start_time").c_str(), jsonString(first, "end_time").c_str(),
                 static_cast<int>(parsed.scenes.size()));
      // Two separate copies, because each list is shifted in place and they go to different parts
      // of the result.
      json save = deepCopySceneMapsSubset(parsed.scenes, static_cast<long>(parsed.scenes.size()));
      json show = deepCopySceneMapsSubset(parsed.scenes, static_cast<long>(parsed.scenes.size()));
      // Decides whether the scene times are already film time. For a piece starting at 1800, a
      // first scene at 5 is clip time and moves to 1805, while a first scene at 1805 is left
      // alone. The first scene decides for the whole list, and exactly 1200 still counts as clip
      // time.
      const bool absolute = parseAnalysisSceneStart(first) > 1200;
      tsDebugLog("[TIMESTAMP_DEBUG] segIndex=%d stepNum=%d isLikelyAbsoluteScenes=%s", i, 1,
                 absolute ? "true" : "false");
      if (!absolute) {
        adjustSceneSliceAbsoluteTime(save, start);
        adjustSceneSliceAbsoluteTime(show, start);
        tsDebugLog("[TIMESTAMP_DEBUG] segIndex=%d stepNum=%d adjustSceneSliceAbsoluteTime(%.3f)后 scenes[0]: "
                   "start_time=%s end_time=%s",
                   i, 1, start, jsonString(save.front(), "start_time").c_str(), jsonString(save.front(), "end_time").c_str());
      }
      scenesToSave = std::move(save);
      scenesToShow = std::move(show);
      payload = std::move(parsed.payload);
    }
  }

  // Step 14: the result.
  json stored = json::object();
  // The payload's own "scenes" are left out because they hold the times before the shift; the
  // adjusted list is stored instead.
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it)
      if (it.key() != "scenes") stored[it.key()] = it.value();
  stored["scenes"] = scenesToSave;
  out.Parsed = std::move(stored);
  out.Scenes = std::move(scenesToShow);
  int k = 0;
  for (const auto& sc : out.Parsed["scenes"]) {
    tsDebugLog("[TIMESTAMP_DEBUG] segIndex=%d 最终 allScenesForSave[%d]: start_time=%s end_time=%s", i, k++,
               jsonString(sc, "start_time").c_str(), jsonString(sc, "end_time").c_str());
  }
  // Covers pieces under one second, which never reach the earlier release; for the others this
  // does nothing.
  slot.run();
  return out;
}

}  // namespace q
