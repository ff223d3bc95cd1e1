/*
 * Tests the image decoder, the gray conversion and the JPEG encoder on fixture files, on pictures
 * built in memory and on files with altered bytes. Decoded pictures keep a pixel model close to
 * their source, and the tests read them through accessors that convert to 8-bit or 16-bit colour.
 * Lossless results are compared exactly, while JPEG and palette pictures get a tolerance. The size
 * tests rewrite dimensions inside valid headers, so the refusal must come from the claimed size.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "core/files.h"
#include "core/image.h"
#include "roles_test_support.h"

using namespace q;
using namespace q::testing;

namespace {

// A missing fixture is recorded as a failure and gives an empty string, which decodeImage refuses,
// so the calling test stops at its own check instead of using an absent value.
std::string fixture(const std::string& name) {
  auto b = readFile(framePath(name));
  EXPECT_TRUE(b.ok()) << name;
  return b.ok() ? *b : std::string();
}

// Overwrites four bytes in place, highest first, so s must already reach past at + 3. For example
// 8001 = 0x1F41 is written as 00 00 1F 41.
void putBE32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

}  // namespace

TEST(Image, ColourJpegKeepsLumaAndChromaPlanes) {
  auto img = decodeImage(fixture("astronaut_960x540.jpg"));
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->model, PixelModel::YCbCr);
  EXPECT_EQ(img->width, 960);
  EXPECT_EQ(img->height, 540);
  // Chroma is stored at half the resolution in both directions, one sample for 2 x 2 pixels.
  EXPECT_EQ(img->hsub, 2);
  EXPECT_EQ(img->vsub, 2);
  EXPECT_TRUE(img->lumaHeld());
  // The gray frame is the luma plane as it is.
  const auto gray = grayBytes(*img);
  ASSERT_EQ(gray.size(), 960u * 540u);
  // Comparing one run of 960 * 540 bytes also requires the luma plane to come first in pix, with
  // no padding between rows.
  EXPECT_EQ(0, std::memcmp(gray.data(), img->pix.data(), gray.size()));
  // Colours come through the JFIF conversion: close to the lossless frame.
  auto png = decodeImage(fixture("astronaut_960x540.png"));
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->model, PixelModel::RGBA);
  double diff = 0;
  int n = 0;
  for (int y = 0; y < 540; y += 7)
    for (int x = 0; x < 960; x += 7, ++n) {
      std::uint8_t a[3], b[3];
      img->rgb8(x, y, a);
      png->rgb8(x, y, b);
      for (int c = 0; c < 3; ++c) diff += std::abs(a[c] - b[c]);
    }
  // n counts sampled pixels, 78 rows of 138, and diff adds three channels for each; the limit is
  // therefore a mean error per channel, which leaves room for JPEG loss.
  EXPECT_LT(diff / (3.0 * n), 6.0);
}

TEST_F(TempDirTest, GrayJpegGivesItsLumaUnchanged) {
  std::vector<std::uint8_t> luma(40 * 24);
  // 37 is odd, so the values run through all 256 byte levels before repeating, and a change of
  // range or gamma at any level would show.
  for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>((i * 37) % 256);
  writeGrayJpeg(path("g.jpg"), 40, 24, luma);
  auto img = decodeImageFile(path("g.jpg"));
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->model, PixelModel::Gray);
  const auto gray = grayBytes(*img);
  EXPECT_EQ(0, std::memcmp(gray.data(), img->pix.data(), gray.size()));
  std::uint8_t rgb[3];
  img->rgb8(5, 5, rgb);
  EXPECT_EQ(rgb[0], img->luma(5, 5));
  EXPECT_EQ(rgb[2], img->luma(5, 5));
}

TEST(Image, PngAndGifColourModels) {
  auto rgb = decodeImage(fixture("astronaut_64.png"));
  ASSERT_TRUE(rgb.ok()) << rgb.error().message();
  EXPECT_EQ(rgb->model, PixelModel::RGBA);
  EXPECT_EQ(rgb->rgbaAt(10, 10)[3], 255);

  auto gray = decodeImage(fixture("gray_64.png"));
  ASSERT_TRUE(gray.ok());
  EXPECT_EQ(gray->model, PixelModel::Gray);

  auto gray16 = decodeImage(fixture("gray16_64.png"));
  ASSERT_TRUE(gray16.ok());
  EXPECT_EQ(gray16->model, PixelModel::RGBA64);
  std::uint32_t c16[4];
  gray16->rgba16(20, 20, c16);
  EXPECT_EQ(c16[0], c16[1]);
  EXPECT_EQ(c16[3], 0xffffu);
  // The high byte of a 16-bit sample is its 8-bit level; one step of slack allows for different
  // rounding in the two files.
  EXPECT_NEAR(static_cast<int>(c16[0] >> 8), gray->luma(20, 20), 1);

  // Half-transparent: the 16-bit values are alpha-premultiplied.
  auto alpha = decodeImage(fixture("alpha_16x8.png"));
  ASSERT_TRUE(alpha.ok());
  EXPECT_EQ(alpha->model, PixelModel::RGBA64);
  EXPECT_EQ(alpha->width, 16);
  EXPECT_EQ(alpha->height, 8);
  std::uint32_t ca[4];
  alpha->rgba16(3, 3, ca);
  const std::uint32_t a = ca[3];
  // Multiplying by 257 widens a byte to 16 bits exactly (0xFF becomes 0xFFFF), so half opacity is
  // 0x80 * 257 = 32896.
  EXPECT_NEAR(a, 0x80u * 257u, 257u);
  // Multiplies before dividing to keep precision: 0x33 * 257 = 13107, times 32896, divided by
  // 65535, gives 6579. Even 0xCC * 257 * 0xFFFF fits in 32 unsigned bits.
  EXPECT_EQ(ca[0], 0x33u * 257u * a / 0xffffu);
  EXPECT_EQ(ca[2], 0xCCu * 257u * a / 0xffffu);

  auto gif = decodeImage(fixture("astronaut_64.gif"));
  ASSERT_TRUE(gif.ok()) << gif.error().message();
  EXPECT_EQ(gif->model, PixelModel::RGBA64);
  EXPECT_EQ(gif->width, 64);
  // A dithered 256-colour palette of the same picture: alike over 8 x 8 blocks.
  double worst = 0;
  for (int by = 0; by < 64; by += 8)
    for (int bx = 0; bx < 64; bx += 8)
      for (int c = 0; c < 3; ++c) {
        // Dithering makes single pixels differ widely while keeping the local average, so sums
        // over 64 pixels are compared and the worst block and channel decides.
        double sg = 0, sp = 0;
        for (int y = by; y < by + 8; ++y)
          for (int x = bx; x < bx + 8; ++x) {
            std::uint8_t p[3], q[3];
            gif->rgb8(x, y, p);
            rgb->rgb8(x, y, q);
            sg += p[c];
            sp += q[c];
          }
        worst = std::max(worst, std::abs(sg - sp) / 64);
      }
  EXPECT_LT(worst, 8.0);
}

TEST(Image, GrayOfColourPicturesUsesTheWeightedSum) {
  Image img = Image::makeRGBA(2, 1);
  img.rgbaAt(0, 0)[0] = 200;
  img.rgbaAt(0, 0)[1] = 100;
  img.rgbaAt(0, 0)[2] = 50;
  img.rgbaAt(1, 0)[0] = img.rgbaAt(1, 0)[1] = img.rgbaAt(1, 0)[2] = 255;
  const auto g = grayBytes(img);
  const auto v = grayValues(img);
  // 59.8 + 58.7 + 5.7 = 124.2: grayValues keeps the fraction, grayBytes cuts it to 124.
  EXPECT_DOUBLE_EQ(v[0], 200 * 0.299 + 100 * 0.587 + 50 * 0.114);
  EXPECT_EQ(g[0], static_cast<std::uint8_t>(200 * 0.299 + 100 * 0.587 + 50 * 0.114));
  // The cast truncates, so a sum that lands just below 255 in floating point would become 254. The
  // expected value repeats the same expression instead of assuming 255.
  EXPECT_EQ(g[1], static_cast<std::uint8_t>(255 * 0.299 + 255 * 0.587 + 255 * 0.114));
}

TEST(Image, HeadersClaimingMoreThan64MegapixelsAreNotDecoded) {
  // JPEG: the frame header's height and width.
  std::string jpeg = fixture("astronaut_face_224.jpg");
  // From the marker, two bytes of marker, two of length and one of precision put the height at +5
  // and the width at +7, both big-endian. 0x2710 is 10000, which makes 100 million pixels.
  const std::size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(0x27);  // 10000
  jpeg[sof + 6] = static_cast<char>(0x10);
  jpeg[sof + 7] = static_cast<char>(0x27);
  jpeg[sof + 8] = static_cast<char>(0x10);
  auto j = decodeImage(jpeg);
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().message().find("too large"), std::string::npos) << j.error().message();

  // PNG: the IHDR chunk, with its checksum made right again.
  std::string png = fixture("gray_64.png");
  // Width sits at byte 16 and height at 20. 8001 * 8000 = 64,008,000 is just over the limit.
  putBE32(png, 16, 8001);
  putBE32(png, 20, 8000);
  // The checksum covers the 4-byte chunk type at 12 and its 13 data bytes, 17 in all, and is
  // stored right after them at 29. Left stale, it could make the decoder fail for the checksum
  // instead of the size.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  putBE32(png, 29, static_cast<std::uint32_t>(crc));
  auto p = decodeImage(png);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("too large"), std::string::npos) << p.error().message();

  // GIF: the logical screen.
  std::string gif = fixture("astronaut_64.gif");
  // The screen width and height follow the 6-byte signature in little-endian order, so 40 1F reads
  // as 0x1F40.
  gif[6] = static_cast<char>(0x40);
  gif[7] = static_cast<char>(0x1f);  // 8000
  gif[8] = static_cast<char>(0x41);
  gif[9] = static_cast<char>(0x1f);  // 8001
  auto g = decodeImage(gif);
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().message().find("too large"), std::string::npos) << g.error().message();
}

TEST(Image, DamagedAndUnknownDataFail) {
  EXPECT_FALSE(decodeImage("").ok());
  EXPECT_EQ(decodeImage("hello").error().message(), "image: unknown format");
  const std::string jpeg = fixture("astronaut_face_224.jpg");
  // The headers are intact and the pixel data breaks off: a partly filled picture must count as a
  // failure.
  EXPECT_FALSE(decodeImage(jpeg.substr(0, jpeg.size() / 2)).ok());
  const std::string png = fixture("astronaut_64.png");
  EXPECT_FALSE(decodeImage(png.substr(0, png.size() / 2)).ok());
  const std::string gif = fixture("astronaut_64.gif");
  EXPECT_FALSE(decodeImage(gif.substr(0, gif.size() / 2)).ok());
  EXPECT_FALSE(decodeImageFile("/nonexistent/x.jpg").ok());
}

TEST(Image, JpegEncodingRoundTrip) {
  Image img = makeImage(48, 32, [](int x, int y, std::uint8_t* p) {
    // The factors keep the gradients inside a byte: at most 47 * 5 = 235 and 31 * 7 = 217, so no
    // wrap makes a sharp edge that JPEG would blur. Pixel (20, 10) is 100, 70, 90.
    p[0] = static_cast<std::uint8_t>(x * 5);
    p[1] = static_cast<std::uint8_t>(y * 7);
    p[2] = 90;
  });
  auto bytes = encodeJpeg(img, 95);
  ASSERT_TRUE(bytes.ok());
  auto back = decodeImage(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->model, PixelModel::YCbCr);
  EXPECT_EQ(back->width, 48);
  EXPECT_EQ(back->height, 32);
  std::uint8_t rgb[3];
  back->rgb8(20, 10, rgb);
  EXPECT_NEAR(rgb[0], 100, 8);
  EXPECT_NEAR(rgb[1], 70, 8);
  EXPECT_NEAR(rgb[2], 90, 8);
  // A picture without pixels gives an error, not an empty JPEG.
  EXPECT_FALSE(encodeJpeg(Image{}, 90).ok());
}

TEST(Image, JfifConversion) {
  std::uint8_t rgb[3];
  // Chroma 128 is neutral, so all three channels equal the luma.
  ycbcrToRgb(128, 128, 128, rgb);
  EXPECT_EQ(rgb[0], 128);
  EXPECT_EQ(rgb[1], 128);
  EXPECT_EQ(rgb[2], 128);
  // Red is 76 + 1.402 * (255 - 128), about 254; blue is 76 + 1.772 * (85 - 128), just below 0, and
  // must be held at 0 rather than wrap to a high byte.
  ycbcrToRgb(76, 85, 255, rgb);  // pure red
  EXPECT_NEAR(rgb[0], 254, 1);
  EXPECT_NEAR(rgb[1], 0, 1);
  EXPECT_NEAR(rgb[2], 0, 1);
  // Red would be about 433 and blue about 480.
  ycbcrToRgb(255, 255, 255, rgb);  // clamped
  EXPECT_EQ(rgb[0], 255);
  EXPECT_EQ(rgb[2], 255);
}
