// Face detector of the pixel-intensity-comparison cascade kind: a cascade of binary decision
// trees whose nodes compare two pixels of a square window, run over every window position and
// size of a gray frame at a given rotation; overlapping detections are merged by intersection
// over union.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace q {

struct Detection {
  int row = 0;    // centre
  int col = 0;
  int scale = 0;  // side of the square, in pixels
  float q = 0;    // quality score
};

struct CascadeParams {
  int minSize = 0;
  int maxSize = 0;
  double shiftFactor = 0;  // window step as a fraction of its size
  double scaleFactor = 0;  // growth of the window size from one pass to the next
};

// A gray picture: one byte a pixel, `stride` bytes a row.
struct GrayFrame {
  const std::uint8_t* pix = nullptr;
  int rows = 0;
  int cols = 0;
  int stride = 0;
};

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // Every window the cascade accepts, at `rotation` (a fraction of a full turn).
  virtual std::vector<Detection> runCascade(const GrayFrame& frame, const CascadeParams& params,
                                            double rotation) const = 0;
};

// The unpacked cascade.
class PicoCascade final : public FaceDetector {
 public:
  // Checks that the size matches the header exactly before anything is allocated.
  static Result<std::shared_ptr<PicoCascade>> unpack(std::string_view bytes);

  std::vector<Detection> runCascade(const GrayFrame& frame, const CascadeParams& params,
                                    double rotation) const override;

  int depth() const { return depth_; }
  int treeCount() const { return trees_; }
  // Tree t, node n (1 .. 2^depth - 1): row and column of the two points, in 1/256 of the window.
  const std::int8_t* nodeCodes(int t, int n) const { return &codes_[(static_cast<std::size_t>(t) * nodes_ + n) * 4]; }
  float leaf(int t, int i) const { return leafRow(t)[i]; }
  const float* leafRow(int t) const { return &leaves_[static_cast<std::size_t>(t) * nodes_]; }
  float threshold(int t) const { return thresholds_[t]; }

 private:
  PicoCascade() = default;
  int depth_ = 0;
  int trees_ = 0;
  int nodes_ = 0;  // 2^depth: node slots a tree (slot 0 unused) and leaves a tree
  std::vector<std::int8_t> codes_;
  std::vector<float> leaves_;
  std::vector<float> thresholds_;
};

// The fixed-point rotation the cascade uses: cos and sin of the angle, times 256, rounded.
void cascadeRotation(double rotation, int& cosQ, int& sinQ);
// The offset, in whole pixels (rounded down), of a node point of window size `scale`.
inline void cascadePointOffset(int code0, int code1, int scale, int cosQ, int sinQ, int& dRow, int& dCol) {
  const std::int64_t s = scale;
  dRow = static_cast<int>((s * (cosQ * code0 - sinQ * code1)) >> 16);
  dCol = static_cast<int>((s * (sinQ * code0 + cosQ * code1)) >> 16);
}
// The next window size after `scale`: at least one pixel larger.
int nextCascadeScale(int scale, double scaleFactor);

// Intersection over union of two detections' squares.
double detectionIoU(const Detection& a, const Detection& b);
// One detection a face: each detection not yet taken starts a group with every later one whose
// overlap with it exceeds `iouThreshold`; the group gives the mean centre and size and the sum of
// the qualities. Groups come in the order of their first detection.
std::vector<Detection> clusterDetections(const std::vector<Detection>& dets, double iouThreshold);

// Runs the cascade at each rotation (on threads of their own when `parallel`) and puts the lists
// together in rotation order.
std::vector<Detection> runCascadeRotations(const FaceDetector& det, const GrayFrame& frame,
                                           const CascadeParams& params, const std::vector<double>& rotations,
                                           bool parallel);

// The frontal-face cascade the program carries, and its licence notice.
std::string_view faceCascadeData();
std::string_view faceCascadeLicense();
// A detector unpacked from the carried cascade.
Result<std::shared_ptr<const FaceDetector>> unpackFaceCascade();
// The detector face annotation and the clarity test share: unpacked at the first use; none for the
// rest of the process when that fails.
const FaceDetector* sharedFaceDetector();

}  // namespace q
