// Small services of the face clustering: role codes, the face-clarity test and the sharpness
// score (with its process-wide cache).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "roles/types.h"

namespace q {

inline constexpr const char* kRoleCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// Four characters of the code alphabet. Stored codes may be page text (SaveRoles): only these
// ever reach a filter script, a caption or a naming key.
bool isRoleCodeText(std::string_view code);

// Uniform draw in [0, n); the process-wide generator unless a test passes its own.
using RandomIndex = std::function<std::uint32_t(std::uint32_t n)>;
RandomIndex processRandom();

void assignUniqueRoleCodes(std::vector<RoleCluster>& roles, const RandomIndex& rnd = processRandom());

struct FaceClarity {
  bool clear = false;
  int scale = 0;
  float quality = 0;
  double variance = 0;
};
FaceClarity isClearFaceDiag(const std::string& path);
// The same test with a given detector (the shared one above; none answers not clear).
class FaceDetector;
FaceClarity isClearFaceDiagWith(const FaceDetector* detector, const std::string& path);

// Sharpness of a crop's central region; -1 when the image cannot be measured. Cached per path
// (a crop in an opened folder under the folder's name).
double faceLaplacianVariance(const std::string& path);
double computeLaplacianVariance(const std::string& path);

}  // namespace q
