#include "roles/face_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace q {

namespace {

std::int32_t readI32(const unsigned char* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  std::int32_t out;
  std::memcpy(&out, &v, 4);
  return out;
}

float readF32(const unsigned char* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  float out;
  std::memcpy(&out, &v, 4);
  return out;
}

constexpr int kMaxDepth = 12;
constexpr int kMaxTrees = 1 << 16;
// Larger windows would only waste time on frames this program sees; it also keeps the fixed-point
// products far from overflow.
constexpr int kMaxWindow = 1 << 15;

// Per window size: for every node point its offset from the window centre, as rows and columns
// (for windows near the edges, whose points get clamped) and as a flat index into the frame (for
// all others). Trees are prepared when a window first reaches them: most windows are turned
// down by the first few trees.
class ScalePlan {
 public:
  ScalePlan(const PicoCascade& c, int cosQ, int sinQ, int stride)
      : c_(c), nodes_(1 << c.depth()), cosQ_(cosQ), sinQ_(sinQ), stride_(stride) {
    const std::size_t slots = static_cast<std::size_t>(c.treeCount()) * nodes_;
    flat_.assign(slots * 2, 0);
    rc_.assign(slots * 4, 0);
  }
  void setScale(int s) {
    scale_ = s;
    built_ = 0;
  }
  void ensure(int t) {
    while (built_ <= t) build(built_++);
  }
  const std::int32_t* flat(int t) const { return &flat_[static_cast<std::size_t>(t) * nodes_ * 2]; }
  const std::int16_t* rc(int t) const { return &rc_[static_cast<std::size_t>(t) * nodes_ * 4]; }
  int built() const { return built_; }

 private:
  void build(int t) {
    for (int n = 1; n < nodes_; ++n) {
      const std::int8_t* code = c_.nodeCodes(t, n);
      const std::size_t slot = static_cast<std::size_t>(t) * nodes_ + n;
      for (int k = 0; k < 2; ++k) {
        int dr = 0, dc = 0;
        cascadePointOffset(code[2 * k], code[2 * k + 1], scale_, cosQ_, sinQ_, dr, dc);
        rc_[slot * 4 + 2 * k] = static_cast<std::int16_t>(dr);
        rc_[slot * 4 + 2 * k + 1] = static_cast<std::int16_t>(dc);
        flat_[slot * 2 + k] = dr * stride_ + dc;
      }
    }
  }
  const PicoCascade& c_;
  const int nodes_;
  const int cosQ_, sinQ_, stride_;
  int scale_ = 0;
  int built_ = 0;
  std::vector<std::int32_t> flat_;
  std::vector<std::int16_t> rc_;
};

struct Scanner {
  const PicoCascade& c;
  const GrayFrame& f;
  ScalePlan& plan;
  const int depth;
  const int trees;

  // A window near the edges: each point is clamped to the nearest edge.
  bool clamped(int r, int col, float& q) {
    const int N = 1 << depth;
    float o = 0;
    for (int t = 0; t < trees; ++t) {
      if (t >= plan.built()) plan.ensure(t);
      const std::int16_t* pt = plan.rc(t);
      int idx = 1;
      for (int j = 0; j < depth; ++j) {
        const std::int16_t* n = pt + idx * 4;
        const int r1 = std::clamp(r + n[0], 0, f.rows - 1);
        const int c1 = std::clamp(col + n[1], 0, f.cols - 1);
        const int r2 = std::clamp(r + n[2], 0, f.rows - 1);
        const int c2 = std::clamp(col + n[3], 0, f.cols - 1);
        idx = 2 * idx + (f.pix[r1 * f.stride + c1] <= f.pix[r2 * f.stride + c2] ? 1 : 0);
      }
      o += c.leaf(t, idx - N);
      if (o <= c.threshold(t)) return false;
    }
    q = o - c.threshold(trees - 1);
    return true;
  }

  // The inside windows of one row, tree by tree: every window still in the running takes the
  // tree before any goes on to the next, in interleaved groups, so the processor works on several
  // independent node chains at once instead of waiting on one. The survivors keep their column
  // order, so the detections come in scan order.
  static constexpr int kGroup = 8;
  template <int D>
  void rowBatch(const std::uint8_t* rowBase, int r, int s, int* cols, float* scores, int m,
                std::vector<Detection>& out) {
    const int d = D > 0 ? D : depth;
    const int N = 1 << d;
    for (int i = 0; i < m; ++i) scores[i] = 0.0f;
    for (int t = 0; t < trees && m > 0; ++t) {
      if (t >= plan.built()) plan.ensure(t);
      const std::int32_t* ot = plan.flat(t);
      const float thr = c.threshold(t);
      int kept = 0;
      for (int i = 0; i < m; i += kGroup) {
        const int n = std::min(kGroup, m - i);
        const std::uint8_t* p[kGroup];
        int idx[kGroup];
        for (int g = 0; g < kGroup; ++g) {
          p[g] = rowBase + cols[i + (g < n ? g : n - 1)];
          idx[g] = 1;
        }
        for (int j = 0; j < d; ++j)
          for (int g = 0; g < kGroup; ++g)
            idx[g] = 2 * idx[g] + (p[g][ot[2 * idx[g]]] <= p[g][ot[2 * idx[g] + 1]] ? 1 : 0);
        for (int g = 0; g < n; ++g) {
          const float o = scores[i + g] + c.leaf(t, idx[g] - N);
          if (o <= thr) continue;
          cols[kept] = cols[i + g];
          scores[kept] = o;
          ++kept;
        }
      }
      m = kept;
    }
    const float last = c.threshold(trees - 1);
    for (int i = 0; i < m; ++i) out.push_back(Detection{r, cols[i], s, scores[i] - last});
  }
};

}  // namespace

