/*
 * Measures how sharp a face crop is, as the variance of a four-neighbour Laplacian over its grey
 * values. The clarity test first runs the cascade detector and takes the strongest merged
 * detection; the variance is computed only when that detection passes, over the whole picture less
 * a one-pixel border. The separate sharpness score needs no detector, looks at the central region
 * alone, and is kept in a process-wide map keyed by the path sharpnessKey returns.
 */
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/image.h"
#include "roles/face_detector.h"
#include "roles/face_quality.h"
#include "roles/frame_files.h"

namespace q {

namespace {

constexpr CascadeParams kClarityParams{20, 500, 0.08, 1.1};
const std::vector<double> kClarityRotations{0.0, 0.3, 0.7};

// The cache holds scores by the crop's path as its user knows it: a crop reached through an opened
// folder ("/proc/<pid>/fd/<n>/<name>") is filed under the folder's name, since the descriptor's
// number is reused by later folders.
std::string sharpnessKey(const std::string& path) {
  static const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  if (path.rfind(own, 0) != 0) return path;
  // With pid 7, "/proc/7/fd/12/a.jpg" splits into the link "/proc/7/fd/12" and the rest "/a.jpg";
  // if the link reads "/p/role_faces", the key is "/p/role_faces/a.jpg".
  const std::size_t slash = path.find('/', own.size());
  const std::string fdPath = path.substr(0, slash);
  char buf[4096];
  const ssize_t n = ::readlink(fdPath.c_str(), buf, sizeof buf);
  // readlink neither ends the text with a zero nor reports a cut, so a full buffer may be
  // incomplete and the given path serves as the key.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return path;
  return std::string(buf, static_cast<std::size_t>(n)) + (slash == std::string::npos ? "" : path.substr(slash));
}

// Population variance of the Laplacians of rows [r0, r1) and columns [c0, c1).
double laplacianVariance(const std::vector<double>& g, int width, int r0, int r1, int c0, int c1) {
  // An empty region would divide by zero below. Callers keep the region one pixel inside the
  // picture, because each value reads its four neighbours.
  if (r1 <= r0 || c1 <= c0) return 0;
  std::vector<double> lap;
  lap.reserve(static_cast<std::size_t>(r1 - r0) * (c1 - c0));
  for (int y = r0; y < r1; ++y) {
    for (int x = c0; x < c1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      lap.push_back(g[i - width] + g[i + width] + g[i - 1] + g[i + 1] - 4 * g[i]);
    }
  }
  double mean = 0;
  for (double v : lap) mean += v;
  mean /= static_cast<double>(lap.size());
  double var = 0;
  for (double v : lap) var += (v - mean) * (v - mean);
  return var / static_cast<double>(lap.size());
}

}  // namespace

FaceClarity isClearFaceDiag(const std::string& path) { return isClearFaceDiagWith(sharedFaceDetector(), path); }

FaceClarity isClearFaceDiagWith(const FaceDetector* det, const std::string& path) {
  FaceClarity none;
  if (det == nullptr) return none;
  auto img = decodeRolePicture(path);
  if (!img.ok()) return none;
  const int w = img->width;
  const int h = img->height;
  if (w <= 9 || h <= 9) return none;
  const std::vector<double> gray = grayValues(*img);
  std::vector<std::uint8_t> bytes(gray.size());
  for (std::size_t i = 0; i < gray.size(); ++i) bytes[i] = static_cast<std::uint8_t>(gray[i]);

  const GrayFrame frame{bytes.data(), h, w, w};
  const auto raw = runCascadeRotations(*det, frame, kClarityParams, kClarityRotations, false);
  const auto merged = clusterDetections(raw, 0.2);
  FaceClarity out;
  for (const Detection& d : merged) {
    if (d.q > out.quality) {
      out.quality = d.q;
      out.scale = d.scale;
    }
  }
  // Both limits are inclusive. A detection of quality 20 and scale 14 returns here with those two
  // numbers, variance 0 and not clear.
  if (out.quality < 15 || out.scale < 15) return out;
  out.variance = laplacianVariance(gray, w, 1, h - 1, 1, w - 1);
  out.clear = out.variance >= 80;
  return out;
}

double computeLaplacianVariance(const std::string& path) {
  auto img = decodeRolePicture(path);
  if (!img.ok()) return -1;
  const int w = img->width;
  const int h = img->height;
  if (w < 10 || h < 10) return -1;
  const std::vector<double> gray = grayValues(*img);
  // For a width of 100 this gives columns 20 to 80, narrowed below to 21 up to but not including
  // 79.
  const int c0 = 2 * w / 10, c1 = 8 * w / 10;
  const int r0 = 2 * h / 10, r1 = 8 * h / 10;
  return laplacianVariance(gray, w, r0 + 1, r1 - 1, c0 + 1, c1 - 1);
}

double faceLaplacianVariance(const std::string& path) {
  const std::string key = sharpnessKey(path);
  static std::shared_mutex mu;
  static std::unordered_map<std::string, double> cache;
  {
    std::shared_lock<std::shared_mutex> lk(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // The picture is measured with no lock held, so readers are not blocked. Two threads may measure
  // the same crop; emplace keeps the first value and both return it.
  const double v = computeLaplacianVariance(path);
  std::unique_lock<std::shared_mutex> lk(mu);
  return cache.emplace(key, v).first->second;
}

}  // namespace q
