// Joining two narration files of the project audio folder into a third.
#pragma once

#include <optional>
#include <string>

#include "speech/parsers.h"

namespace q {

std::string ConcatAudioFiles(const std::string& projectDir, const std::string& first, const std::string& second,
                             const std::string& output);

// The stream format of an audio file from its first bytes (WAV "fmt " chunk or the first MPEG
// audio frame); none when neither is found.
std::optional<AudioFormat> probeAudioFormat(const std::string& path);

// A concat-list line for a file of the list's own folder: "file './name'" with "'" escaped.
std::string concatListLine(const std::string& name);

}  // namespace q
