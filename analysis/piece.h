// One piece of the chunked run: its raw clip, face annotation (or the plain copy), the analysis
// and its parsing into film-time scenes, and the hand-over of rejected pieces to the re-split.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace q {

class App;

struct ParallelViolationRange {
  double Start = 0, End = 0;
  std::string Raw, Err, Context;
};

struct ParallelSegResult {
  int Index = 0;
  json Scenes;  // the scenes to show (null when none)
  json Parsed;  // the analysis object to store, "scenes" = the scenes to save
  std::vector<ParallelViolationRange> ViolationRanges;
  std::string Error;
  bool Paused = false;
  bool InsufficientTokens = false;

  static ParallelSegResult paused(int index) {
    ParallelSegResult r;
    r.Index = index;
    r.Paused = true;
    return r;
  }
};

// Adds "code" and emits "chunked-analysis-progress".
using ProgressEmitter = std::function<void(json payload)>;

// The raw piece, `name` in the opened `folder`: 1 frame per second, 240 rows, silent; bound to
// `ctx`. Written under a name of its own and renamed when whole.
Status exportAnalysisChunk(const ContextPtr& ctx, const std::string& videoPath, const BeneathPath& folder,
                           const std::string& name, double start, double duration);

struct PieceJob {
  std::string videoPath, projectCode, token, apiBase;
  double start = 0, end = 0;
  int index = 0;
  BeneathPath chunkDir;  // opened
};

// `release` gives the exporter's slot back; it runs exactly once (after the annotation, or on
// the way out).
ParallelSegResult processSegmentParallel(App& app, const ContextPtr& runCtx, const PieceJob& job,
                                         const ProgressEmitter& emit, const std::function<void()>& release);

// Scene detection of a rejected piece (film seconds `start`, `duration`).
Result<json> runSceneDetectForViolation(const ContextPtr& ctx, const std::string& videoPath,
                                        const BeneathPath& chunkDir, int index, int subPiece, double start,
                                        double duration);

// The rejected piece's re-split: fills the result's scenes, payload and violation range.
// `resultText` is the analysis result as received.
void resplitViolation(App& app, const ContextPtr& runCtx, const PieceJob& job, const std::string& resultText,
                      const ProgressEmitter& emit, ParallelSegResult& out, json& scenesToSave,
                      json& scenesToShow, json& payload);

}  // namespace q
