/*
 * Decodes JPEG, PNG and the first GIF frame from memory into an Image, and encodes an Image as
 * JPEG or reduces it to gray. decodeImage picks the decoder from the leading bytes, and the
 * decoders check the dimensions before they allocate pixels. The model they set tells which
 * buffers are filled: pix for gray or RGBA bytes, pix with cb and cr for YCbCr, pix16 for 16-bit
 * RGBA. rgb8 and rgba16 hide that choice from the encoder and the gray conversions. In decoded
 * 16-bit images the colours are already multiplied by alpha.
 */
#include "core/image.h"

#include <algorithm>

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "core/files.h"

namespace q {

namespace {

// Takes 64-bit sides so the product cannot overflow: PNG sides stay below 2^31, which keeps it
// below 2^62.
bool tooManyPixels(std::int64_t w, std::int64_t h) { return w <= 0 || h <= 0 || w * h > kMaxImagePixels; }

Error tooLarge(std::int64_t w, std::int64_t h) {
  return Error("image too large: " + std::to_string(w) + "x" + std::to_string(h));
}

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ---- JPEG ----

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle x) : h(x) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  // A copy would hold the same handle and destroy it a second time.
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// Copies the message out of the library, so the Error stays valid after the handle is destroyed on
// return.
Error tjError(const char* what, tjhandle h) {
  const char* msg = tjGetErrorStr2(h);
  return Error(std::string("jpeg: ") + what + ": " + (msg != nullptr ? msg : "unknown error"));
}

// Reads the header, then takes one of three routes: gray as a single plane, YCbCr as separate
// planes without colour conversion, and the rest as packed RGBA.
Result<Image> decodeJpeg(std::string_view bytes) {
  TjHandle tj(tjInitDecompress());
  if (tj.h == nullptr) return Error("jpeg: cannot start the decoder");
  const auto* buf = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, buf, size, &w, &h, &subsamp, &colorspace) != 0) return tjError("header", tj.h);
  if (tooManyPixels(w, h)) return tooLarge(w, h);
  // Scan limit: a hostile progressive file cannot make the decoder loop for ages.
  const int flags = TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS;

  Image img;
  img.width = w;
  img.height = h;
  if (colorspace == TJCS_GRAY) {
    img.model = PixelModel::Gray;
    img.pix.resize(static_cast<std::size_t>(w) * h);
    if (tjDecompress2(tj.h, buf, size, img.pix.data(), w, w, h, TJPF_GRAY, flags) != 0)
      return tjError("decode", tj.h);
    return img;
  }
  if (colorspace == TJCS_YCbCr && subsamp != TJSAMP_GRAY) {
    // Indexed by the library's subsampling code; the pairs are how many pixels share one chroma
    // sample across and down. The gray entry just keeps the positions aligned, since gray is
    // excluded above. Codes beyond the table take the packed route.
    static const int kSub[][2] = {{1, 1}, {2, 1}, {2, 2}, {1, 1}, {1, 2}, {4, 1}};  // 444 422 420 gray 440 411
    if (subsamp >= 0 && subsamp < 6) {
      img.model = PixelModel::YCbCr;
      img.hsub = kSub[subsamp][0];
      img.vsub = kSub[subsamp][1];
      const int cw = tjPlaneWidth(1, w, subsamp);
      const int ch = tjPlaneHeight(1, h, subsamp);
      if (cw > 0 && ch > 0) {
        // The decoder writes whole MCU rows: a height that is not a multiple of the MCU's gets
        // rows past the end, so the planes are made that tall and cut back afterwards.
        const int mcuH = 8 * img.vsub;
        // Rounds up to whole MCU rows: in 4:2:0 mcuH is 16, so a height of 100 becomes 112, and
        // the chroma planes grow from 50 rows to 56.
        const int padH = (h + mcuH - 1) / mcuH * mcuH;
        const int padCh = std::max(ch, tjPlaneHeight(1, padH, subsamp));
        img.pix.resize(static_cast<std::size_t>(w) * padH);
        img.cb.resize(static_cast<std::size_t>(cw) * padCh);
        img.cr.resize(static_cast<std::size_t>(cw) * padCh);
        img.chromaStride = cw;
        unsigned char* planes[3] = {img.pix.data(), img.cb.data(), img.cr.data()};
        int strides[3] = {w, cw, cw};
        // A failure here is not reported. Control falls through to the packed route, which
        // discards these planes and either succeeds or returns its own error.
        if (tjDecompressToYUVPlanes(tj.h, buf, size, planes, w, strides, h, flags) == 0) {
          // Rows lie one after another from the top, so shrinking the vectors cuts off just the
          // padding rows at the bottom.
          img.pix.resize(static_cast<std::size_t>(w) * h);
          img.cb.resize(static_cast<std::size_t>(cw) * ch);
          img.cr.resize(static_cast<std::size_t>(cw) * ch);
          return img;
        }
      }
    }
  }
  // Anything else (RGB or CMYK files, unusual subsampling): packed pixels.
  img = Image{};
  img.width = w;
  img.height = h;
  img.model = PixelModel::RGBA;
  img.pix.resize(static_cast<std::size_t>(w) * h * 4);
  // The library unpacks these two colour spaces to CMYK pixels and not to RGB, so the conversion
  // is done by hand.
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    std::vector<std::uint8_t> cmyk(static_cast<std::size_t>(w) * h * 4);
    if (tjDecompress2(tj.h, buf, size, cmyk.data(), w, w * 4, h, TJPF_CMYK, flags) != 0)
      return tjError("decode", tj.h);
    // The values come inverted, the way such files are written.
    for (std::size_t i = 0; i < cmyk.size(); i += 4) {
      const int k = cmyk[i + 3];
      // Inverted means 255 is no ink, so a colour is its channel scaled by K: 200 with K 128 gives
      // 200 * 128 / 255 = 100.
      for (int c = 0; c < 3; ++c) img.pix[i + c] = static_cast<std::uint8_t>(cmyk[i + c] * k / 255);
      img.pix[i + 3] = 255;
    }
    return img;
  }
  if (tjDecompress2(tj.h, buf, size, img.pix.data(), w, w * 4, h, TJPF_RGBA, flags) != 0)
    return tjError("decode", tj.h);
  return img;
}

