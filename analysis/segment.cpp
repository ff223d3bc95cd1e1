/*
 * Analyses one segment again and answers with JSON text holding success, data and error. A piece
 * file that still lies in the chunk folder with its marker is analysed directly; otherwise the
 * segment is cut from the film once more and sent through the clip pipeline. The outer call
 * cancels the request before it, holds the segment's guard during the analysis, and then turns the
 * times of a direct answer into film times. The handle of the current request is shared through
 * app.analysis under segAnalyzeMu. The naming and opening of chunk files are here as well.
 */
#include "analysis/segment.h"

#include <system_error>

#include "analysis/clip_pipeline.h"
#include "analysis/protocol.h"
#include "analysis/protocol_errors.h"
#include "analysis/result_parse.h"
#include "analysis/segment_guard.h"
#include "analysis/segment_recut.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/tools.h"
#include "media/project_film.h"
#include "roles/work_dir.h"
#include "shell/app.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

// Index 7 with "_raw.mp4" gives "chunk_007_raw.mp4". The sweep for left files reads this shape
// back, so the two must change together.
std::string chunkName(int index, const std::string& suffix) { return "chunk_" + formatPadded(index, 3) + suffix; }

Result<BeneathPath> chunkFile(const BeneathPath& chunkDir, int index, const std::string& suffix) {
  return chunkDir.below(chunkName(index, suffix));
}

std::string projectDirOfChunks(const BeneathPath& chunkDir) { return chunkDir.shown().parent_path().string(); }

Result<BeneathPath> projectOfChunks(const BeneathPath& chunkDir) { return folderHolding(chunkDir); }

Result<BeneathPath> chunkDirOf(const std::string& projectCode) {
  // A refusal (a link, a bad code) is told as it is; only the making is "创建chunk目录失败".
  auto dir = projectPlaceOf(projectCode, "chunk");
  if (!dir.ok() && !dir.error().is(ErrorKind::NotFound)) return dir.error();
  // A folder that exists is used as it is; only one that was not found, or a place that holds no
  // folder, goes on to the making.
  if (dir.ok() && dir->isFolder()) return dir;
  dir = projectPlaceOf(projectCode, "chunk", MakeFolders::All);
  if (!dir.ok()) return Error("创建chunk目录失败: " + dir.error().message());
  if (!dir->isFolder()) return Error("创建chunk目录失败: 不是目录: " + dir->shown().string());
  return dir;
}

namespace {

// The segment cut again from the film and sent through the clip pipeline.
void recutSegment(App& app, const ContextPtr& ctx, const std::string& projectCode, int segmentIndex,
                  const std::string& token, const std::string& apiBase, const BeneathPath& dir, json& out) {
  // After a cancel, the error of the step it broke off says little, so the answer reads "已取消"
  // instead. The caller has preset success to false, so the error paths need to set only what
  // differs.
  auto cancelledOr = [&ctx](const Error& e) { return ctx && ctx->done() ? std::string("已取消") : e.message(); };
  auto run = findSegmentFilm(ctx, projectCode, segmentIndex, token, apiBase, dir);
  if (!run.ok()) {
    out["error"] = cancelledOr(run.error());
    return;
  }
  const std::string cutName = chunkName(segmentIndex, "_mosaic_src.mp4");
  auto cut = chunkFile(dir, segmentIndex, "_mosaic_src.mp4");
  if (!cut.ok()) {
    out["error"] = cut.error().message();
    return;
  }
  // Set up before the cut, so that a half-written file goes too, on every return. The cut lasts
  // until the pipeline below is through with it.
  RemoveOnReturn removeCut{*cut};
  const std::string ffmpeg = findFFmpeg();
  auto span = cutWholeSegment(app, *run, ctx, ffmpeg, cutName);
  if (!span.ok()) {
    out["error"] = cancelledOr(span.error());
    return;
  }
  const ChunkPipelineArgs a = run->pipelineArgs(*cut, span->start, span->startText, span->endText, ffmpeg);
  ChunkPipelineResult r = prepareAndAnalyzeChunk(app, a);
  // A violation is reported beside the error, even when the call was cancelled.
  if (r.error) {
    if (r.violation) {
      out["violation"] = true;
      out["violation_context"] = r.violationContext;
    }
    if (ctx && ctx->done()) {
      out["error"] = "已取消";
    } else {
      out["error"] = r.error->message();
      if (findErrorKind(*r.error, ErrorKind::InsufficientTokens)) out["insufficient_tokens"] = true;
    }
    return;
  }
  out["success"] = true;
  out["data"] = r.analysis;
}

}  // namespace

