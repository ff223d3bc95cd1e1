// What the AI vision service is shown: a card video of a batch's faces captioned with their role
// keys, a picture of up to eight cast members, and the upload of a file through a pre-signed URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "roles/face_quality.h"
#include "roles/types.h"

namespace q {

// The role's code when it is four characters of the code alphabet, else "P" and the id: the key
// labels its cards, its context entry and its answer.
std::string roleKey(const RoleCluster& role);

// The first face and up to max-1 random others from the first half of the list.
std::vector<std::string> pickRandomFaces(const std::vector<std::string>& faces, int maxCount,
                                         const RandomIndex& rnd = processRandom());


// Limits of the ffmpeg runs (tests shorten them).
struct CardVideoLimits {
  std::chrono::milliseconds clip{60000};
  std::chrono::milliseconds join{300000};
};
CardVideoLimits& cardVideoLimits();

// Renders the batch's card video at `outputPath`; faces come from <projectDir>/role_faces and the
// work files (removed before returning) go beside the output.
Status generateAnchorCardVideo(const std::string& projectDir, const std::string& outputPath,
                               const std::vector<RoleCluster>& batch, const RandomIndex& rnd = processRandom());

struct CastGrid {
  std::string dataURL;   // the joined tiles, "data:image/jpeg;base64,..."
  std::string captions;  // one numbered line per tile
  int count = 0;         // 0: no picture
};
// Never fails: no usable candidate, or no tile, gives count 0.
CastGrid buildCastCandidateGrid(const std::string& castJSON, const std::string& workDir);

struct UploadedVideo {
  std::string getURL;
  std::string objectKey;
};
// Limits of the token request and of the upload (tests shorten them).
struct OssUploadLimits {
  std::chrono::milliseconds token{30000};
  std::chrono::milliseconds put{300000};
};
OssUploadLimits& ossUploadLimits();
Result<UploadedVideo> uploadAnchorVideoToOSS(const std::string& videoPath, const std::string& projectCode,
                                             int segmentIndex, const std::string& token, const std::string& apiBase);

}  // namespace q