// ---- PNG ----

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// Owned by decodePng. A longjmp skips destructors, so a vector local to pngDecodeInto could leak;
// kept here, the rows and pixels are freed whichever way decoding ends.
struct PngState {
  std::string error;
  Image img;
  std::vector<png_bytep> rows;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to pos, so the test cannot wrap and pos never
  // passes size. png_error does not return, so the copy below is not reached on short input.
  if (n > src->size - src->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// libpng requires that this never returns. The message is stored first, then the jump lands at the
// setjmp in pngDecodeInto.
void pngFail(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  st->error = msg != nullptr ? msg : "error";
  png_longjmp(png, 1);
}

// Warnings are dropped; without a handler of our own libpng would print them to stderr.
void pngWarn(png_structp, png_const_charp) {}

// Everything that must survive a longjmp lives in `st` (heap) or is set before setjmp.
bool pngDecodeInto(PngSource* src, PngState* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, pngFail, pngWarn);
  if (png == nullptr) {
    st->error = "cannot start the decoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    st->error = "cannot start the decoder";
    return false;
  }
  // Zero on the direct call, 1 when pngFail jumps back. png and info are set before this point and
  // not reassigned after it, so they are still valid for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, src, pngRead);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
  if (tooManyPixels(w, h)) {
    // No jump happens on this path, so the message is set and the structs are destroyed by hand,
    // as in the other early exits below.
    st->error = tooLarge(w, h).message();
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // A tRNS chunk adds transparency to an image without an alpha channel. Such files must go the
  // 16-bit way, since the two 8-bit layouts below treat pixels as opaque.
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  Image& img = st->img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  std::size_t rowBytes = 0;
  if (colorType == PNG_COLOR_TYPE_GRAY && depth == 8 && !trns) {
    img.model = PixelModel::Gray;
    rowBytes = w;
  } else if (colorType == PNG_COLOR_TYPE_RGB && depth == 8 && !trns) {
    img.model = PixelModel::RGBA;
    // Adds an opaque fourth byte, so RGB rows arrive in RGBA layout.
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    rowBytes = static_cast<std::size_t>(w) * 4;
  } else {
    // Palettes, low bit depths, 16-bit samples and anything with alpha are all brought to four
    // 16-bit channels, 8 bytes per pixel.
    img.model = PixelModel::RGBA64;
    png_set_expand(png);
    png_set_expand_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // The filler is for images that get no alpha from elsewhere; a channel of their own or tRNS
    // already supplies the fourth sample.
    if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !trns) png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
    // PNG stores 16-bit samples with the high byte first; swapping lets a little-endian machine
    // read them as uint16.
    png_set_swap(png);
    rowBytes = static_cast<std::size_t>(w) * 8;
  }
  png_set_interlace_handling(png);
  // Applies the transforms asked for above to info, so it must follow them and come before the row
  // size is read.
  png_read_update_info(png, info);
  // libpng writes rows of its own computed size. Were it larger than rowBytes, rows would run into
  // each other and the last one past the buffer.
  if (png_get_rowbytes(png, info) != rowBytes) {
    st->error = "unsupported pixel layout";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  std::uint8_t* base = nullptr;
  if (img.model == PixelModel::RGBA64) {
    img.pix16.resize(static_cast<std::size_t>(w) * h * 4);
    base = reinterpret_cast<std::uint8_t*>(img.pix16.data());
  } else {
    img.pix.resize(rowBytes * h);
    base = img.pix.data();
  }
  st->rows.resize(h);
  // The row pointers aim into one contiguous buffer, which must not be resized until the image is
  // read.
  for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = base + rowBytes * y;
  png_read_image(png, st->rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<Image> decodePng(std::string_view bytes) {
  PngSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0};
  auto st = std::make_unique<PngState>();
  if (!pngDecodeInto(&src, st.get())) return Error("png: " + st->error);
  Image img = std::move(st->img);
  if (img.model == PixelModel::RGBA64) {
    // Multiplies colour by alpha: 0xffff at alpha 0x8000 becomes 0x8000. The largest product,
    // 65535 * 65535, still fits in 32 bits. The 8-bit models are opaque and need no such step.
    for (std::size_t i = 0; i < img.pix16.size(); i += 4) {
      const std::uint32_t a = img.pix16[i + 3];
      if (a == 0xffff) continue;
      for (int c = 0; c < 3; ++c) img.pix16[i + c] = static_cast<std::uint16_t>(img.pix16[i + c] * a / 0xffff);
    }
  }
  return img;
}

// ---- GIF (first frame) ----

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int gifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (n <= 0) return 0;
  // At the end of the data this returns fewer bytes than asked, which giflib takes as a read
  // error.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// Closes the file on each return of decodeGif. Errors built from gif->Error are finished before
// the closer runs, as the file object is gone afterwards.
struct GifCloser {
  GifFileType* g;
  ~GifCloser() {
    if (g != nullptr) {
      int err = 0;
      DGifCloseFile(g, &err);
    }
  }
};

Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error(std::string("gif: ") + (s != nullptr ? s : "decode error"));
}

// Walks the records until the first image and ignores what follows it. The result has the size of
// that frame, not of the logical screen.
Result<Image> decodeGif(std::string_view bytes) {
  GifSource src{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gifRead, &err);
  if (gif == nullptr) return gifError(err);
  GifCloser closer{gif};
  if (tooManyPixels(gif->SWidth, gif->SHeight)) return tooLarge(gif->SWidth, gif->SHeight);
  // Pixel indexes are bytes, so -1 matches none of them and means no transparency.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return Error("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gifError(gif->Error);
      // ext[0] is the block's length and the data starts at ext[1]: bit 0 there says whether
      // ext[4] names a transparent index. A later control block before the image replaces an
      // earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) != 0 ? ext[4] : -1;
      }
      // The remaining sub-blocks must be read through, or the next record type would be taken from
      // the middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gifError(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error);
    const int w = gif->Image.Width;
    const int h = gif->Image.Height;
    if (tooManyPixels(w, h)) return tooLarge(w, h);
    // A frame's own colour table takes precedence over the global one.
    const ColorMapObject* cmap = gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
    if (cmap == nullptr) return Error("gif: no colour table");
    std::vector<GifPixelType> idx(static_cast<std::size_t>(w) * h);
    if (gif->Image.Interlace) {
      static const int kStart[] = {0, 4, 2, 1};
      static const int kStep[] = {8, 8, 4, 2};
      // Interlaced rows come in four passes. For a height of 10 they are 0 and 8, then 4, then 2
      // and 6, then the odd rows; each is written straight to its final place.
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < h; y += kStep[pass])
          if (DGifGetLine(gif, &idx[static_cast<std::size_t>(y) * w], w) == GIF_ERROR) return gifError(gif->Error);
    } else {
      for (int y = 0; y < h; ++y)
        if (DGifGetLine(gif, &idx[static_cast<std::size_t>(y) * w], w) == GIF_ERROR) return gifError(gif->Error);
    }
    Image img;
    img.model = PixelModel::RGBA64;
    img.width = w;
    img.height = h;
    img.pix16.resize(idx.size() * 4);
    for (std::size_t i = 0; i < idx.size(); ++i) {
      const int v = idx[i];
      // Guards the table lookup below. It runs before the transparency test, so a transparent
      // index must lie inside the table as well.
      if (v >= cmap->ColorCount) return Error("gif: invalid pixel value");
      if (v == transparent) continue;  // stays 0, 0, 0, 0
      const GifColorType& c = cmap->Colors[v];
      // 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and 0x80 becomes 0x8080.
      img.pix16[i * 4 + 0] = static_cast<std::uint16_t>(c.Red * 257);
      img.pix16[i * 4 + 1] = static_cast<std::uint16_t>(c.Green * 257);
      img.pix16[i * 4 + 2] = static_cast<std::uint16_t>(c.Blue * 257);
      img.pix16[i * 4 + 3] = 0xffff;
    }
    return img;
  }
}

}  // namespace

