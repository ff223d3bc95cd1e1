// Names and listings of the role library's frame and crop folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

// The name ends in ".jpg" in any case.
bool hasJpgEnding(std::string_view name);

// The ".jpg" entries of a folder that are not folders, sorted by name; none when the folder
// cannot be listed.
std::optional<std::vector<std::string>> listJpgFiles(const std::string& dir);

// "frame_HH-MM-SS.mmm.jpg" for film time `t` (seconds, not negative).
std::string roleFrameTimeName(double t);
// ffmpeg's name for the n-th frame it writes (from 1): "frame_%06d.jpg".
std::string roleFrameSequenceName(long n);

}  // namespace q