// Starts from a failure answer, and only the two success paths turn it round. direct, if given,
// becomes true only when the piece file itself is analysed, which tells the caller that the times
// in data count from the segment's start. A given chunkDir is used in place of opening the folder
// again.
std::string analyzeSegmentVideoWithCtx(App& app, const ContextPtr& ctx, const std::string& projectCode,
                                       int segmentIndex, const std::string& token, const std::string& apiBase,
                                       bool* direct, const BeneathPath* chunkDir) {
  json out = {{"success", false}, {"data", ""}, {"error", ""}};
  auto answer = [&out] { return dumpJson(out); };
  if (direct) *direct = false;
  if (!isValidProjectCode(projectCode)) {
    out["error"] = "无效的项目编码";
    return answer();
  }
  auto dir = chunkDir ? Result<BeneathPath>(*chunkDir) : chunkDirOf(projectCode);
  if (!dir.ok()) {
    out["error"] = dir.error().message();
    return answer();
  }
  auto clip = chunkFile(*dir, segmentIndex, ".mp4");
  auto marker = chunkFile(*dir, segmentIndex, ".annotated");
  for (const auto* c : {&clip, &marker}) {
    if (!c->ok()) {
      out["error"] = c->error().message();
      return answer();
    }
  }

  auto mark = readFile(*marker, kPieceMarkerMaxBytes);
  // Without its marker the clip's boxes are unknown; a marker that is there but cannot be read
  // (a FIFO, a folder) is said, and the piece is cut again.
  if (!mark.ok()) {
    if (!mark.error().is(ErrorKind::NotFound))
      logRaw("[analyzeSegmentVideo] 标注标记不可读，重新切段: " + shownText(mark.error().message()));
    (void)clip->remove();
  }
  std::error_code ec;
  // With an error code, exists answers false instead of throwing, so a clip that cannot be looked
  // up is cut again like a missing one.
  if (mark.ok() && fs::exists(clip->path(), ec)) {
    if (direct) *direct = true;
    // The marker's content matters, not just its presence: "1" with or without surrounding blanks
    // means annotated, and anything else, empty included, means not.
    const bool annotated = trimAscii(*mark) == "1";
    // The arguments are built anew for each try, as they carry the attempt's number.
    auto r = runAnalyzeWithRetry(ctx, [&](int attempt) {
      AnalyzeFlowArgs a;
      a.clipPath = clip->path().string();
      a.clipShown = clip->shown().string();
      a.apiBase = apiBase;
      a.token = token;
      a.projectCode = projectCode;
      a.segmentIndex = segmentIndex;
      a.projectDir = projectDirOfChunks(*dir);
      a.attempt = attempt;
      a.faceAnnotated = annotated;
      return runAnalyzeFlowOnce(app, a, ctx);
    });
    if (r.ok()) {
      out["success"] = true;
      out["data"] = *r;
    } else if (ctx && ctx->done()) {
      out["error"] = "已取消";
    } else if (r.error().is(ErrorKind::InsufficientTokens)) {
      out["error"] = r.error().message();
      out["insufficient_tokens"] = true;
    } else {
      out["error"] = r.error().message();
    }
    return answer();
  }
  recutSegment(app, ctx, projectCode, segmentIndex, token, apiBase, *dir, out);
  return answer();
}