// Starts as opaque black: zeros throughout, then 255 in the alpha bytes.
Image Image::makeRGBA(int w, int h) {
  Image img;
  img.model = PixelModel::RGBA;
  img.width = w;
  img.height = h;
  img.pix.assign(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return img;
}

void ycbcrToRgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t out[3]) {
  // JFIF: R = Y + 1.402 (Cr-128), G = Y - 0.344136 (Cb-128) - 0.714136 (Cr-128),
  // B = Y + 1.772 (Cb-128), in 16.16 fixed point with rounding.
  const int yy = (static_cast<int>(y) << 16) + (1 << 15);
  // Chroma is centred on 128. For y 100, cb 128, cr 228 the offsets are 0 and 100, giving 240, 29,
  // 100. Strong chroma can leave 0..255 in either direction, hence the clamping.
  const int c1 = static_cast<int>(cb) - 128;
  const int c2 = static_cast<int>(cr) - 128;
  out[0] = clamp8((yy + 91881 * c2) >> 16);
  out[1] = clamp8((yy - 22554 * c1 - 46802 * c2) >> 16);
  out[2] = clamp8((yy + 116130 * c1) >> 16);
}

// Alpha is dropped, not blended, so a fully transparent pixel of a decoded image comes out black.
void Image::rgb8(int x, int y, std::uint8_t out[3]) const {
  switch (model) {
    case PixelModel::Gray:
      out[0] = out[1] = out[2] = luma(x, y);
      return;
    case PixelModel::YCbCr: {
      // Integer division maps a pixel to its shared chroma sample: in 4:2:0, pixel (5, 3) uses
      // column 2 of chroma row 1.
      const std::size_t ci = static_cast<std::size_t>(y / vsub) * chromaStride + x / hsub;
      ycbcrToRgb(luma(x, y), cb[ci], cr[ci], out);
      return;
    }
    case PixelModel::RGBA: {
      const std::uint8_t* p = rgbaAt(x, y);
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      return;
    }
    case PixelModel::RGBA64: {
      const std::uint16_t* p = &pix16[(static_cast<std::size_t>(y) * width + x) * 4];
      // Keeping the high byte exactly undoes the scaling by 257.
      out[0] = static_cast<std::uint8_t>(p[0] >> 8);
      out[1] = static_cast<std::uint8_t>(p[1] >> 8);
      out[2] = static_cast<std::uint8_t>(p[2] >> 8);
      return;
    }
  }
}

