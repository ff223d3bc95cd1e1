// The straightforward evaluation of a cascade: every node point computed, rotated and clamped for
// every window. The detector must give exactly its detections; the benchmark measures against it.
#pragma once

#include <vector>

#include "roles/face_detector.h"

namespace q::testing {

std::vector<Detection> referenceRunCascade(const PicoCascade& c, const GrayFrame& f, const CascadeParams& p,
                                           double rotation);

}  // namespace q::testing
