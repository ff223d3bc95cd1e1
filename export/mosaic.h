// Mosaic boxes as ffmpeg filter text: each box pixelated, greyed or painted black within its
// time window. Pure text work.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "media/mosaic_region.h"

namespace q {

// The boxes of a JSON list; entries that are not objects and fields of the wrong type are
// skipped (read as 0 or "").
std::vector<MosaicRegion> mosaicRegionsFromJson(const json& list);

// From `inputLabel` to `outputLabel` (brackets included); "" when the frame size is not positive
// or no box survives.
std::string buildMosaicFilterChain(const std::string& inputLabel, const std::string& outputLabel,
                                   const std::vector<MosaicRegion>& regions, int frameWidth, int frameHeight);

// The crop job's graph: the `before` filters on the decoded frames (the frame the boxes are
// measured on), the mosaic, then the `after` steps (rate, size), ending in "[vout]"; "" when no
// box survives.
std::string buildMosaicComplex(const std::vector<MosaicRegion>& regions, int frameWidth, int frameHeight,
                               const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace q