void cascadeRotation(double rotation, int& cosQ, int& sinQ) {
  const double a = 2.0 * std::numbers::pi * rotation;
  cosQ = static_cast<int>(std::lround(std::cos(a) * 256.0));
  sinQ = static_cast<int>(std::lround(std::sin(a) * 256.0));
}

int nextCascadeScale(int scale, double scaleFactor) {
  const double grown = static_cast<double>(scale) * scaleFactor;
  if (!(grown < static_cast<double>(kMaxWindow) * 2)) return kMaxWindow * 2;
  return std::max(scale + 1, static_cast<int>(grown));
}

Result<std::shared_ptr<PicoCascade>> PicoCascade::unpack(std::string_view bytes) {
  if (bytes.size() < 16) return Error("cascade: too short (" + std::to_string(bytes.size()) + " bytes)");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::int32_t depth = readI32(p + 8);
  const std::int32_t trees = readI32(p + 12);
  if (depth < 1 || depth > kMaxDepth) return Error("cascade: bad tree depth " + std::to_string(depth));
  if (trees < 1 || trees > kMaxTrees) return Error("cascade: bad tree count " + std::to_string(trees));
  const std::size_t nodes = std::size_t{1} << depth;
  const std::size_t perTree = 4 * (nodes - 1) + 4 * nodes + 4;
  const std::size_t want = 16 + perTree * static_cast<std::size_t>(trees);
  if (bytes.size() != want)
    return Error("cascade: size " + std::to_string(bytes.size()) + " does not match its header (" +
                 std::to_string(want) + " bytes)");
  auto c = std::shared_ptr<PicoCascade>(new PicoCascade());
  c->depth_ = depth;
  c->trees_ = trees;
  c->nodes_ = static_cast<int>(nodes);
  c->codes_.assign(static_cast<std::size_t>(trees) * nodes * 4, 0);
  c->leaves_.resize(static_cast<std::size_t>(trees) * nodes);
  c->thresholds_.resize(static_cast<std::size_t>(trees));
  const unsigned char* q = p + 16;
  for (std::int32_t t = 0; t < trees; ++t) {
    std::memcpy(&c->codes_[(static_cast<std::size_t>(t) * nodes + 1) * 4], q, 4 * (nodes - 1));
    q += 4 * (nodes - 1);
    for (std::size_t i = 0; i < nodes; ++i, q += 4) c->leaves_[t * nodes + i] = readF32(q);
    c->thresholds_[t] = readF32(q);
    q += 4;
  }
  return c;
}

