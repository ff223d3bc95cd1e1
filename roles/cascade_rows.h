// The inner loop of the face cascade: the windows of one size run through the trees.
#pragma once

#include <cstdint>
#include <vector>

#include "roles/face_detector.h"

namespace q::cascade {

// Every node point of one window size as an offset from the window centre into the padded frame
// (whose borders repeat the edge pixels, so no point needs clamping). Per tree, node n's two
// points sit side by side at [2n] and [2n + 1]. Trees are prepared when a window first reaches
// them: most windows are turned down by the first few trees.
class ScalePlan {
 public:
  ScalePlan(const PicoCascade& c, int cosQ, int sinQ);
  // How far the turned node points reach from the centre, in 1/65536 of the window: the offsets
  // at a size s are these times s, rounded down.
  int minRow() const { return minRow_; }
  int maxRow() const { return maxRow_; }
  int minCol() const { return minCol_; }
  int maxCol() const { return maxCol_; }
  // The row stride of the padded frame; set before the first size.
  void setStride(int stride) { stride_ = stride; }
  void setScale(int s) {
    scale_ = s;
    built_ = 0;
  }
  void ensure(int t) {
    while (built_ <= t) build(built_++);
  }
  const std::int32_t* offsets(int t) const { return &flat_[static_cast<std::size_t>(t) * 2 * nodes_]; }
  const float* leaves(int t) const { return c_.leafRow(t); }
  float threshold(int t) const { return c_.threshold(t); }
  int depth() const { return c_.depth(); }
  int trees() const { return c_.treeCount(); }

 private:
  void build(int t);
  const PicoCascade& c_;
  const int nodes_;
  int stride_ = 0;
  int minRow_ = 0, maxRow_ = 0, minCol_ = 0, maxCol_ = 0;
  int scale_ = 0;
  int built_ = 0;
  // The turned node points in 1/65536 of the window (rows, then columns), laid out as flat_.
  std::vector<std::int32_t> turnedRows_, turnedCols_;
  std::vector<std::int32_t> flat_;
};

// Runs the windows centred at origin + at[i] (i < m) through every tree in order; those that pass
// them all stay at the front, in order, with their sums in `sums`. Returns how many. The windows
// of all rows of a size go in together, so the few that get far share each tree's set-up.
int runTrees(ScalePlan& plan, const std::uint8_t* origin, std::int32_t* at, float* sums, int m);

}  // namespace q::cascade
