/*
 * Checks the face cascade from its bytes to merged faces: unpacking, the window scan, rotation,
 * and merging by overlap. Small cascades go from Tree through packCascade and unpackOk, which
 * makes the result of a scan predictable by counting. Random cascades and the carried one are also
 * compared with a straightforward reference evaluation, exactly in order, position and score, so a
 * faster scan may not change even a rounding. The last tests locate known faces in real pictures
 * and work through the merge arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/image.h"
#include "reference_cascade.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles_test_support.h"

using namespace q;
using namespace q::testing;

namespace {

// For depth d, codes needs 4 * (2^d - 1) entries and leaves needs 2^d, so depth 1 takes 4 and 2.
// Nothing here checks these sizes; a wrong one yields bytes that do not fit the header.
struct Tree {
  std::vector<std::int8_t> codes;  // 4 a node, nodes 1 .. 2^depth - 1
  std::vector<float> leaves;
  float threshold = 0;
};

// Writes the layout unpack() reads: 8 zero bytes, the depth at offset 8, the tree count at offset
// 12, then for each tree its codes, leaves and threshold. Integers and floats are stored lowest
// byte first.
std::string packCascade(int depth, const std::vector<Tree>& trees) {
  std::string out(8, '\0');
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto putF = [&](float f) {
    std::uint32_t v;
    // Copies the bits of the float; a conversion to an integer would lose the fraction.
    std::memcpy(&v, &f, 4);
    put32(v);
  };
  put32(static_cast<std::uint32_t>(depth));
  put32(static_cast<std::uint32_t>(trees.size()));
  for (const auto& t : trees) {
    for (auto c : t.codes) out.push_back(static_cast<char>(c));
    for (float l : t.leaves) putF(l);
    putF(t.threshold);
  }
  return out;
}

// Records a failure and returns null when the bytes are refused, so the calling test goes on
// running.
std::shared_ptr<PicoCascade> unpackOk(const std::string& bytes) {
  auto c = PicoCascade::unpack(bytes);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

// One tree of depth 1: point A against point B; A brighter than B passes with score 1.
std::string comparisonCascade(std::int8_t ar, std::int8_t ac, std::int8_t br, std::int8_t bc) {
  Tree t;
  t.codes = {ar, ac, br, bc};
  t.leaves = {1.0f, -1.0f};  // A <= B goes to the second leaf
  t.threshold = 0;
  return packCascade(1, {t});
}

bool sameDetections(const std::vector<Detection>& a, const std::vector<Detection>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].row != b[i].row || a[i].col != b[i].col || a[i].scale != b[i].scale) return false;
    // Compares the bits of the score, so a difference in the last place counts. The order of the
    // lists counts too.
    if (std::memcmp(&a[i].q, &b[i].q, sizeof(float)) != 0) return false;
  }
  return true;
}

std::vector<std::uint8_t> grayOf(const std::string& fixture) {
  auto img = decodeImageFile(framePath(fixture));
  EXPECT_TRUE(img.ok());
  return img.ok() ? grayBytes(*img) : std::vector<std::uint8_t>();
}

}  // namespace

TEST(FaceCascade, CarriedCascadeUnpacks) {
  // A tree of depth 6 takes 63 * 4 codes, 64 leaves of 4 bytes and a threshold of 4, together 512
  // bytes. With the 16-byte header, 468 trees make 16 + 468 * 512 = 239632.
  EXPECT_EQ(faceCascadeData().size(), 239632u);
  EXPECT_NE(faceCascadeLicense().find("MIT License"), std::string_view::npos);
  auto c = PicoCascade::unpack(faceCascadeData());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->depth(), 6);
  EXPECT_EQ((*c)->treeCount(), 468);
  EXPECT_NE(sharedFaceDetector(), nullptr);
  EXPECT_EQ(sharedFaceDetector(), sharedFaceDetector());
}

TEST(FaceCascade, UnpackChecksTheSizeAgainstTheHeader) {
  const std::string good = comparisonCascade(0, 0, -128, -128);
  ASSERT_TRUE(PicoCascade::unpack(good).ok());
  // Overwrites depth and tree count but keeps the data, so the header and the length no longer
  // agree.
  auto withHeader = [&](std::int32_t depth, std::int32_t trees) {
    std::string s = good;
    std::memcpy(&s[8], &depth, 4);
    std::memcpy(&s[12], &trees, 4);
    return s;
  };
  const std::string carried(faceCascadeData());
  // The good cascade is 32 bytes, a 16-byte header and one 16-byte tree. A count of 1 << 30 asks
  // for 16 * 2^30 bytes, which would wrap to 0 in 32 bits. Cutting 512 bytes off the carried
  // cascade removes exactly one tree.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 15)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte over", good + "x"},
      {"depth 0", withHeader(0, 1)},
      {"depth 13", withHeader(13, 1)},
      {"negative depth", withHeader(-6, 1)},
      {"no trees", withHeader(1, 0)},
      {"trees far beyond the data", withHeader(1, 1 << 30)},
      {"carried cascade cut short", carried.substr(0, carried.size() - 512)},
  };
  for (const auto& c : cases) {
    auto r = PicoCascade::unpack(c.bytes);
    EXPECT_FALSE(r.ok()) << c.what;
  }
}

// A cascade that takes every window shows the scan itself: sizes, steps and centres.
TEST(FaceCascade, ScanVisitsEveryWindowOfEverySize) {
  Tree t;
  // Both points are the window centre, so the comparison is a tie, and with equal leaves each
  // window scores 1.
  t.codes = {0, 0, 0, 0};
  t.leaves = {1.0f, 1.0f};
  t.threshold = 0;
  auto c = unpackOk(packCascade(1, {t}));
  std::vector<std::uint8_t> pix(100 * 60, 7);
  const GrayFrame f{pix.data(), 60, 100, 100};
  // Sizes run from 20 by a factor of 1.5 to 30 and then 45, which is over 40. The step is a tenth
  // of the size, 2 and then 3 pixels.
  const auto dets = c->runCascade(f, CascadeParams{20, 40, 0.1, 1.5}, 0);
  // Size 20: centres 11..49 step 2 (20 rows) x 11..89 (40 columns); size 30: 16..44 step 3 (10) x
  // 16..84 (23); size 45 is beyond the largest.
  ASSERT_EQ(dets.size(), 20u * 40u + 10u * 23u);
  EXPECT_EQ(dets.front().row, 11);
  EXPECT_EQ(dets.front().col, 11);
  EXPECT_EQ(dets.front().scale, 20);
  EXPECT_FLOAT_EQ(dets.front().q, 1.0f);
  EXPECT_EQ(dets[1].col, 13);
  // Index 800 follows the 20 * 40 windows of size 20: columns advance fastest, then rows, then
  // sizes.
  EXPECT_EQ(dets[800].scale, 30);
  EXPECT_EQ(dets[800].row, 16);
  // The last window stops at 43, 82 because one more step of 3 would pass the limits 44 and 84.
  EXPECT_EQ(dets.back().row, 43);
  EXPECT_EQ(dets.back().col, 82);
  // Windows never larger than the frame.
  EXPECT_TRUE(c->runCascade(f, CascadeParams{61, 1000, 0.1, 1.1}, 0).empty());
  // A step below one pixel is one pixel.
  EXPECT_EQ(c->runCascade(f, CascadeParams{20, 20, 0.01, 1.1}, 0).size(), 39u * 79u);
}

// A point to the right of the centre turns into a point above it a quarter turn later.
TEST(FaceCascade, RotationTurnsTheNodePoints) {
  auto c = unpackOk(comparisonCascade(0, 100, 0, 0));  // right point brighter than the centre
  std::vector<std::uint8_t> leftDark(80 * 80), topBright(80 * 80);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x) {
      leftDark[y * 80 + x] = x < 40 ? 10 : 200;
      topBright[y * 80 + x] = y < 40 ? 200 : 10;
    }
  const GrayFrame vertical{leftDark.data(), 80, 80, 80}, horizontal{topBright.data(), 80, 80, 80};
  const CascadeParams p{20, 20, 0.1, 1.1};
  const auto v0 = c->runCascade(vertical, p, 0);
  ASSERT_FALSE(v0.empty());
  for (const auto& d : v0) EXPECT_LT(d.col, 40) << "centre dark, right point bright";
  // Unrotated, both points lie in one row of a picture whose rows are uniform. They are equally
  // bright, and a tie goes to the failing leaf.
  EXPECT_TRUE(c->runCascade(horizontal, p, 0).empty());
  // Rotation is given in full turns, so 0.25 is the quarter turn.
  const auto h25 = c->runCascade(horizontal, p, 0.25);
  ASSERT_FALSE(h25.empty());
  for (const auto& d : h25) EXPECT_GE(d.row, 40) << "centre dark, point above bright";
  EXPECT_TRUE(c->runCascade(vertical, p, 0.25).empty());
}

TEST(FaceCascade, MatchesTheReferenceOnRandomCascades) {
  // The seed is fixed, so a failing round can be repeated. Adding or removing a draw changes the
  // cascades and frames after it.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    const int depth = 1 + static_cast<int>(rng() % 7);
    const int ntrees = 1 + static_cast<int>(rng() % 12);
    std::vector<Tree> trees(ntrees);
    for (auto& t : trees) {
      for (int i = 0; i < 4 * ((1 << depth) - 1); ++i) t.codes.push_back(static_cast<std::int8_t>(rng() % 256));
      for (int i = 0; i < (1 << depth); ++i) t.leaves.push_back(static_cast<float>(rng() % 2000) / 1000.0f - 0.6f);
      // Thresholds from -0.5 down to -0.995 lie near the lowest leaf, -0.6, so many windows get
      // past the first tree and the later ones are exercised too.
      t.threshold = -0.5f - static_cast<float>(rng() % 100) / 200.0f;
    }
    auto c = unpackOk(packCascade(depth, trees));
    const int rows = 30 + static_cast<int>(rng() % 50), cols = 30 + static_cast<int>(rng() % 70);
    // Up to two spare bytes a row show up code that steps by cols where it should use the stride.
    const int stride = cols + static_cast<int>(rng() % 3);
    std::vector<std::uint8_t> pix(static_cast<std::size_t>(rows) * stride);
    for (auto& v : pix) v = static_cast<std::uint8_t>(rng() % 256);
    const GrayFrame f{pix.data(), rows, cols, stride};
    const CascadeParams p{10 + static_cast<int>(rng() % 10), 200, 0.05 + (rng() % 10) / 100.0, 1.1 + (rng() % 5) / 10.0};
    for (double rot : {0.0, 0.3, 0.7, 0.125, 0.5, 0.9}) {
      const auto fast = c->runCascade(f, p, rot);
      const auto ref = referenceRunCascade(*c, f, p, rot);
      ASSERT_TRUE(sameDetections(fast, ref)) << "round " << round << " rotation " << rot << ": " << fast.size()
                                             << " vs " << ref.size();
    }
  }
}

// The carried cascade on a real frame: the detector and the straightforward evaluation agree
// detection for detection.
class CarriedCascadeRotation : public ::testing::TestWithParam<double> {};

TEST_P(CarriedCascadeRotation, MatchesTheReference) {
  auto c = unpackOk(std::string(faceCascadeData()));
  for (const char* name : {"astronaut_960x540.jpg", "astronaut_face_224.jpg"}) {
    auto img = decodeImageFile(framePath(name));
    ASSERT_TRUE(img.ok());
    const auto gray = grayBytes(*img);
    const GrayFrame f{gray.data(), img->height, img->width, img->width};
    const auto fast = c->runCascade(f, kCropCascadeParams, GetParam());
    const auto ref = referenceRunCascade(*c, f, kCropCascadeParams, GetParam());
    EXPECT_TRUE(sameDetections(fast, ref)) << name << ": " << fast.size() << " vs " << ref.size();
    // Two empty lists would also count as equal, so the upright case has to find something.
    if (GetParam() == 0.0) {
      EXPECT_FALSE(fast.empty()) << name;
    }
  }
}

// These are the angles that detectFacesWithCrops asks its detector for.
INSTANTIATE_TEST_SUITE_P(Rotations, CarriedCascadeRotation, ::testing::Values(0.0, 0.3, 0.7));

TEST(FaceCascade, FindsTheAstronautsFace) {
  const auto* det = sharedFaceDetector();
  ASSERT_NE(det, nullptr);
  struct Case {
    const char* frame;
    int row, col, size;  // where the face is
  } cases[] = {{"astronaut_960x540.jpg", 127, 447, 100}, {"astronaut_960x540_b.jpg", 190, 720, 75}};
  for (const auto& cs : cases) {
    const auto gray = grayOf(cs.frame);
    // The size is written out and not taken from the picture, so each fixture listed above has to
    // be 960 x 540.
    const GrayFrame f{gray.data(), 540, 960, 960};
    const auto merged =
        clusterDetections(runCascadeRotations(*det, f, kCropCascadeParams, kFaceRotations, true), kFaceMergeIoU);
    // The loop checks only what it meets and would pass on an empty list; the count makes sure
    // that exactly one face was found.
    int faces = 0;
    for (const auto& d : merged) {
      // Quality is compared after merging, when it is the sum over the detections joined into one.
      if (d.q < kCropMinQuality) continue;
      ++faces;
      EXPECT_NEAR(d.row, cs.row, 30) << cs.frame;
      EXPECT_NEAR(d.col, cs.col, 30) << cs.frame;
      EXPECT_GT(d.scale, cs.size * 6 / 10) << cs.frame;
      EXPECT_LT(d.scale, cs.size * 16 / 10) << cs.frame;
    }
    EXPECT_EQ(faces, 1) << cs.frame;
  }
}

TEST(FaceCascade, MergeByIntersectionOverUnion) {
  const Detection a{100, 100, 40, 3.0f}, b{102, 104, 44, 2.5f}, far{300, 300, 40, 1.0f};
  EXPECT_DOUBLE_EQ(detectionIoU(a, a), 1.0);
  EXPECT_DOUBLE_EQ(detectionIoU(a, far), 0.0);
  // Two 10-pixel squares shifted by 5 columns: overlap 50, union 150.
  EXPECT_DOUBLE_EQ(detectionIoU(Detection{50, 50, 10, 1}, Detection{50, 55, 10, 1}), 50.0 / 150.0);

  // Boxes a and b overlap in 40 * 38 = 1520 of 2016 pixels, about 0.75, and merge although far
  // stands between them. Row, column and size are averaged, (100 + 102) / 2 = 101, while the
  // scores add up to 5.5.
  const auto m = clusterDetections({a, far, b}, 0.2);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].row, 101);
  EXPECT_EQ(m[0].col, 102);
  EXPECT_EQ(m[0].scale, 42);
  EXPECT_FLOAT_EQ(m[0].q, 5.5f);
  EXPECT_EQ(m[1].row, 300);
  EXPECT_FLOAT_EQ(m[1].q, 1.0f);
  // The threshold is exclusive.
  EXPECT_EQ(clusterDetections({Detection{50, 50, 10, 1}, Detection{50, 55, 10, 1}}, 50.0 / 150.0).size(), 2u);
  EXPECT_TRUE(clusterDetections({}, 0.2).empty());
}
