// Names and listings of the role library's frame and crop folders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/error.h"
#include "core/image.h"

namespace q {

// A frame or face crop the role steps wrote (a JPEG of one film frame at most), read back; what
// is larger is not one of them.
inline constexpr std::size_t kRolePictureMaxBytes = std::size_t{64} << 20;

// Such a picture handed over by path, read within that bound and decoded: a place's descriptor
// path (no link at its name is followed) or a picture named from outside; a FIFO is never waited on.
Result<Image> decodeRolePicture(const std::string& path);

// The name ends in ".jpg" in any case.
bool hasJpgEnding(std::string_view name);

// The ".jpg" entries of a folder that are not folders, sorted by name; none when the folder
// cannot be listed.
std::optional<std::vector<std::string>> listJpgFiles(const std::string& dir);


// "frame_HH-MM-SS.mmm.jpg" for film time `t` (seconds, not negative).
std::string roleFrameTimeName(double t);
// ffmpeg's name for the n-th frame it writes (from 1): "frame_%06d.jpg".
std::string roleFrameSequenceName(long n);

// A run that fills a frame or crop folder marks it unfinished from the start until it has
// completed, so that the output of a run that was killed, failed or cancelled part-way never reads
// as done. The mark is a folder, which every listing of frames and crops passes over; folders
// filled before there was a mark have none and read as finished.
// Empties the folder `name` of the project folder `projectDir` (made anew, 0755, with the
// project folder when missing) and marks it unfinished; answers it opened, for the run to fill.
Result<BeneathPath> makeRunFolder(const std::string& projectDir, const std::string& name);
void markRunFolderFinished(const BeneathPath& folder);
bool runFolderFinished(const BeneathPath& folder);

}  // namespace q