std::vector<Detection> PicoCascade::runCascade(const GrayFrame& f, const CascadeParams& prm, double rotation) const {
  std::vector<Detection> out;
  if (f.pix == nullptr || f.rows <= 0 || f.cols <= 0 || f.stride < f.cols) return out;
  int cosQ = 0, sinQ = 0;
  cascadeRotation(rotation, cosQ, sinQ);
  // Extent of all node points in 1/65536 of the window: the offsets at a size s are these times s,
  // rounded down, so the extent at every size follows without visiting the nodes.
  std::int64_t minNR = 0, maxNR = 0, minNC = 0, maxNC = 0;
  for (int t = 0; t < trees_; ++t) {
    for (int n = 1; n < nodes_; ++n) {
      const std::int8_t* code = nodeCodes(t, n);
      for (int k = 0; k < 2; ++k) {
        const std::int64_t nr = cosQ * code[2 * k] - sinQ * code[2 * k + 1];
        const std::int64_t nc = sinQ * code[2 * k] + cosQ * code[2 * k + 1];
        minNR = std::min(minNR, nr);
        maxNR = std::max(maxNR, nr);
        minNC = std::min(minNC, nc);
        maxNC = std::max(maxNC, nc);
      }
    }
  }
  ScalePlan plan(*this, cosQ, sinQ, f.stride);
  Scanner scan{*this, f, plan, depth_, trees_};
  const int maxSize = std::min(prm.maxSize, kMaxWindow);
  std::vector<int> cols(static_cast<std::size_t>(f.cols) + 1);
  std::vector<float> scores(cols.size());
  for (int s = std::max(prm.minSize, 1); s <= maxSize; s = nextCascadeScale(s, prm.scaleFactor)) {
    if (std::min(f.rows, f.cols) < s) break;  // larger windows fit even less
    const int offset = s / 2 + 1;
    if (f.rows - offset < offset || f.cols - offset < offset) continue;
    const int step = std::max(static_cast<int>(prm.shiftFactor * s), 1);
    plan.setScale(s);
    plan.ensure(0);
    // Centres whose every point lies inside the frame.
    const int rLo = static_cast<int>(-((s * minNR) >> 16));
    const int rHi = f.rows - 1 - static_cast<int>((s * maxNR) >> 16);
    const int cLo = static_cast<int>(-((s * minNC) >> 16));
    const int cHi = f.cols - 1 - static_cast<int>((s * maxNC) >> 16);
    const int cEnd = f.cols - offset;
    for (int r = offset; r <= f.rows - offset; r += step) {
      const bool rowInside = r >= rLo && r <= rHi;
      const std::uint8_t* rowBase = f.pix + static_cast<std::size_t>(r) * f.stride;
      int c = offset;
      auto edgeWindow = [&](int col) {
        float q = 0;
        if (scan.clamped(r, col, q)) out.push_back(Detection{r, col, s, q});
      };
      if (!rowInside) {
        for (; c <= cEnd; c += step) edgeWindow(c);
        continue;
      }
      for (; c <= cEnd && c < cLo; c += step) edgeWindow(c);
      int m = 0;
      for (; c <= cEnd && c <= cHi; c += step) cols[m++] = c;
      if (m > 0) {
        if (depth_ == 6) {
          scan.rowBatch<6>(rowBase, r, s, cols.data(), scores.data(), m, out);
        } else {
          scan.rowBatch<0>(rowBase, r, s, cols.data(), scores.data(), m, out);
        }
      }
      for (; c <= cEnd; c += step) edgeWindow(c);
    }
  }
  return out;
}

double detectionIoU(const Detection& a, const Detection& b) {
  const double ax0 = a.col - a.scale / 2.0, ax1 = a.col + a.scale / 2.0;
  const double ay0 = a.row - a.scale / 2.0, ay1 = a.row + a.scale / 2.0;
  const double bx0 = b.col - b.scale / 2.0, bx1 = b.col + b.scale / 2.0;
  const double by0 = b.row - b.scale / 2.0, by1 = b.row + b.scale / 2.0;
  const double w = std::min(ax1, bx1) - std::max(ax0, bx0);
  const double h = std::min(ay1, by1) - std::max(ay0, by0);
  if (w <= 0 || h <= 0) return 0;
  const double inter = w * h;
  const double uni = static_cast<double>(a.scale) * a.scale + static_cast<double>(b.scale) * b.scale - inter;
  return uni > 0 ? inter / uni : 0;
}

std::vector<Detection> clusterDetections(const std::vector<Detection>& dets, double iouThreshold) {
  std::vector<Detection> out;
  std::vector<char> taken(dets.size(), 0);
  for (std::size_t i = 0; i < dets.size(); ++i) {
    if (taken[i]) continue;
    double r = 0, c = 0, s = 0;
    float q = 0;
    int n = 0;
    for (std::size_t j = i; j < dets.size(); ++j) {
      if (taken[j]) continue;
      if (j != i && !(detectionIoU(dets[i], dets[j]) > iouThreshold)) continue;
      taken[j] = 1;
      r += dets[j].row;
      c += dets[j].col;
      s += dets[j].scale;
      q += dets[j].q;
      ++n;
    }
    out.push_back(Detection{static_cast<int>(r / n), static_cast<int>(c / n), static_cast<int>(s / n), q});
  }
  return out;
}

std::vector<Detection> runCascadeRotations(const FaceDetector& det, const GrayFrame& frame,
                                           const CascadeParams& params, const std::vector<double>& rotations,
                                           bool parallel) {
  std::vector<std::vector<Detection>> lists(rotations.size());
  if (parallel && rotations.size() > 1) {
    std::vector<std::thread> threads;
    threads.reserve(rotations.size());
    for (std::size_t i = 0; i < rotations.size(); ++i)
      threads.emplace_back([&, i] { lists[i] = det.runCascade(frame, params, rotations[i]); });
    for (auto& t : threads) t.join();
  } else {
    for (std::size_t i = 0; i < rotations.size(); ++i) lists[i] = det.runCascade(frame, params, rotations[i]);
  }
  std::vector<Detection> all;
  for (auto& l : lists) all.insert(all.end(), l.begin(), l.end());
  return all;
}

}  // namespace q
