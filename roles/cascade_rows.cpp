#include "roles/cascade_rows.h"

#include <algorithm>

namespace q::cascade {

ScalePlan::ScalePlan(const PicoCascade& c, int cosQ, int sinQ) : c_(c), nodes_(1 << c.depth()) {
  const std::size_t slots = static_cast<std::size_t>(c.treeCount()) * 2 * nodes_;
  turnedRows_.assign(slots, 0);
  turnedCols_.assign(slots, 0);
  flat_.assign(slots, 0);
  for (int t = 0; t < c.treeCount(); ++t)
    for (int n = 1; n < nodes_; ++n) {
      const std::int8_t* code = c.nodeCodes(t, n);
      for (int k = 0; k < 2; ++k) {
        const std::size_t at = (static_cast<std::size_t>(t) * nodes_ + n) * 2 + k;
        const int r = cosQ * code[2 * k] - sinQ * code[2 * k + 1];
        const int col = sinQ * code[2 * k] + cosQ * code[2 * k + 1];
        turnedRows_[at] = r;
        turnedCols_[at] = col;
        minRow_ = std::min(minRow_, r);
        maxRow_ = std::max(maxRow_, r);
        minCol_ = std::min(minCol_, col);
        maxCol_ = std::max(maxCol_, col);
      }
    }
}

namespace {

// cascadePointOffset in 32 bits: a turned point is below 128 * 257 * sqrt(2) < 2^16 and a window
// at most 2^15, so the products fit. Built for wider vectors too where the processor has them.
#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void flatOffsets(const std::int32_t* rows, const std::int32_t* cols, int n, std::int32_t s, std::int32_t stride,
                 std::int32_t* out) {
  for (int i = 0; i < n; ++i) out[i] = ((s * rows[i]) >> 16) * stride + ((s * cols[i]) >> 16);
}

}  // namespace

void ScalePlan::build(int t) {
  const std::size_t at = static_cast<std::size_t>(t) * 2 * nodes_;
  flatOffsets(&turnedRows_[at], &turnedCols_[at], 2 * nodes_, scale_, stride_, &flat_[at]);
}

namespace {

// Tree by tree: every window still in the running takes the tree before any goes on to the next,
// in interleaved groups, so the processor works on several independent node chains at once
// instead of waiting on one.
constexpr int kGroup = 16;

template <int D>
int run(ScalePlan& plan, const std::uint8_t* origin, std::int32_t* at, float* sums, int m) {
  const int d = D > 0 ? D : plan.depth();
  const int N = 1 << d;
  const int trees = plan.trees();
  for (int i = 0; i < m; ++i) sums[i] = 0.0f;
  for (int t = 0; t < trees && m > 0; ++t) {
    plan.ensure(t);
    const std::int32_t* off = plan.offsets(t);
    const float* leaves = plan.leaves(t);
    const float thr = plan.threshold(t);
    int kept = 0;
    for (int i = 0; i < m; i += kGroup) {
      const int n = std::min(kGroup, m - i);
      const std::uint8_t* p[kGroup];
      int idx[kGroup];
      for (int g = 0; g < kGroup; ++g) {
        p[g] = origin + at[i + (g < n ? g : n - 1)];
        idx[g] = 1;
      }
      for (int j = 0; j < d; ++j)
        for (int g = 0; g < kGroup; ++g) {
          const std::int32_t* o = off + 2 * idx[g];
          idx[g] = 2 * idx[g] + (p[g][o[0]] <= p[g][o[1]] ? 1 : 0);
        }
      // Without branches: whether a window stays is as good as random to the processor.
      for (int g = 0; g < n; ++g) {
        const float o = sums[i + g] + leaves[idx[g] - N];
        at[kept] = at[i + g];
        sums[kept] = o;
        kept += o <= thr ? 0 : 1;
      }
    }
    m = kept;
  }
  return m;
}

}  // namespace

int runTrees(ScalePlan& plan, const std::uint8_t* origin, std::int32_t* at, float* sums, int m) {
  return plan.depth() == 6 ? run<6>(plan, origin, at, sums, m) : run<0>(plan, origin, at, sums, m);
}

}  // namespace q::cascade
