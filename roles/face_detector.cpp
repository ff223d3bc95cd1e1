/*
 * Unpacks a cascade of decision trees from bytes and slides it as a square window over a gray
 * frame, size after size, to collect scored detections. A scan first walks the sizes to learn how
 * far points reach beyond the frame, pads the frame once by that much, then hands all window
 * centres of a size to the tree runner. Scans are const and keep their buffers local, so several
 * rotations can share one detector on separate threads. Their joined lists can then be merged into
 * one detection per group of overlapping squares.
 */
#include "roles/face_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "roles/cascade_rows.h"

namespace q {

namespace {

// Little-endian, put together byte by byte, so neither the machine's byte order nor the pointer's
// alignment matters: 1, 1, 0, 0 reads as 257.
std::int32_t readI32(const unsigned char* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  std::int32_t out;
  std::memcpy(&out, &v, 4);
  return out;
}

// Same byte order as readI32; the bits are copied, not converted, so 0, 0, 128, 63 reads as 1.0.
float readF32(const unsigned char* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  float out;
  std::memcpy(&out, &v, 4);
  return out;
}

// At both limits a tree takes 32768 bytes and 65536 trees take 2 GiB, so the size computed in
// unpack cannot wrap around.
constexpr int kMaxDepth = 12;
constexpr int kMaxTrees = 1 << 16;
// Larger windows would only waste time on frames this program sees; it also keeps the fixed-point
// products far from overflow.
constexpr int kMaxWindow = 1 << 15;

// The frame with borders that repeat its edge pixels, wide enough for every node point of every
// window the scan visits: reading it is reading the frame with each point clamped to the nearest
// edge.
struct PaddedFrame {
  std::vector<std::uint8_t> buf;
  int stride = 0;
  // Points into `buf`, so a copy of this struct would still refer to the first one's buffer.
  const std::uint8_t* origin = nullptr;  // pixel (0, 0) of the frame

  // Needs at least one row and one column and borders of zero or more; runCascade turns empty
  // frames away and starts its borders at 0.
  PaddedFrame(const GrayFrame& f, int top, int bottom, int left, int right) {
    stride = left + f.cols + right;
    const int rows = top + f.rows + bottom;
    buf.resize(static_cast<std::size_t>(rows) * stride);
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t* src = f.pix + static_cast<std::size_t>(std::clamp(y - top, 0, f.rows - 1)) * f.stride;
      std::uint8_t* dst = buf.data() + static_cast<std::size_t>(y) * stride;
      std::memset(dst, src[0], static_cast<std::size_t>(left));
      std::memcpy(dst + left, src, static_cast<std::size_t>(f.cols));
      std::memset(dst + left + f.cols, src[f.cols - 1], static_cast<std::size_t>(right));
    }
    // Offsets from here may be negative, down to `top` rows up and `left` columns to the left, and
    // still land in the buffer.
    origin = buf.data() + static_cast<std::size_t>(top) * stride + left;
  }
};

}  // namespace

void cascadeRotation(double rotation, int& cosQ, int& sinQ) {
  const double a = 2.0 * std::numbers::pi * rotation;
  // Codes are in 1/256 of the window and these factors in 1/256 too, which is why point offsets
  // are shifted down by 16. A quarter turn gives cosQ = 0 and sinQ = 256.
  cosQ = static_cast<int>(std::lround(std::cos(a) * 256.0));
  sinQ = static_cast<int>(std::lround(std::sin(a) * 256.0));
}

int nextCascadeScale(int scale, double scaleFactor) {
  const double grown = static_cast<double>(scale) * scaleFactor;
  // Written as a negation so that a NaN factor ends here too. The answer, 65536, lies above the
  // largest size a scan allows and so ends its loop.
  if (!(grown < static_cast<double>(kMaxWindow) * 2)) return kMaxWindow * 2;
  // 35 grows by 1.1 to 38, but 5 would stay at 5 after rounding down; the minimum of one more
  // makes it 6 and keeps the scan moving.
  return std::max(scale + 1, static_cast<int>(grown));
}

