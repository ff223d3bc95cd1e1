/*
 * Finds the faces of one frame and writes them out as square JPEG crops, and lays stored face
 * pictures side by side in one strip returned as a data URL. Detection runs on a gray copy of the
 * decoded frame; its merged hits are filtered and widened to boxes, and the crops are cut from the
 * colour picture with those boxes. Crops and tiles share the same bilinear scaler, which reads the
 * source pixel by pixel whatever its colour model. No state is kept between calls.
 */
#include "roles/face_crops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/beneath.h"
#include "core/files.h"
#include "core/log.h"
#include "roles/frame_files.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// write may take fewer bytes than it is given, so each round goes on from what has been accepted
// so far.
bool writeAllFd(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal that arrives before anything was written is no failure; the same range is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string base64(const std::string& bytes) {
  // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra one: 4 bytes need 4 * 2 + 1 = 9. The resize below cuts the
  // string to the 8 that count.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Four channel values of one source pixel as scaleImage reads them, and whether alpha is fixed.
inline void samplePixel(const Image& img, int x, int y, double out[4]) {
  switch (img.model) {
    case PixelModel::YCbCr: {
      std::uint8_t rgb[3];
      img.rgb8(x, y, rgb);
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
      out[3] = 255;
      return;
    }
    case PixelModel::RGBA: {
      const std::uint8_t* p = img.rgbaAt(x, y);
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      // The stored alpha is not read here: a transparent pixel goes on with its colour values and
      // full opacity.
      out[3] = 255;
      return;
    }
    default: {
      std::uint32_t c[4];
      img.rgba16(x, y, c);
      // Keeps the high byte of each 16-bit channel, so 65535 becomes 255 and all branches answer
      // in 0 to 255.
      for (int i = 0; i < 4; ++i) out[i] = static_cast<double>(c[i] >> 8);
      return;
    }
  }
}

}  // namespace

std::string faceCropName(const std::string& frameName, int number) {
  std::string stem = frameName;
  // "a.jpg" with number 3 gives "a_person_3.jpg", while "a.JPG" keeps its ending and gives
  // "a.JPG_person_3.jpg".
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".jpg") == 0) stem.resize(stem.size() - 4);
  return stem + "_person_" + std::to_string(number) + ".jpg";
}

Image scaleImage(const Image& src, int tw, int th) {
  return scaleImage(src, PixelRect{0, 0, src.width, src.height}, tw, th);
}

// The part must lie inside the picture: pixels are read at its coordinates without a check against
// the size of `src`.
Image scaleImage(const Image& src, const PixelRect& r, int tw, int th) {
  Image out = Image::makeRGBA(std::max(tw, 0), std::max(th, 0));
  const int w = r.x1 - r.x0;
  const int h = r.y1 - r.y0;
  if (tw <= 0 || th <= 0 || w <= 0 || h <= 0) return out;
  const double rx = static_cast<double>(w) / tw;
  const double ry = static_cast<double>(h) / th;
  // Column positions and weights are the same for every row, so they are worked out once.
  std::vector<int> xa(tw), xb(tw);
  std::vector<double> fxs(tw);
  for (int x = 0; x < tw; ++x) {
    const double u = x * rx - 0.5;
    // floor, not a cast, because u is negative at the left edge: 448 columns to 224 give u = -0.5
    // for x = 0, so x0 = -1 and the weight is 0.5. A cast would give 0 and a negative weight.
    const double x0 = std::floor(u);
    fxs[x] = u - x0;
    // Clamping to the part before adding its origin keeps neighbours from outside it out of the
    // blend; in the example above both columns become the part's first.
    xa[x] = r.x0 + std::clamp(static_cast<int>(x0), 0, w - 1);
    xb[x] = r.x0 + std::clamp(static_cast<int>(x0) + 1, 0, w - 1);
  }
  for (int y = 0; y < th; ++y) {
    const double v = y * ry - 0.5;
    const double y0f = std::floor(v);
    const double fy = v - y0f;
    const int ya = r.y0 + std::clamp(static_cast<int>(y0f), 0, h - 1);
    const int yb = r.y0 + std::clamp(static_cast<int>(y0f) + 1, 0, h - 1);
    for (int x = 0; x < tw; ++x) {
      const double fx = fxs[x];
      double p00[4], p10[4], p01[4], p11[4];
      samplePixel(src, xa[x], ya, p00);
      samplePixel(src, xb[x], ya, p10);
      samplePixel(src, xa[x], yb, p01);
      samplePixel(src, xb[x], yb, p11);
      std::uint8_t* d = out.rgbaAt(x, y);
      for (int c = 0; c < 4; ++c) {
        double val = p00[c] * (1 - fx) * (1 - fy) + p10[c] * fx * (1 - fy) + p01[c] * (1 - fx) * fy + p11[c] * fx * fy;
        val = std::clamp(val, 0.0, 255.0);
        // The cast drops the fraction, so 254.9 is stored as 254; the clamp before it keeps the
        // value within a byte.
        d[c] = static_cast<std::uint8_t>(val);
      }
    }
  }
  return out;
}

