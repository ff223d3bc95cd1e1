// What the re-runs of one segment from the film share: the project's film (and, for the page's
// mosaic re-analyses, the code check and the segment held), the whole segment cut again from the
// film, and the clip pipeline's arguments for a cut of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "analysis/clip_pipeline.h"
#include "analysis/segment_guard.h"
#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"
#include "media/project_film.h"

namespace q {

class App;

struct SegmentRerun {
  ContextPtr ctx;  // the pipeline's
  std::string projectCode;
  int segmentIndex = 0;
  std::string token, apiBase;
  BeneathPath chunkDir;  // the opened chunk folder
  std::string film;
  std::optional<SegmentGuard> guard;  // when this re-run took the segment itself

  // The pipeline's arguments for `cut`, a clip in the chunk folder that starts `start` film
  // seconds in; the place must outlive the pipeline.
  ChunkPipelineArgs pipelineArgs(const BeneathPath& cut, double start, const std::string& startText,
                                 const std::string& endText, const std::string& ffmpeg) const;
};

// The back end's look-ups that the re-runs' answers need, each waiting at most
// analysisLimits().lookupRequest (and ended with `ctx`).
LookupWait analysisLookupWait(const ContextPtr& ctx);

// The film the back end names for the project; the caller already holds the segment.
// Errors: "原始视频路径未设置", "原始视频文件不存在", "获取原始视频路径失败: " + why the back end
// gave no answer.
Result<SegmentRerun> findSegmentFilm(const ContextPtr& ctx, const std::string& projectCode, int segmentIndex,
                                     const std::string& token, const std::string& apiBase,
                                     const BeneathPath& chunkDir);

// The mosaic re-analyses' start: the code checked ("无效的项目编码"), the segment held unless
// `ctx` ends first ("任务已取消"), its chunk folder and the film.
Result<SegmentRerun> beginSegmentRerun(const ContextPtr& ctx, const std::string& projectCode, int segmentIndex,
                                       const std::string& token, const std::string& apiBase);

struct SegmentSpan {
  std::string startText, endText;
  double start = 0, end = 0;
};

// The segment's times from the back end, then the whole segment cut from the film into `name`
// of the chunk folder ("slice" progress at 10; "error" progress when the cut fails). A done
// `cutCtx` stops the cut ("已取消"); a null one lets it run to its end.
Result<SegmentSpan> cutWholeSegment(App& app, const SegmentRerun& run, const ContextPtr& cutCtx,
                                    const std::string& ffmpeg, const std::string& name);

// A temporary clip removed when the scope ends, whatever path it takes.
struct RemoveOnReturn {
  BeneathPath place;
  ~RemoveOnReturn();
};

}  // namespace q