Result<std::shared_ptr<PicoCascade>> PicoCascade::unpack(std::string_view bytes) {
  if (bytes.size() < 16) return Error("cascade: too short (" + std::to_string(bytes.size()) + " bytes)");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The first 8 bytes are not looked at; depth and tree count follow them.
  const std::int32_t depth = readI32(p + 8);
  const std::int32_t trees = readI32(p + 12);
  if (depth < 1 || depth > kMaxDepth) return Error("cascade: bad tree depth " + std::to_string(depth));
  if (trees < 1 || trees > kMaxTrees) return Error("cascade: bad tree count " + std::to_string(trees));
  const std::size_t nodes = std::size_t{1} << depth;
  // Four code bytes for each node but the unused slot, four for each leaf, four for the threshold:
  // depth 6 gives 252 + 256 + 4 = 512 bytes a tree.
  const std::size_t perTree = 4 * (nodes - 1) + 4 * nodes + 4;
  const std::size_t want = 16 + perTree * static_cast<std::size_t>(trees);
  // The copy loop below has no bounds checks of its own and relies on this exact match.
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
    // Node numbers start at 1, so the codes go one slot in and slot 0 stays zero. With 64 slots a
    // tree, tree 2 starts at (2 * 64 + 1) * 4 = 516.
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
  // Window centres are kept as 32-bit offsets into the padded frame; no video frame comes near.
  if (static_cast<std::int64_t>(f.rows) * f.cols > (std::int64_t{1} << 28)) return out;
  int cosQ = 0, sinQ = 0;
  cascadeRotation(rotation, cosQ, sinQ);
  cascade::ScalePlan plan(*this, cosQ, sinQ);
  const std::int64_t minNR = plan.minRow(), maxNR = plan.maxRow(), minNC = plan.minCol(), maxNC = plan.maxCol();
  const int maxSize = std::min(prm.maxSize, kMaxWindow);
  const int minSize = std::max(prm.minSize, 1);
  // The sizes the scan visits, and how far their points reach past each edge.
  std::vector<int> sizes;
  int top = 0, bottom = 0, left = 0, right = 0;
  for (int s = minSize; s <= maxSize; s = nextCascadeScale(s, prm.scaleFactor)) {
    if (std::min(f.rows, f.cols) < s) break;  // larger windows fit even less
    const int offset = s / 2 + 1;
    // Fitting the frame is not enough, a centre must exist as well: 35 rows at size 35 give offset
    // 18, and 35 - 18 = 17 lies before the first centre.
    if (f.rows - offset < offset || f.cols - offset < offset) continue;
    sizes.push_back(s);
    // Offsets at size s are the extents times s, rounded down.
    top = std::max(top, -(offset + static_cast<int>((s * minNR) >> 16)));
    // The lowest centre is `offset` rows above the row count. At size 100, offset 51, a reach of
    // 70 pixels goes 70 - 51 + 1 = 20 rows past the last one.
    bottom = std::max(bottom, static_cast<int>((s * maxNR) >> 16) - offset + 1);
    left = std::max(left, -(offset + static_cast<int>((s * minNC) >> 16)));
    right = std::max(right, static_cast<int>((s * maxNC) >> 16) - offset + 1);
  }
  if (sizes.empty()) return out;
  const PaddedFrame pf(f, top, bottom, left, right);
  // The stride depends on the side borders, so it is known only after all sizes have been walked.
  plan.setStride(pf.stride);
  // Windows as offsets from the frame's pixel (0, 0); the smallest size has the most.
  std::vector<std::int32_t> at;
  std::vector<float> sums;
  // unpack refuses a cascade without trees, so there is always a last threshold. Subtracting it
  // makes the quality the margin over it.
  const float last = thresholds_[trees_ - 1];
  for (const int s : sizes) {
    const int offset = s / 2 + 1;
    // 0.08 of 35 is 2.8, cut to 2; for small windows the cut gives 0, and the minimum of 1 keeps
    // the loops below from standing still.
    const int step = std::max(static_cast<int>(prm.shiftFactor * s), 1);
    at.clear();
    for (int r = offset; r <= f.rows - offset; r += step)
      for (int c = offset; c <= f.cols - offset; c += step) at.push_back(r * pf.stride + c);
    sums.resize(at.size());
    plan.setScale(s);
    // The first n entries are taken as the accepted windows with their sums, so the lists are
    // filled anew for each size. Columns stay below the stride, so division and remainder give
    // back row and column.
    const int n = cascade::runTrees(plan, pf.origin, at.data(), sums.data(), static_cast<int>(at.size()));
    for (int i = 0; i < n; ++i)
      out.push_back(Detection{at[i] / pf.stride, at[i] % pf.stride, s, sums[i] - last});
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
  // Squares that only touch count as apart. Without this test two negative sides would multiply to
  // a positive area.
  if (w <= 0 || h <= 0) return 0;
  const double inter = w * h;
  // Two squares of side 40 whose centres are 20 columns apart share 20 * 40 = 800 of 3200 - 800 =
  // 2400, which gives 1/3.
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
      // Overlap is measured against the group's first detection only, so chains are not followed:
      // side 40 at columns 100, 120 and 140 with threshold 0.2 gives one group at 110 and another
      // at 140. The first joins its own group untested, so n is never 0.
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
  // Sized before any thread starts: each one writes only its own slot, so no lock is needed.
  std::vector<std::vector<Detection>> lists(rotations.size());
  if (parallel && rotations.size() > 1) {
    std::vector<std::thread> threads;
    threads.reserve(rotations.size());
    for (std::size_t i = 0; i < rotations.size(); ++i)
      threads.emplace_back([&, i] { lists[i] = det.runCascade(frame, params, rotations[i]); });
    // The threads use the caller's frame and the lists by reference, so all must end before the
    // lists are read or this call returns.
    for (auto& t : threads) t.join();
  } else {
    for (std::size_t i = 0; i < rotations.size(); ++i) lists[i] = det.runCascade(frame, params, rotations[i]);
  }
  std::vector<Detection> all;
  // Joining by rotation, not by finishing time, keeps the order, and with it the grouping and
  // numbering of faces, the same from run to run.
  for (auto& l : lists) all.insert(all.end(), l.begin(), l.end());
  return all;
}

}  // namespace q