std::vector<faceDetection> detectFacesWithCrops(const std::string& framePath, const std::string& cropDir,
                                                const std::string& frameName, const FaceDetector& detector) {
  std::vector<faceDetection> out;
  // A frame of a place's folder is handed over by its descriptor path (no link at its name is
  // followed); a regular file within the bound only, a FIFO never waited on.
  auto decoded = decodeRolePicture(framePath);
  if (!decoded.ok()) return out;
  const Image& img = *decoded;
  const int W = img.width;
  const int H = img.height;
  const std::vector<std::uint8_t> gray = grayBytes(img);
  // Only borrows the gray bytes, so `gray` has to outlive the scan. Rows are packed without gaps,
  // hence a stride of W.
  const GrayFrame frame{gray.data(), H, W, W};

  const auto raw = runCascadeRotations(detector, frame, kCropCascadeParams, kFaceRotations, true);
  const auto merged = clusterDetections(raw, kFaceMergeIoU);

  int number = 0;
  for (const Detection& d : merged) {
    ++number;  // skipped detections keep their number
    // Quality is the sum over a merged group, so several weak hits on one face can pass together
    // where each alone would not.
    if (d.q < kCropMinQuality || d.scale < kCropMinScale) continue;
    const double s = d.scale;
    // Half the side plus a margin of 0.3 of it goes each way, 1.6 sides in all: centre 100 and
    // size 50 give 60 to 140. Near an edge the box is cut to the frame, and the crop is then
    // stretched back to a square.
    int x1 = static_cast<int>(d.col - 0.5 * s - 0.3 * s);
    int x2 = static_cast<int>(d.col + 0.5 * s + 0.3 * s);
    int y1 = static_cast<int>(d.row - 0.5 * s - 0.3 * s);
    int y2 = static_cast<int>(d.row + 0.5 * s + 0.3 * s);
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, W);
    y2 = std::min(y2, H);
    if (x1 >= x2 || y1 >= y2) continue;

    faceDetection fd;
    fd.x1 = x1;
    fd.y1 = y1;
    fd.x2 = x2;
    fd.y2 = y2;
    // Without a crop folder the caller gets the boxes alone and no file is touched.
    if (!cropDir.empty()) {
      const Image crop = scaleImage(img, PixelRect{x1, y1, x2, y2}, kCropSize, kCropSize);
      const std::string path = (fs::path(cropDir) / faceCropName(frameName, number)).string();
      // A link planted under a crop's name is not written through.
      // Nor is a file with a second name (which may lie outside the folder) written in place.
      const int fd0 = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
      if (fd0 < 0) continue;
      struct stat st {};
      // The open does not ask for truncation; ftruncate comes last in this chain, so a file turned
      // down by the earlier tests keeps its contents.
      if (::fstat(fd0, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 || ::ftruncate(fd0, 0) != 0) {
        ::close(fd0);
        continue;
      }
      auto jpeg = encodeJpeg(crop, kCropJpegQuality);
      if (jpeg.ok()) (void)writeAllFd(fd0, *jpeg);
      ::close(fd0);
      fd.cropPath = path;
    }
    out.push_back(std::move(fd));
  }
  return out;
}

Result<std::string> stitchRoleFaces(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return Error("没有可拼接的图片");
  auto folder = pathBeneath(dir, {});
  if (!folder.ok()) return folder.error();
  return stitchRoleFaces(*folder, names);
}

Result<std::string> stitchRoleFaces(const BeneathPath& dir, const std::vector<std::string>& names) {
  if (names.empty()) return Error("没有可拼接的图片");
  const int n = static_cast<int>(names.size());
  // Each tile takes 224 pixels plus a gap of 4, with one more gap at the start: three names give 3
  // * 228 + 4 = 688 by 232.
  Image canvas = Image::makeRGBA(n * 228 + 4, 232);
  // 255 in every channel is opaque white, which shows in the gaps and in the slot of a picture
  // that could not be read.
  std::fill(canvas.pix.begin(), canvas.pix.end(), 255);
  int drawn = 0;
  for (int i = 0; i < n; ++i) {
    const std::string& name = names[i];
    // Names come from stored role records: only plain file names of the folder are read.
    if (!isBareFileName(name)) {
      logLine("Stitch", "打开图片失败 " + name + ": invalid file name");
      continue;
    }
    auto picture = dir.below(name);
    // A refused path is turned into a failed read, so one branch below logs both cases.
    auto bytes = picture.ok() ? readFile(*picture, kRolePictureMaxBytes) : Result<std::string>(picture.error());
    if (!bytes.ok()) {
      logLine("Stitch", "打开图片失败 " + name + ": " + shownText(bytes.error().message()));
      continue;
    }
    auto img = decodeImage(*bytes);
    if (!img.ok()) {
      logLine("Stitch", "解码图片失败 " + name + ": " + img.error().message());
      continue;
    }
    const Image tile = scaleImage(*img, 224, 224);
    // The slot follows the position in `names`, not the number drawn, so a skipped picture does
    // not shift later ones; index 1 starts at 232.
    const int x0 = i * 228 + 4;
    for (int y = 0; y < 224; ++y)
      std::copy_n(tile.rgbaAt(0, y), 224 * 4, canvas.rgbaAt(x0, 4 + y));
    ++drawn;
  }
  if (drawn == 0) return Error("所有图片加载失败");
  auto jpeg = encodeJpeg(canvas, 90);
  if (!jpeg.ok()) return Error::wrap("编码JPEG失败: ", jpeg.error());
  return "data:image/jpeg;base64," + base64(*jpeg);
}

}  // namespace q
