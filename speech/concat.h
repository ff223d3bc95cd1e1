// Joining two narration files of the project audio folder into a third.
#pragma once

#include <optional>
#include <string>

#include "core/files.h"
#include "speech/parsers.h"

namespace q {

std::string ConcatAudioFiles(const std::string& projectDir, const std::string& first, const std::string& second,
                             const std::string& output);

// The stream format of an audio file from its first bytes (WAV "fmt " chunk or the first MPEG
// audio frame), read from the file opened and checked; none when neither is found.
std::optional<AudioFormat> probeAudioFormat(const ToolInput& file);

// A concat-list line naming `path` as it is (the list is read with "-safe 0"): "file '<path>'"
// with "'" escaped. The join's lines name its inputs' own descriptors ("/proc/<pid>/fd/<n>").
std::string concatListLine(const std::string& path);

}  // namespace q
