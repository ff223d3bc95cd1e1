/*
 * Prepares a segment's re-run from the project's film: finds the film, reads the segment's times
 * and cuts that span into the chunk folder. beginSegmentRerun() takes the segment's guard first
 * and hands it on inside the SegmentRerun, while findSegmentFilm() alone takes none. The
 * SegmentRerun then supplies what cutWholeSegment() and pipelineArgs() need.
 */
#include "analysis/segment_recut.h"

#include <system_error>

#include "analysis/limits.h"
#include "analysis/result_parse.h"
#include "analysis/segment.h"
#include "core/numbers.h"
#include "media/project_film.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

ChunkPipelineArgs SegmentRerun::pipelineArgs(const BeneathPath& cut, double start, const std::string& startText,
                                             const std::string& endText, const std::string& ffmpeg) const {
  ChunkPipelineArgs a;
  a.ctx = ctx;
  a.source = cut;
  a.segmentIndex = segmentIndex;
  a.chunkDir = chunkDir;
  a.saveViolation = true;
  a.sceneStart = start;
  a.ffmpeg = ffmpeg;
  a.token = token;
  a.apiBase = apiBase;
  a.projectCode = projectCode;
  a.startText = startText;
  a.endText = endText;
  return a;
}

LookupWait analysisLookupWait(const ContextPtr& ctx) { return LookupWait{analysisLimits().lookupRequest, ctx}; }

Result<SegmentRerun> findSegmentFilm(const ContextPtr& ctx, const std::string& projectCode, int segmentIndex,
                                     const std::string& token, const std::string& apiBase, const BeneathPath& chunkDir) {
  auto named = lookupFilmPath(projectCode, token, apiBase, analysisLookupWait(ctx));
  // A failed look-up, an empty name and an unusable path are kept as three separate errors, so the
  // message shows at which step the film was lost.
  if (!named.ok()) return Error::wrap("获取原始视频路径失败: ", named.error());
  std::string film = std::move(*named);
  if (film.empty()) return Error("原始视频路径未设置");
  if (!isUsableFilmPath(film)) return Error("原始视频文件不存在");
  return SegmentRerun{ctx, projectCode, segmentIndex, token, apiBase, chunkDir, std::move(film)};
}

Result<SegmentRerun> beginSegmentRerun(const ContextPtr& ctx, const std::string& projectCode, int segmentIndex,
                                       const std::string& token, const std::string& apiBase) {
  // Checked before the code is used as a guard key or to open a folder.
  if (!isValidProjectCode(projectCode)) return Error("无效的项目编码");
  auto guard = SegmentGuard::acquire(ctx, projectCode, segmentIndex);
  if (!guard) return Error("任务已取消");
  auto dir = chunkDirOf(projectCode);
  if (!dir.ok()) return dir.error();
  auto run = findSegmentFilm(ctx, projectCode, segmentIndex, token, apiBase, *dir);
  // Only a successful run takes the guard over, and the segment stays held as long as that run
  // lives. On an error the local guard releases it at return.
  if (run.ok()) run->guard.emplace(std::move(*guard));
  return run;
}

Result<SegmentSpan> cutWholeSegment(App& app, const SegmentRerun& run, const ContextPtr& cutCtx,
                                    const std::string& ffmpeg, const std::string& name) {
  const int seg = run.segmentIndex;
  auto looked = lookupPieceTimes(run.projectCode, seg, run.token, run.apiBase, analysisLookupWait(run.ctx));
  if (!looked.ok()) return Error::wrap("查询段落 " + std::to_string(seg) + " 失败: ", looked.error());
  // The request itself succeeded but brought no times, so there is no reason to append.
  if (!*looked) return Error("查询段落 " + std::to_string(seg) + " 失败");
  const PieceTimes& times = **looked;
  SegmentSpan span{times.start, times.end, parseFlexibleTime(times.start), parseFlexibleTime(times.end)};
  // Equal times are refused too, so the cut's duration is above zero: 600 to 1200 gives 600
  // seconds, 600 to 600 is an error.
  if (span.start < 0 || span.start >= span.end) {
    return Error("段落起止时间无效: start=" + span.startText + ", end=" + span.endText);
  }
  emitMosaicProgress(app, seg, "slice",
                     "正在从原视频切片 " + span.startText + " → " + span.endText + " (时长 " +
                         formatFixed(span.end - span.start, 0) + "s) ...",
                     10);
  std::string stderrText;
  Status st = cutFilmSpan(cutCtx, ffmpeg, run.film, span.start, span.end - span.start, run.chunkDir, name, &stderrText);
  if (!st.ok()) {
    // The context is looked at only after a failed cut: a cancelled one sends no "error" progress,
    // and a cut that finished just before the cancel still returns its span.
    if (cutCtx && cutCtx->done()) return Error("已取消");
    emitMosaicProgress(app, seg, "error", "视频切片失败: " + st.error().message(), 0);
    return Error("视频切片失败: " + st.error().message() + ", ffmpeg: " + stderrText);
  }
  return span;
}

// The outcome of the removal is dropped, since a destructor has no caller to tell.
RemoveOnReturn::~RemoveOnReturn() { (void)place.remove(); }

}  // namespace q
