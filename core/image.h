// Decoded pictures (JPEG, PNG, GIF), the colour models they come in, and JPEG encoding.
//
// A picture keeps the form its file had: JPEG gives luma and chroma planes (or luma only for gray
// files), so face work can take the luma plane as it is; PNG and GIF give 8-bit RGBA, 8-bit gray
// or 16-bit alpha-premultiplied RGBA. Pixels are read through the accessors, which apply each
// model's own conversion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace q {

enum class PixelModel {
  Gray,    // one 8-bit luma plane (gray JPEG, 8-bit gray PNG)
  YCbCr,   // JPEG: full-size luma plane, chroma planes subsampled by (hsub, vsub)
  RGBA,    // 8-bit, alpha-premultiplied, 4 bytes a pixel
  RGBA64,  // 16-bit, alpha-premultiplied, 4 values a pixel (PNG with alpha or 16 bits, GIF)
};

// Pictures whose header claims more pixels than this are not decoded.
inline constexpr std::int64_t kMaxImagePixels = 64'000'000;

struct Image {
  PixelModel model = PixelModel::RGBA;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;     // Gray: luma; YCbCr: luma; RGBA: 4 bytes a pixel
  std::vector<std::uint8_t> cb, cr;  // YCbCr only
  int chromaStride = 0;              // YCbCr only: values per chroma row
  int hsub = 1, vsub = 1;            // YCbCr only
  std::vector<std::uint16_t> pix16;  // RGBA64 only

  static Image makeRGBA(int w, int h);  // opaque black

  bool empty() const { return width <= 0 || height <= 0; }
  // True for the models that hold a luma plane (Gray, YCbCr).
  bool lumaHeld() const { return model == PixelModel::Gray || model == PixelModel::YCbCr; }
  std::uint8_t luma(int x, int y) const { return pix[static_cast<std::size_t>(y) * width + x]; }

  // 16-bit alpha-premultiplied red, green, blue, alpha.
  void rgba16(int x, int y, std::uint32_t out[4]) const;
  // 8-bit red, green, blue: the JFIF conversion for YCbCr, the stored values for RGBA, the luma for
  // Gray, the 16-bit values divided by 256 for RGBA64.
  void rgb8(int x, int y, std::uint8_t out[3]) const;

  // RGBA model only.
  std::uint8_t* rgbaAt(int x, int y) { return &pix[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const std::uint8_t* rgbaAt(int x, int y) const {
    return &pix[(static_cast<std::size_t>(y) * width + x) * 4];
  }
};

// The JFIF conversion of one luma/chroma triple to 8-bit RGB.
void ycbcrToRgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t out[3]);

// Decodes a JPEG, PNG or GIF picture (the first frame of a GIF), told apart by their signatures.
Result<Image> decodeImage(std::string_view bytes);
Result<Image> decodeImageFile(const std::filesystem::path& path);

// Baseline JPEG, 4:2:0, at `quality` (1..100).
Result<std::string> encodeJpeg(const Image& img, int quality);

// One gray byte a pixel, row by row: the luma sample where the picture holds one, otherwise the
// integer part of 0.299 R + 0.587 G + 0.114 B of its 8-bit (16-bit divided by 256) channels.
std::vector<std::uint8_t> grayBytes(const Image& img);
// The same values before they are cut to integers.
std::vector<double> grayValues(const Image& img);

}  // namespace q
