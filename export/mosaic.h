// Mosaic boxes as ffmpeg filter text: each box pixelated, greyed or painted black within its
// time window. Pure text work.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace q {

// One box as the page sends it: fractions of the frame, seconds on the filtered stream's clock.
struct MosaicRegion {
  double x = 0, y = 0, w = 0, h = 0;
  double start_sec = 0, end_sec = 0;
  std::string mode;
  int scene_local_index = 0;
};

// The boxes of a JSON list; entries that are not objects and fields of the wrong type are
// skipped (read as 0 or "").
std::vector<MosaicRegion> mosaicRegionsFromJson(const json& list);

// From `inputLabel` to `outputLabel` (brackets included); "" when the frame size is not positive
// or no box survives.
std::string buildMosaicFilterChain(const std::string& inputLabel, const std::string& outputLabel,
                                   const std::vector<MosaicRegion>& regions, int frameWidth, int frameHeight);

// The crop job's graph: the mosaic, then the optional rate and size steps, ending in "[vout]".
std::string buildMosaicComplex(const std::vector<MosaicRegion>& regions, int frameWidth, int frameHeight, int fps,
                               int outWidth, int outHeight, bool changeFps, bool changeSize);

}  // namespace q
