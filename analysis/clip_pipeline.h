// The clip pipeline of the re-runs: one cut clip (a scene or a whole segment) gets its boxes
// pixelated, the analysis format (1 frame a second, 240 rows, silent), face boxes, the upload and
// the streamed analysis with retries; scene times come back in film time, and a clip the back end
// still rejects can be recorded there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/mosaic.h"
#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace q {

class App;

struct ChunkPipelineArgs {
  ContextPtr ctx;
  BeneathPath source;  // the cut clip, a file of the chunk folder
  int segmentIndex = 0;
  BeneathPath chunkDir;  // the opened chunk folder: the pipeline's files go there
  bool saveViolation = false;
  double sceneStart = 0;  // film seconds of the clip's start
  std::string ffmpeg, token, apiBase, projectCode;
  std::vector<MosaicRegion> regions;
  std::string startText, endText;
  std::string prefix;  // opens every message of the pipeline
};

struct ChunkPipelineResult {
  std::string analysis;
  std::string violationContext;
  bool violation = false;
  std::optional<Error> error;
};

ChunkPipelineResult prepareAndAnalyzeChunk(App& app, const ChunkPipelineArgs& a);

// "mosaic-analysis-progress" {"segmentIndex", "stage", "message", "progress"} plus `extra`.
void emitMosaicProgress(App& app, int segmentIndex, const std::string& stage, const std::string& message,
                        int progress, const json& extra = json::object());

// The analysis text with its scene list moved by `offset` seconds; unchanged when the text does
// not parse or holds no object scene.
std::string shiftAnalysisText(const std::string& analysis, double offset);

// The ffmpeg cut of [start, start + length] of `film` (seconds, "%.3f"), re-encoded with sound,
// into `name` of the opened `folder` (written under a name of its own, renamed when whole).
// The error text is the run's description; `stderrOut` gets the whole error output.
Status cutFilmSpan(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& film, double start,
                   double length, const BeneathPath& folder, const std::string& name, std::string* stderrOut);

}  // namespace q
