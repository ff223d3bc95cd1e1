/*
 * Checks how detected faces become crop files and how crops are joined into one picture. Several
 * tests write a small JPEG into a temporary folder, let ScriptedDetector hand over fixed
 * detections, and compare the boxes, names and files that detectFacesWithCrops leaves; one runs
 * the shared cascade on a real frame. The ScaleImage tests pin down the pixel arithmetic behind
 * the crops. The stitch tests decode the returned data URL and sample its pixels.
 */
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <set>

#include "core/files.h"
#include "roles/face_crops.h"
#include "roles_test_support.h"

using namespace q;
using namespace q::testing;

namespace {

// Answers a fixed list at rotation 0 and nothing at the others; remembers what it was asked.
class ScriptedDetector final : public FaceDetector {
 public:
  explicit ScriptedDetector(std::vector<Detection> dets) : dets_(std::move(dets)) {}
  std::vector<Detection> runCascade(const GrayFrame& f, const CascadeParams& p, double rotation) const override {
    // The interface makes this call const, so its records are mutable, and the lock keeps them
    // whole if rotations run on several threads. The set gathers the angles, while params, rows
    // and cols hold only the latest call.
    std::lock_guard<std::mutex> lk(mu_);
    rotations.insert(rotation);
    params = p;
    rows = f.rows;
    cols = f.cols;
    // Answering at one angle hands over each detection once. clusterDetections adds up the q of
    // overlapping detections, so repeats would change the quality under test.
    return rotation == 0.0 ? dets_ : std::vector<Detection>{};
  }
  mutable std::mutex mu_;
  mutable std::set<double> rotations;
  mutable CascadeParams params{};
  mutable int rows = 0, cols = 0;

 private:
  std::vector<Detection> dets_;
};

Image gradientFrame(int w, int h) {
  // Colours change from pixel to pixel, so a crop taken from a shifted box gives different bytes.
  return makeImage(w, h, [](int x, int y, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(x % 256);
    p[1] = static_cast<std::uint8_t>(y % 256);
    p[2] = static_cast<std::uint8_t>((x * 3 + y) % 256);
  });
}

}  // namespace

TEST_F(TempDirTest, CropBoxOfTheWorkedExample) {
  writeJpeg(path("frame.jpg"), gradientFrame(960, 540));
  std::filesystem::create_directories(dir / "faces");
  // Row 300, column 60, size 100, quality 20. The box reaches 0.8 of the size to each side, here
  // 80 pixels: rows 220 to 380 and columns -20 to 140, with -20 trimmed to 0.
  ScriptedDetector det({Detection{300, 60, 100, 20.0f}});
  const auto faces = detectFacesWithCrops(path("frame.jpg"), path("faces"), "frame.jpg", det);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].x1, 0);
  EXPECT_EQ(faces[0].x2, 140);
  EXPECT_EQ(faces[0].y1, 220);
  EXPECT_EQ(faces[0].y2, 380);
  EXPECT_EQ(faces[0].cropPath, path("faces") + "/frame_person_1.jpg");
  // The detector saw the frame with the settings every caller gets.
  EXPECT_EQ(det.rotations, (std::set<double>{0.0, 0.3, 0.7}));
  EXPECT_EQ(det.params.minSize, 35);
  EXPECT_EQ(det.params.maxSize, 1000);
  EXPECT_DOUBLE_EQ(det.params.shiftFactor, 0.08);
  EXPECT_DOUBLE_EQ(det.params.scaleFactor, 1.1);
  EXPECT_EQ(det.rows, 540);
  EXPECT_EQ(det.cols, 960);
  // The crop is the box stretched to 224 x 224, at quality 85.
  auto frame = decodeImageFile(path("frame.jpg"));
  ASSERT_TRUE(frame.ok());
  // The source is the decoded file and not gradientFrame() itself, because JPEG is lossy and the
  // bytes have to match exactly. The trimmed box is 140 x 160, so the square crop does not keep
  // its proportions.
  auto expected = encodeJpeg(scaleImage(*frame, PixelRect{0, 220, 140, 380}, 224, 224), 85);
  ASSERT_TRUE(expected.ok());
  auto crop = readFile(faces[0].cropPath);
  ASSERT_TRUE(crop.ok());
  EXPECT_EQ(*crop, *expected);
  auto decoded = decodeImage(*crop);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 224);
  EXPECT_EQ(decoded->height, 224);
}

TEST_F(TempDirTest, SkippedDetectionsKeepTheirNumbers) {
  writeJpeg(path("f.jpg"), gradientFrame(960, 540));
  std::filesystem::create_directories(dir / "faces");
  ScriptedDetector det({Detection{100, 100, 100, 14.9f}, Detection{300, 400, 34, 20.0f}, Detection{300, 700, 100, 15.0f}});
  const auto faces = detectFacesWithCrops(path("f.jpg"), path("faces"), "f.jpg", det);
  // The first detection falls short on quality, 14.9 against the inclusive limit of 15, and the
  // second is too small at 34 pixels. Numbers are given before this filtering, so the remaining
  // face is number 3.
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].cropPath, path("faces") + "/f_person_3.jpg");
  EXPECT_FALSE(std::filesystem::exists(dir / "faces" / "f_person_1.jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "faces" / "f_person_2.jpg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "faces" / "f_person_3.jpg"));
}

