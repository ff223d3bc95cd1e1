// One mosaic box as the page sends it; the re-analysis and every export read the same record.
#pragma once

#include <optional>
#include <string>

namespace q {

struct MosaicRegion {
  double x = 0, y = 0, w = 0, h = 0;  // fractions of the frame
  double startSec = 0, endSec = 0;    // seconds on the clock of the stream the box is laid on
  std::string mode;                   // "", "mosaic", "block", "grayscale" (exports only)
  std::optional<int> sceneLocalIndex;
};

}  // namespace q
