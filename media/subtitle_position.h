// Where the film's own burnt-in subtitles sit, asked of the back end's vision service one frame
// at a time.
#pragma once

#include <string>

#include "core/error.h"

namespace q {

// JSON text {"success","position","maskPercent","frames","positions","log","error"}; never
// fails as a call.
std::string DetectSubtitlePosition(const std::string& videoPath, const std::string& timestamps,
                                   const std::string& token, const std::string& apiBase);

// One JPEG frame at `seconds`, `width` pixels wide, as a data URL.
Result<std::string> extractFrameDataURL(const std::string& path, int width, double seconds);
// The position (percent of the frame height from the top) the back end finds in the frame.
Result<int> subtitlePositionViaPHP(const std::string& dataURL, const std::string& token, const std::string& apiBase);

std::string base64Encode(const std::string& bytes);

}  // namespace q