TEST(FaceCrops, CropNames) {
  // Just one ending is removed, and only a lower-case .jpg. Other names stay whole in front of the
  // suffix.
  EXPECT_EQ(faceCropName("frame_000001.jpg", 1), "frame_000001_person_1.jpg");
  EXPECT_EQ(faceCropName("Frame_0001.JPG", 2), "Frame_0001.JPG_person_2.jpg");
  EXPECT_EQ(faceCropName("a.jpg.jpg", 3), "a.jpg_person_3.jpg");
  EXPECT_EQ(faceCropName("shot.png", 4), "shot.png_person_4.jpg");
}

TEST_F(TempDirTest, UpperCaseFrameEndingStaysInTheCropName) {
  writeJpeg(path("Frame_0001.JPG"), gradientFrame(320, 240));
  std::filesystem::create_directories(dir / "faces");
  ScriptedDetector det({Detection{120, 160, 80, 30.0f}});
  const auto faces = detectFacesWithCrops(path("Frame_0001.JPG"), path("faces"), "Frame_0001.JPG", det);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "faces" / "Frame_0001.JPG_person_1.jpg"));
}

TEST_F(TempDirTest, EdgesNoCropFolderAndFailures) {
  writeJpeg(path("f.jpg"), gradientFrame(200, 100));
  std::filesystem::create_directories(dir / "faces");
  // Trimmed at the right and bottom edges; a detection wholly outside the frame gives nothing.
  ScriptedDetector det({Detection{90, 190, 50, 40.0f}, Detection{50, -300, 50, 40.0f}});
  // An empty folder name asks for boxes without files. In this 200 x 100 frame the first box
  // reaches 0.8 * 50 = 40 pixels each way, columns 150 to 230 and rows 50 to 130, cut to 200 and
  // 100. The second ends at column -260.
  auto faces = detectFacesWithCrops(path("f.jpg"), "", "f.jpg", det);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].cropPath, "");
  EXPECT_EQ(faces[0].x1, 150);
  EXPECT_EQ(faces[0].x2, 200);
  EXPECT_EQ(faces[0].y1, 50);
  EXPECT_EQ(faces[0].y2, 100);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "faces"));
  // A crop that cannot be created drops its face.
  EXPECT_TRUE(detectFacesWithCrops(path("f.jpg"), path("missing-folder"), "f.jpg", det).empty());
  // Unreadable or undecodable frames give no faces.
  EXPECT_TRUE(detectFacesWithCrops(path("nope.jpg"), path("faces"), "nope.jpg", det).empty());
  // Unlike nope.jpg this file can be read but not decoded. Both cases give an empty list, so a
  // caller cannot tell them from a frame without faces.
  ASSERT_TRUE(writeFile(path("bad.jpg"), "not a picture", 0644).ok());
  EXPECT_TRUE(detectFacesWithCrops(path("bad.jpg"), path("faces"), "bad.jpg", det).empty());
}

TEST_F(TempDirTest, RealCascadeCropsTheAstronaut) {
  std::filesystem::create_directories(dir / "faces");
  const auto* det = sharedFaceDetector();
  ASSERT_NE(det, nullptr);
  const auto faces = detectFacesWithCrops(framePath("astronaut_960x540.jpg"), path("faces"), "frame_000001.jpg", *det);
  ASSERT_EQ(faces.size(), 1u);
  // The face lies around column 447, row 127, about 100 pixels wide.
  EXPECT_LT(faces[0].x1, 400);
  // A face 100 wide at column 447, row 127 gives a box of about columns 367 to 527 and rows 47 to
  // 207. The limits leave room for the detector to settle some pixels away.
  EXPECT_GT(faces[0].x2, 490);
  EXPECT_LT(faces[0].y1, 80);
  EXPECT_GT(faces[0].y2, 175);
  EXPECT_LT(faces[0].x2 - faces[0].x1, 260);
  // The number is left open, since weaker detections may take lower numbers before the face.
  EXPECT_NE(faces[0].cropPath.find("frame_000001_person_"), std::string::npos);
  auto crop = decodeImageFile(faces[0].cropPath);
  ASSERT_TRUE(crop.ok());
  EXPECT_EQ(crop->width, 224);
}

TEST(ScaleImage, TwoPixelsToFour) {
  Image src = Image::makeRGBA(2, 1);
  for (int c = 0; c < 3; ++c) {
    src.rgbaAt(0, 0)[c] = 0;
    src.rgbaAt(1, 0)[c] = 200;
  }
  const Image out = scaleImage(src, 4, 1);
  ASSERT_EQ(out.width, 4);
  ASSERT_EQ(out.height, 1);
  // The values fit a source position of x * 2 / 4 - 0.5, clamped to the picture: -0.5 and 0 give
  // 0, 0.5 gives the mean 100, and 1 gives 200. Sampling at pixel centres would give 0, 50, 150,
  // 200.
  const int want[] = {0, 0, 100, 200};
  for (int x = 0; x < 4; ++x) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out.rgbaAt(x, 0)[c], want[x]) << x;
    EXPECT_EQ(out.rgbaAt(x, 0)[3], 255);
  }
  EXPECT_EQ(src.rgbaAt(1, 0)[0], 200);  // the source is untouched
}

