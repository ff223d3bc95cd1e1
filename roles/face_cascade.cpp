// The carried cascade and the detector made from it.
#include <mutex>

#include "roles/face_detector.h"

namespace q {

// Written by the build from the carried cascade file.
extern const unsigned char kFaceCascadeBytes[];
extern const std::size_t kFaceCascadeSize;
extern const char kFaceCascadeLicenseText[];

std::string_view faceCascadeData() {
  return std::string_view(reinterpret_cast<const char*>(kFaceCascadeBytes), kFaceCascadeSize);
}

std::string_view faceCascadeLicense() { return kFaceCascadeLicenseText; }

Result<std::shared_ptr<const FaceDetector>> unpackFaceCascade() {
  auto c = PicoCascade::unpack(faceCascadeData());
  if (!c.ok()) return c.error();
  return std::shared_ptr<const FaceDetector>(*c);
}

const FaceDetector* sharedFaceDetector() {
  static std::once_flag once;
  static std::shared_ptr<const FaceDetector> det;
  std::call_once(once, [] {
    auto d = unpackFaceCascade();
    if (d.ok()) det = *d;
  });
  return det.get();
}

}  // namespace q
