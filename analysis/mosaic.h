// Mosaic boxes over a clip: the record the page sends, its conversion to whole pixels of one
// frame size, and the filter graph that pixelates every box on its own time window. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "media/mosaic_region.h"

namespace q {

// The page's JSON text of a list of boxes; null reads as no boxes. The error is the decoder's cause.
Result<std::vector<MosaicRegion>> decodeMosaicRegions(const std::string& text);
json mosaicRegionJson(const MosaicRegion& r);

struct PixelBox {
  int left = 0, top = 0, width = 0, height = 0;
  double start = 0, end = 0;
};

// Boxes narrower or lower than 4 pixels after clipping to the frame are dropped, and so is a box
// with a field that is not a finite number.
std::vector<PixelBox> mosaicPixelBoxes(const std::vector<MosaicRegion>& regions, int frameWidth, int frameHeight);

// "[0:v]split=N+1[s0]..[sN];..." ending in the label "[baseN]"; `boxes` must not be empty.
std::string mosaicFilterGraph(const std::vector<PixelBox>& boxes);

}  // namespace q
