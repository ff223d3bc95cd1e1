// Helpers of the roles tests: fixture paths, lossless test pictures, gray JPEGs, base64.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/image.h"
#include "tests/support/test_folder.h"

namespace q::testing {

// The folder comes from a macro this header does not define, so it must be set before the header
// is compiled.
inline std::string framePath(const std::string& name) { return std::string(QUIMBREL_FACE_FRAMES) + "/" + name; }
inline std::string modelPath(const std::string& name) { return std::string(QUIMBREL_FACE_MODELS) + "/" + name; }

// A fresh folder for one test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides SetUp must still call this one: dir is empty until it runs,
  // and path() would then give a bare relative name.
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("quimbrel-roles");
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::filesystem::path dir;
};

// 8-bit PNG without loss: 1 channel (gray) or 3 (RGB).
inline void writePng(const std::string& path, int w, int h, int channels, const std::vector<std::uint8_t>& pix) {
  // Zeroing leaves the opaque pointer null, which libpng's simplified API requires before a write,
  // together with the version.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  // Row stride 0 means tightly packed rows, so pix must hold w * h * channels bytes: 24 for a 4x2
  // RGB picture. A failed assertion leaves only this helper, and the calling test runs on.
  ASSERT_NE(png_image_write_to_file(&img, path.c_str(), 0, pix.data(), 0, nullptr), 0) << img.message;
}

inline void writeGrayJpeg(const std::string& path, int w, int h, const std::vector<std::uint8_t>& luma) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // One byte per pixel makes the pitch equal to w. The null out pointer lets TurboJPEG allocate
  // the buffer, which is why tjFree releases it once the bytes are copied.
  ASSERT_EQ(tjCompress2(tj, luma.data(), w, w, h, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 95, 0), 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  ASSERT_TRUE(writeFile(path, bytes, 0644).ok());
}

inline void writeJpeg(const std::string& path, const Image& img, int quality = 92) {
  auto bytes = encodeJpeg(img, quality);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  ASSERT_TRUE(writeFile(path, *bytes, 0644).ok());
}

// An RGBA picture from a function of the position giving red, green, blue.
template <class F>
Image makeImage(int w, int h, F f) {
  Image img = Image::makeRGBA(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The callback writes straight into the pixel's bytes; alpha stays as makeRGBA left it
      // unless f sets it.
      std::uint8_t* p = img.rgbaAt(x, y);
      f(x, y, p);
    }
  return img;
}

inline std::string base64Decode(const std::string& text) {
  // Four characters decode to three bytes, and the extra three leave room for a size the division
  // rounds down.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed input gives the same empty string as empty input.
  if (n < 0) return "";
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  // Two padding signs take off two bytes: "TQ==" decodes to n = 3 and ends as the single byte "M".
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace q::testing
