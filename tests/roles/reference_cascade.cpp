/*
 * Slides a square window over the frame at growing scales and runs the trees of the cascade on it,
 * adding up leaf values until a tree's threshold rejects the window. Windows that pass are
 * returned in scan order; overlapping ones stay separate, since nothing is merged here.
 */
#include "reference_cascade.h"

#include <algorithm>

namespace q::testing {

std::vector<Detection> referenceRunCascade(const PicoCascade& c, const GrayFrame& f, const CascadeParams& p,
                                           double rotation) {
  std::vector<Detection> out;
  int cosQ = 0, sinQ = 0;
  cascadeRotation(rotation, cosQ, sinQ);
  const int leaves = 1 << c.depth();
  for (int s = std::max(p.minSize, 1); s <= p.maxSize; s = nextCascadeScale(s, p.scaleFactor)) {
    if (std::min(f.rows, f.cols) < s) break;
    const int offset = s / 2 + 1;
    // At least 1, or a small shiftFactor * s would truncate to 0 and the scan would never advance.
    const int step = std::max(static_cast<int>(p.shiftFactor * s), 1);
    for (int r = offset; r <= f.rows - offset; r += step) {
      for (int col = offset; col <= f.cols - offset; col += step) {
        float o = 0;
        bool pass = true;
        for (int t = 0; t < c.treeCount() && pass; ++t) {
          int idx = 1;
          for (int j = 0; j < c.depth(); ++j) {
            const std::int8_t* code = c.nodeCodes(t, idx);
            int dr1, dc1, dr2, dc2;
            cascadePointOffset(code[0], code[1], s, cosQ, sinQ, dr1, dc1);
            cascadePointOffset(code[2], code[3], s, cosQ, sinQ, dr2, dc2);
            const int r1 = std::clamp(r + dr1, 0, f.rows - 1), c1 = std::clamp(col + dc1, 0, f.cols - 1);
            const int r2 = std::clamp(r + dr2, 0, f.rows - 1), c2 = std::clamp(col + dc2, 0, f.cols - 1);
            idx = 2 * idx + (f.pix[r1 * f.stride + c1] <= f.pix[r2 * f.stride + c2] ? 1 : 0);
          }
          // Nodes are numbered from 1 with children 2i and 2i+1, so after depth steps idx is in
          // [leaves, 2 * leaves).
          o += c.leaf(t, idx - leaves);
          if (o <= c.threshold(t)) pass = false;
        }
        if (pass) out.push_back(Detection{r, col, s, o - c.threshold(c.treeCount() - 1)});
      }
    }
  }
  return out;
}

}  // namespace q::testing
