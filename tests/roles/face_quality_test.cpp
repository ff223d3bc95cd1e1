/*
 * Checks how sharpness and clarity of a face picture are measured and how role codes are drawn.
 * Sharpness is the variance of the Laplacian over the middle of the picture; clarity also needs a
 * detection of enough quality and size. A detector with fixed answers pins the limits exactly,
 * while real crops go through the default one. faceLaplacianVariance remembers its score per path
 * for the whole process, so a test that rewrites a file must not expect a new score from it.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/files.h"
#include "roles/face_detector.h"
#include "roles/face_quality.h"
#include "roles_test_support.h"

using namespace q;
using namespace q::testing;

namespace {

// Returns the given detections for the unrotated pass and none for other angles, so a caller that
// tries several rotations does not get the same face again.
class FixedDetector final : public FaceDetector {
 public:
  explicit FixedDetector(std::vector<Detection> d) : d_(std::move(d)) {}
  std::vector<Detection> runCascade(const GrayFrame&, const CascadeParams& p, double rotation) const override {
    params = p;
    return rotation == 0.0 ? d_ : std::vector<Detection>{};
  }
  // Mutable because runCascade is const; it holds the parameters of the latest call for the test
  // to inspect.
  mutable CascadeParams params{};

 private:
  std::vector<Detection> d_;
};

// 128 + (-1)^(x+y) + (-1)^y: the Laplacians are +-12 and +-4 in equal numbers over any even-sized
// block, so their variance is exactly 80.
std::vector<std::uint8_t> varianceEighty(int w, int h) {
  // The top left 2 by 2 block is 130, 128 over 126, 128, and it repeats. Its Laplacians are -12,
  // 4, 12 and -4, with mean 0 and mean square (144 + 16 + 144 + 16) / 4 = 80.
  std::vector<std::uint8_t> g(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g[y * w + x] = static_cast<std::uint8_t>(128 + ((x + y) % 2 ? -1 : 1) + (y % 2 ? -1 : 1));
  return g;
}

}  // namespace

TEST_F(TempDirTest, UnmeasurablePictures) {
  // Nine pixels wide is one too few, however tall the picture is.
  writePng(path("narrow.png"), 9, 40, 1, std::vector<std::uint8_t>(9 * 40, 100));
  ASSERT_TRUE(writeFile(path("broken.jpg"), "xx", 0644).ok());
  for (const std::string name : {"narrow.png", "broken.jpg", "missing.jpg"}) {
    const FaceClarity c = isClearFaceDiag(path(name));
    EXPECT_FALSE(c.clear) << name;
    EXPECT_EQ(c.scale, 0) << name;
    EXPECT_EQ(c.quality, 0.0f) << name;
    EXPECT_EQ(c.variance, 0.0) << name;
    // -1 marks a picture that cannot be measured, as 0 is a real score for a flat one; the clarity
    // result reports 0 in both cases.
    EXPECT_EQ(computeLaplacianVariance(path(name)), -1.0) << name;
    EXPECT_EQ(faceLaplacianVariance(path(name)), -1.0) << name;
  }
  // Ten pixels are enough to be measured.
  writePng(path("ten.png"), 10, 10, 1, std::vector<std::uint8_t>(100, 100));
  EXPECT_EQ(computeLaplacianVariance(path("ten.png")), 0.0);
}

TEST_F(TempDirTest, FlatGrayHasNoFaceAndZeroSharpness) {
  writePng(path("flat.png"), 224, 224, 1, std::vector<std::uint8_t>(224 * 224, 128));
  const FaceClarity c = isClearFaceDiag(path("flat.png"));
  EXPECT_FALSE(c.clear);
  EXPECT_EQ(c.quality, 0.0f);
  EXPECT_EQ(c.scale, 0);
  EXPECT_EQ(faceLaplacianVariance(path("flat.png")), 0.0);
}

TEST_F(TempDirTest, ClarityThresholds) {
  writePng(path("v80.png"), 224, 224, 1, varianceEighty(224, 224));
  struct Case {
    float q;
    int scale;
    bool clear;
  } cases[] = {{15.0f, 15, true}, {14.9f, 100, false}, {40.0f, 14, false}, {0.0f, 0, false}};
  for (const auto& cs : cases) {
    std::vector<Detection> dets;
    if (cs.q > 0) dets.push_back(Detection{112, 112, cs.scale, cs.q});
    FixedDetector det(dets);
    const FaceClarity c = isClearFaceDiagWith(&det, path("v80.png"));
    EXPECT_EQ(c.clear, cs.clear) << cs.q << " " << cs.scale;
    EXPECT_EQ(c.scale, cs.scale);
    EXPECT_EQ(c.quality, cs.q);
    // The variance stays 0 when quality or size already fails, although the picture itself
    // measures 80. The passing case also shows that a variance of exactly 80 is enough.
    EXPECT_EQ(c.variance, cs.clear ? 80.0 : 0.0);
    EXPECT_EQ(det.params.minSize, 20);
    EXPECT_EQ(det.params.maxSize, 500);
  }
  // Without a detector the answer is simply not clear.
  EXPECT_FALSE(isClearFaceDiagWith(nullptr, path("v80.png")).clear);
}

TEST_F(TempDirTest, BestDetectionIsTheFirstWithTheHighestQuality) {
  writePng(path("v80.png"), 224, 224, 1, varianceEighty(224, 224));
  // Two detections tie at 30, and the earlier one must win: scale 40, not 25. The weaker one in
  // front shows that the first entry is not just taken as it comes.
  FixedDetector det({Detection{30, 30, 20, 16.0f}, Detection{150, 150, 40, 30.0f}, Detection{40, 170, 25, 30.0f}});
  const FaceClarity c = isClearFaceDiagWith(&det, path("v80.png"));
  EXPECT_TRUE(c.clear);
  EXPECT_EQ(c.scale, 40);
  EXPECT_EQ(c.quality, 30.0f);
}

TEST_F(TempDirTest, RealFaceCrops) {
  const FaceClarity sharp = isClearFaceDiag(framePath("astronaut_face_224.jpg"));
  EXPECT_TRUE(sharp.clear) << sharp.quality << " " << sharp.scale << " " << sharp.variance;
  EXPECT_GE(sharp.quality, 15.0f);
  EXPECT_GE(sharp.scale, 15);
  EXPECT_GE(sharp.variance, 80.0);
  EXPECT_GT(faceLaplacianVariance(framePath("astronaut_face_224.jpg")),
            faceLaplacianVariance(framePath("astronaut_face_224_blur.jpg")));
}

TEST_F(TempDirTest, SharpnessOfTheCentralRegion) {
  const int w = 50, h = 40;
  // The wrap at 256 is what gives the test its content: x * x + 3 * y * y alone has the Laplacian
  // 2 + 6 = 8 everywhere and so a variance of 0.
  std::vector<std::uint8_t> g(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g[y * w + x] = static_cast<std::uint8_t>((x * x + 3 * y * y) % 256);
  // PNG is lossless, so the bytes read back equal g and the variance can be compared almost
  // exactly.
  writePng(path("p.png"), w, h, 1, g);
  // Region columns 10..39 and rows 8..31; Laplacians at columns 11..38, rows 9..30.
  std::vector<double> lap;
  for (int y = 9; y < 31; ++y)
    for (int x = 11; x < 39; ++x) {
      auto at = [&](int xx, int yy) { return static_cast<double>(g[yy * w + xx]); };
      lap.push_back(at(x, y - 1) + at(x, y + 1) + at(x - 1, y) + at(x + 1, y) - 4 * at(x, y));
    }
  double mean = 0, var = 0;
  for (double v : lap) mean += v;
  mean /= lap.size();
  for (double v : lap) var += (v - mean) * (v - mean);
  // Divides by the full count, 22 rows * 28 columns = 616, not by one less.
  var /= lap.size();
  EXPECT_DOUBLE_EQ(computeLaplacianVariance(path("p.png")), var);
}

TEST_F(TempDirTest, SharpnessIsCachedPerPathForTheProcess) {
  writePng(path("c.png"), 30, 30, 1, varianceEighty(30, 30));
  const double first = faceLaplacianVariance(path("c.png"));
  EXPECT_GT(first, 0.0);
  // Written again under the same name: the first score stays.
  writePng(path("c.png"), 30, 30, 1, std::vector<std::uint8_t>(900, 9));
  // The uncached function sees the new flat picture, which proves that the file did change.
  EXPECT_EQ(computeLaplacianVariance(path("c.png")), 0.0);
  EXPECT_EQ(faceLaplacianVariance(path("c.png")), first);
}

TEST(RoleCodes, DrawsUniqueCodesFromTheAlphabet) {
  std::vector<RoleCluster> roles(3);
  roles[0].RoleCode = "ABCD";
  roles[1].RoleCode = "ABCD";
  // Draws that first repeat the taken code, then give a new one.
  std::vector<std::uint32_t> draws = {8, 9, 10, 11, 0, 1, 2, 3};
  std::size_t i = 0;
  assignUniqueRoleCodes(roles, [&](std::uint32_t n) {
    EXPECT_EQ(n, 32u);
    return draws[i++ % draws.size()];
  });
  EXPECT_EQ(roles[0].RoleCode, "ABCD");
  // Existing codes are kept even when two roles share one; just the empty code is filled.
  EXPECT_EQ(roles[1].RoleCode, "ABCD");
  EXPECT_EQ(roles[2].RoleCode, "2345");

  std::vector<RoleCluster> many(200);
  // Uses the default random source. There are 32^4 = 1,048,576 possible codes, and all 200 must
  // still differ.
  assignUniqueRoleCodes(many);
  std::set<std::string> seen;
  const std::string alphabet = kRoleCodeAlphabet;
  for (const auto& r : many) {
    ASSERT_EQ(r.RoleCode.size(), 4u);
    for (char c : r.RoleCode) EXPECT_NE(alphabet.find(c), std::string::npos);
    seen.insert(r.RoleCode);
  }
  EXPECT_EQ(seen.size(), 200u);

  std::vector<RoleCluster> coded(2);
  coded[0].RoleCode = "2222";
  coded[1].RoleCode = "ZZZZ";
  // When every role has a code, the source must not be called at all, so any draw fails the test.
  assignUniqueRoleCodes(coded, [](std::uint32_t) -> std::uint32_t { ADD_FAILURE() << "no draw expected"; return 0; });
  EXPECT_EQ(coded[0].RoleCode, "2222");
  EXPECT_EQ(coded[1].RoleCode, "ZZZZ");
}
