// Faces of one frame as 224 x 224 crops, and the two picture helpers every face step uses:
// bilinear resizing and the strip of face tiles sent with the AI requests.
#pragma once

#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/error.h"
#include "core/image.h"
#include "roles/face_detector.h"

namespace q {

struct faceDetection {
  std::string cropPath;  // empty when no crop was asked for
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // crop box in frame pixels; right and bottom exclusive
};

// The settings and filters every caller of detectFacesWithCrops gets.
inline constexpr CascadeParams kCropCascadeParams{35, 1000, 0.08, 1.1};
inline const std::vector<double> kFaceRotations{0.0, 0.3, 0.7};
inline constexpr double kFaceMergeIoU = 0.2;
inline constexpr float kCropMinQuality = 15;
inline constexpr int kCropMinScale = 35;
inline constexpr int kCropSize = 224;
inline constexpr int kCropJpegQuality = 85;

// Never fails: an unreadable frame gives no faces, a crop that cannot be written drops its face.
std::vector<faceDetection> detectFacesWithCrops(const std::string& framePath, const std::string& cropDir,
                                                const std::string& frameName, const FaceDetector& detector);

// The face number's crop name for a frame: its name without a final lower-case ".jpg".
std::string faceCropName(const std::string& frameName, int number);

struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // right and bottom exclusive
};

// Bilinear resize to exactly tw x th (aspect ratio not kept); the result is RGBA from (0, 0).
Image scaleImage(const Image& src, int tw, int th);
// The same over the part `r` of `src`, as if that part were a picture of its own.
Image scaleImage(const Image& src, const PixelRect& r, int tw, int th);

// A strip of 224 x 224 tiles of the named files (bare names) of the opened folder `dir` as a JPEG
// data URL; the text form opens the folder first.
Result<std::string> stitchRoleFaces(const BeneathPath& dir, const std::vector<std::string>& names);
Result<std::string> stitchRoleFaces(const std::string& dir, const std::vector<std::string>& names);

}  // namespace q
