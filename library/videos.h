// The video material library: references to video files with their probe values and one still
// frame, one database per user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace q {

// One frame of a video as "data:image/png;base64,..." ("" on any failure): the roles subsystem's
// frame grab; tests may replace it.
using VideoFrameGrab = std::function<std::string(const std::string& videoPath, const std::string& timeText)>;
VideoFrameGrab& videoFrameGrab();

// "00:00:01.000", or half the duration ("%.3f" seconds) when 0 < duration < 2.
std::string videoStillTime(double durationSeconds);

std::string AddVideoMaterial(const std::string& userId, const std::string& filePath, const std::string& name);
std::string GetVideoMaterials(const std::string& userId);
std::string UpdateVideoMaterial(const std::string& userId, std::int64_t id, const std::string& name);
std::string DeleteVideoMaterial(const std::string& userId, std::int64_t id);

}  // namespace q
