// Single pictures: a video frame as a PNG data URL, the time reader it shares with the character
// still, and which role of a project a picture resembles most.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "roles/answer_text.h"
#include "roles/types.h"

namespace q {

// Limit of the frame grab (tests shorten it).
extern std::chrono::milliseconds kExtractFrameTimeout;

// The still at `timeText` as a PNG data URL: square pixels, upright as shown. A file without a
// picture is refused with kNoPictureMessage; a time with no picture, or a failed grab, says why.
Result<std::string> ExtractVideoFrame(const std::string& videoPath, const std::string& timeText);
std::string MatchImageToRole(const std::string& projectDir, const std::string& picturePath,
                             const std::string& projectCode);

struct roleMatch {
  std::int64_t roleID = 0;
  std::string roleName;
  float similarity = 0;
  std::string bestMatchFile;
};

// Face file -> role id; a file listed by several roles belongs to the last of them in list order.
std::map<std::string, std::int64_t> faceFileRoles(const std::vector<RoleCluster>& roles);
// Per role, its face most similar to `query` (the first met among equals), in the order the roles
// are first met in `stored`. Vectors of another length take no part.
std::vector<roleMatch> bestFacePerRole(const std::vector<FaceEmbedding>& stored,
                                       const std::map<std::string, std::int64_t>& fileRoles,
                                       const std::vector<RoleCluster>& roles, const std::vector<float>& query);
// The most similar of them (strictly higher wins); none for an empty list.
std::optional<roleMatch> bestMatch(const std::vector<roleMatch>& matches);

}  // namespace q