// Widens to the 16-bit range whatever the model. Gray and YCbCr go through rgb8 and have no alpha,
// so theirs is set to opaque.
void Image::rgba16(int x, int y, std::uint32_t out[4]) const {
  if (model == PixelModel::RGBA64) {
    const std::uint16_t* p = &pix16[(static_cast<std::size_t>(y) * width + x) * 4];
    for (int c = 0; c < 4; ++c) out[c] = p[c];
    return;
  }
  if (model == PixelModel::RGBA) {
    const std::uint8_t* p = rgbaAt(x, y);
    for (int c = 0; c < 4; ++c) out[c] = p[c] * 257u;
    return;
  }
  std::uint8_t rgb[3];
  rgb8(x, y, rgb);
  for (int c = 0; c < 3; ++c) out[c] = rgb[c] * 257u;
  out[3] = 0xffff;
}

Result<Image> decodeImage(std::string_view bytes) {
  // Input shorter than a signature yields a shorter substr and does not match, so empty data ends
  // as an unknown format.
  auto starts = [&](std::string_view sig) { return bytes.substr(0, sig.size()) == sig; };
  if (starts("\xff\xd8")) return decodeJpeg(bytes);
  if (starts("\x89PNG\r\n\x1a\n")) return decodePng(bytes);
  if (starts("GIF87a") || starts("GIF89a")) return decodeGif(bytes);
  return Error("image: unknown format");
}

