// Lengths of the WAV files the speech programs read and write.
#pragma once

#include <string>

#include "core/error.h"

namespace q {

// From the plain 44-byte header (see wavDurationFromHeader).
Result<double> parseWavDuration(const std::string& path);
// parseWavDuration when it answers more than 0 seconds, else ffprobe's view of the file.
double getWavDuration(const std::string& path);
// ffprobe's format duration; 0 on any failure.
double getMediaDurationWithFFprobe(const std::string& path);

}  // namespace q