std::string AnalyzeSegmentVideo(App& app, const std::string& projectCode, int segmentIndex, const std::string& token,
                                const std::string& apiBase) {
  AnalysisJobs& j = app.analysis;
  ContextPtr ctx;
  CancelFunc cancel;
  std::uint64_t me = 0;
  {
    std::lock_guard<std::mutex> lk(j.segAnalyzeMu);
    // A new request replaces the running one. Cancelling the old and registering the new under one
    // lock keeps two calls from both taking themselves for the current one.
    if (j.segAnalyzeCancel) j.segAnalyzeCancel();
    std::tie(ctx, cancel) = withCancel(app.jobParent());
    j.segAnalyzeCancel = cancel;
    // The number tells calls apart at the end: if call 5 starts while 4 is running, 4 finds 5 as
    // the owner and leaves its handle alone.
    me = ++j.segAnalyzeCalls;
    j.segAnalyzeOwner = me;
  }
  app.emit("segment-analysis-progress",
           {{"segmentIndex", segmentIndex}, {"stage", "start"}, {"message", "开始识别"}, {"progress", 0}});
  std::string result;
  bool direct = false;
  // A bad code needs no guard: the call refuses it before it touches a folder, and the refusal
  // text comes from there.
  if (!isValidProjectCode(projectCode)) {
    result = analyzeSegmentVideoWithCtx(app, ctx, projectCode, segmentIndex, token, apiBase);
  } else if (auto guard = SegmentGuard::acquire(ctx, projectCode, segmentIndex)) {
    result = analyzeSegmentVideoWithCtx(app, ctx, projectCode, segmentIndex, token, apiBase, &direct);
  } else {
    result = dumpJson(json{{"success", false}, {"data", ""}, {"error", "已取消"}});
  }
  // The piece file counts from the segment's start; the page wants film times. A back end that
  // does not name them in time fails the answer rather than hand over piece times as film times.
  if (direct) {
    auto out = parseJson(result);
    // A failed answer has no times to move and is passed on unchanged.
    if (out && jsonBool(*out, "success") && (*out)["data"].is_string()) {
      auto times = lookupPieceTimes(projectCode, segmentIndex, token, apiBase, analysisLookupWait(ctx));
      if (!times.ok()) {
        (*out)["success"] = false;
        (*out)["data"] = "";
        (*out)["error"] = ctx->done() ? std::string("已取消")
                                      : "查询段落 " + std::to_string(segmentIndex) + " 失败: " + times.error().message();
        result = dumpJson(*out);
      } else if (*times) {
        // For a segment that starts at 1200 s, a time 15 s into the piece becomes 1215 s. A start
        // of 0 needs no shift, and if the lookup succeeds but has no times for the segment, the
        // answer stays as it is.
        const double start = parseFlexibleTime((*times)->start);
        if (start > 0) {
          (*out)["data"] = shiftAnalysisText((*out)["data"].get<std::string>(), start);
          result = dumpJson(*out);
        }
      }
    }
  }
  // Sent after failed and cancelled calls too; the outcome itself is only in the returned JSON.
  app.emit("segment-analysis-progress",
           {{"segmentIndex", segmentIndex}, {"stage", "done"}, {"message", "识别完成"}, {"progress", 100}});
  {
    // Only this call's own handle: a newer call keeps its cancel.
    std::lock_guard<std::mutex> lk(j.segAnalyzeMu);
    if (j.segAnalyzeOwner == me) {
      j.segAnalyzeCancel = nullptr;
      j.segAnalyzeOwner = 0;
    }
  }
  // Ends this call's own context on every path, whether or not a newer call has already cancelled
  // it.
  cancel();
  return result;
}

// Answers true even when nothing was running. It clears the owner along with the handle and does
// not wait for the cancelled call, which ends by itself with its own answer.
bool CancelAnalyzeSegmentVideo(App& app) {
  AnalysisJobs& j = app.analysis;
  std::lock_guard<std::mutex> lk(j.segAnalyzeMu);
  if (j.segAnalyzeCancel) {
    j.segAnalyzeCancel();
    j.segAnalyzeCancel = nullptr;
    j.segAnalyzeOwner = 0;
  }
  return true;
}

}  // namespace q
