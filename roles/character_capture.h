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
// How long the call waits on the back end for its lookups, all of them together; a lookup that
// runs out of it ends the call with "后端服务无响应（N 秒内未应答）: <path>" (tests shorten it).
extern std::chrono::milliseconds kCaptureBackendWait;

}  // namespace q
