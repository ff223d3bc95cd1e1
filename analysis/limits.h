// Time limits, retry waits and stream caps of the analysis. Process-wide and adjustable so that
// tests need not wait for them; the program never changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/context.h"

namespace q {

struct AnalysisLimits {
  std::chrono::milliseconds tokenRequest{30000};
  std::chrono::milliseconds upload{300000};
  std::chrono::milliseconds analyzeRequest{800000};  // bounds the whole stream too
  std::chrono::milliseconds clearRequest{30000};
  // Each look-up an answer needs: the film's path, a segment's times, the segment and scene lists.
  std::chrono::milliseconds lookupRequest{15000};
  std::chrono::milliseconds saveRequest{120000};
  // Every cut, probe, mosaic, conversion and detector run of the re-runs and the chunk export: a
  // generous bound, so that a hung tool cannot hold its caller, the segment guard and a worker.
  std::chrono::milliseconds toolRun{std::chrono::hours(2)};
  // How long CancelExportChunks waits after firing the cancel.
  std::chrono::milliseconds exportCancelWait{500};
  // What the stream reader holds at most (one block's data, the joined deltas).
  std::size_t streamHoldCap = 32u << 20;
  // The wait before a retry: false when `ctx` ended first (an interruptible wait).
  std::function<bool(const ContextPtr& ctx, std::chrono::milliseconds d)> sleep;
  // The retry jitter, a whole number of milliseconds in [0, 3999].
  std::function<int()> jitterMs;
};

AnalysisLimits& analysisLimits();
// Puts the defaults back (tests).
void resetAnalysisLimits();

}  // namespace q