Result<Image> decodeImageFile(const std::filesystem::path& path) {
  auto data = readFile(path);
  if (!data.ok()) return data.error();
  // The decoders copy pixels into the Image's own buffers, so the file's bytes can be released on
  // return.
  return decodeImage(*data);
}

// Goes through packed RGB for all models, so even a decoded YCbCr image is converted and
// subsampled afresh. Alpha is lost.
Result<std::string> encodeJpeg(const Image& img, int quality) {
  if (img.empty()) return Error("jpeg: empty image");
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(img.width) * img.height * 3);
  std::size_t i = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x, i += 3) img.rgb8(x, y, &rgb[i]);
  TjHandle tj(tjInitCompress());
  if (tj.h == nullptr) return Error("jpeg: cannot start the encoder");
  // Null makes the library allocate the output, so it must be released with tjFree, on the error
  // path too.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (tjCompress2(tj.h, rgb.data(), img.width, img.width * 3, img.height, TJPF_RGB, &out, &outSize, TJSAMP_420,
                  quality, TJFLAG_ACCURATEDCT) != 0) {
    Error e = tjError("encode", tj.h);
    if (out != nullptr) tjFree(out);
    return e;
  }
  std::string bytes(reinterpret_cast<const char*>(out), outSize);
  tjFree(out);
  return bytes;
}

// Where luma is held, the first width * height bytes of pix are the answer. Otherwise the 8-bit
// channels are weighted and the fraction cut off: pure red gives 76.245, stored as 76.
std::vector<std::uint8_t> grayBytes(const Image& img) {
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  if (img.lumaHeld()) return std::vector<std::uint8_t>(img.pix.begin(), img.pix.begin() + static_cast<long>(n));
  std::vector<std::uint8_t> out(n);
  std::size_t i = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x, ++i) {
      std::uint32_t c[4];
      img.rgba16(x, y, c);
      out[i] = static_cast<std::uint8_t>((c[0] >> 8) * 0.299 + (c[1] >> 8) * 0.587 + (c[2] >> 8) * 0.114);
    }
  return out;
}

// Uses the same weights as grayBytes but keeps the fraction, so pure red stays 76.245.
std::vector<double> grayValues(const Image& img) {
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  std::vector<double> out(n);
  if (img.lumaHeld()) {
    for (std::size_t i = 0; i < n; ++i) out[i] = img.pix[i];
    return out;
  }
  std::size_t i = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x, ++i) {
      std::uint32_t c[4];
      img.rgba16(x, y, c);
      out[i] = (c[0] >> 8) * 0.299 + (c[1] >> 8) * 0.587 + (c[2] >> 8) * 0.114;
    }
  return out;
}

}  // namespace q
