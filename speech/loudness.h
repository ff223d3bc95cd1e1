// Loudness levelling of narration files: measure with volumedetect, lift the mean towards -16 dB
// with the peak kept at -1 dB, re-encode in place. Levelled files are recorded (name, size,
// modification time) in the audio folder so that a file is never lifted twice.
#pragma once

#include <optional>
#include <string>

namespace q {

// 0 for other formats and on every failure.
double computeTtsNormalizeGainDb(const std::string& path);
// True when the file was replaced by its levelled copy.
bool normalizeTtsAudioLoudness(const std::string& path);
// Levels `path` unless the folder's record says it is unchanged since its last levelling, and
// records it; the caller holds pathLock(path). True when the file was replaced.
bool levelRecordedFile(const std::string& path);

// The record file of an audio folder.
inline constexpr const char* kLevelledRecord = "_levelled.json";

std::string NormalizeProjectTtsAudio(const std::string& projectDir);

}  // namespace q
