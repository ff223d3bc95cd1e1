// A still of a character from the film itself: the frame 1.5 s after the character is seen in an
// analysis piece, uploaded to the image store; every call leaves its trace in
// "character_capture.log" of the project.
#pragma once

#include <chrono>
#include <string>

#include "core/json.h"

namespace q {

json CaptureCharacterFrame(const std::string& projectCode, int segmentIndex, const std::string& appearTime,
                           const std::string& token, const std::string& apiBase);

// Limit of the ffmpeg run (tests shorten it).
extern std::chrono::milliseconds kCaptureFrameTimeout;

}  // namespace q