TEST(ScaleImage, ColourModels) {
  // Luma and chroma: each source pixel goes through the JFIF conversion first.
  Image y;
  y.model = PixelModel::YCbCr;
  y.width = y.height = 1;
  y.pix = {100};
  y.cb = {90};
  y.cr = {200};
  y.chromaStride = 1;
  std::uint8_t rgb[3];
  ycbcrToRgb(100, 90, 200, rgb);
  // With a single source pixel there is nothing to blend, so the far corner has to show the
  // converted colour itself.
  const Image a = scaleImage(y, 3, 2);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(a.rgbaAt(2, 1)[c], rgb[c]);
  EXPECT_EQ(a.rgbaAt(2, 1)[3], 255);

  // 16-bit premultiplied: alpha is interpolated like the colours.
  Image w;
  w.model = PixelModel::RGBA64;
  w.width = 2;
  w.height = 1;
  w.pix16 = {0, 0, 0, 0, 0xffff, 0xffff, 0xffff, 0xffff};
  const Image b = scaleImage(w, 4, 1);
  EXPECT_EQ(b.rgbaAt(1, 0)[3], 0);
  // Halfway between 0 and full the fraction is dropped, giving 127 and not 128.
  EXPECT_EQ(b.rgbaAt(2, 0)[3], 127);
  EXPECT_EQ(b.rgbaAt(2, 0)[0], 127);
  EXPECT_EQ(b.rgbaAt(3, 0)[3], 255);

  // A part of a picture is scaled as a picture of its own (edges clamp to the part).
  Image src = makeImage(4, 1, [](int x, int, std::uint8_t* p) { p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x * 50); });
  const Image part = scaleImage(src, PixelRect{1, 0, 3, 1}, 4, 1);
  // The part holds columns 1 and 2, values 50 and 100, as the right edge 3 is exclusive. If the
  // blend reached outside the part, the first pixel would mix in column 0 and come out as 25.
  const int want[] = {50, 50, 75, 100};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(part.rgbaAt(x, 0)[0], want[x]) << x;
}

TEST_F(TempDirTest, StitchLeavesAFailedSlotWhite) {
  auto solid = [&](const std::string& name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    writeJpeg(path(name), makeImage(100, 120, [&](int, int, std::uint8_t* p) {
                p[0] = r;
                p[1] = g;
                p[2] = b;
              }));
  };
  solid("a.jpg", 200, 30, 30);
  ASSERT_TRUE(writeFile(path("b.jpg"), "garbage", 0644).ok());
  solid("c.jpg", 30, 30, 200);
  ::testing::internal::CaptureStdout();
  // One bad picture does not fail the call; it shows only in the log, which is why stdout is
  // captured around it.
  auto url = stitchRoleFaces(dir.string(), {"a.jpg", "b.jpg", "c.jpg"});
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_NE(log.find("[Stitch] 解码图片失败 b.jpg: "), std::string::npos) << log;
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(url->substr(0, prefix.size()), prefix);
  auto img = decodeImage(base64Decode(url->substr(prefix.size())));
  ASSERT_TRUE(img.ok());
  // Three slots of 224 with a 4-pixel margin around and between them: 3 * 224 + 4 * 4 = 688 wide
  // and 224 + 2 * 4 = 232 high.
  EXPECT_EQ(img->width, 688);
  EXPECT_EQ(img->height, 232);
  auto at = [&](int x, int y) {
    std::uint8_t p[3];
    img->rgb8(x, y, p);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Slots start every 228 pixels, at 4, 232 and 460. Sampling their centres with loose limits
  // allows for JPEG loss and stays away from the edges.
  const auto first = at(4 + 112, 116), middle = at(232 + 112, 116), last = at(460 + 112, 116);
  EXPECT_GT(first[0], 150);
  EXPECT_LT(first[2], 90);
  for (int c = 0; c < 3; ++c) EXPECT_GT(middle[c], 245);
  EXPECT_GT(last[2], 150);
  EXPECT_LT(last[0], 90);
}

TEST_F(TempDirTest, StitchFailures) {
  auto none = stitchRoleFaces(dir.string(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "没有可拼接的图片");
  ::testing::internal::CaptureStdout();
  // A name that climbs out of the folder is reported like a missing file. With no picture loaded
  // the call fails, with a message different from the one for an empty list.
  auto all = stitchRoleFaces(dir.string(), {"missing.jpg", "../escape.jpg"});
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "所有图片加载失败");
  EXPECT_NE(log.find("[Stitch] 打开图片失败 missing.jpg: "), std::string::npos) << log;
  EXPECT_NE(log.find("[Stitch] 打开图片失败 ../escape.jpg: "), std::string::npos) << log;
}
