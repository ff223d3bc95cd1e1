// Loudness levelling of narration files: measure with volumedetect, lift the mean towards -16 dB
// with the peak kept at -1 dB, re-encode in place. Levelled files are recorded (name, size,
// modification time) in the audio folder so that a file is never lifted twice.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

// Holds one audio file for writing and levelling it: this process's lock of the path, and for the
// levelled formats an flock on the file's levelling copy "<stem>.norm<ext>", made here, which
// another copy of the program takes too and which tells a sweep that the copy is in use. A copy
// still there when the hold ends is removed.
class LevellingHold {
 public:
  explicit LevellingHold(std::string path);
  ~LevellingHold();
  LevellingHold(const LevellingHold&) = delete;
  LevellingHold& operator=(const LevellingHold&) = delete;

  const std::string& path() const { return path_; }
  // The levelling copy's path; empty for other formats.
  const std::string& copyPath() const { return copy_; }
  bool holdsCopy() const { return fd_ >= 0; }

 private:
  std::string path_, copy_;
  std::unique_lock<std::mutex> mine_;
  int fd_ = -1;
};

// 0 for other formats and on every failure.
double computeTtsNormalizeGainDb(const std::string& path);
// True when the file was replaced by its levelled copy.
bool normalizeTtsAudioLoudness(const std::string& path);
// Levels the held file unless the folder's record `record` (its path as the project check gave
// it) says it is unchanged since its last levelling, and records it. True when the file was
// replaced. An error when the record cannot be read (the file is then left as it is: a levelling
// that is not recorded would be repeated) or written.
Result<bool> levelRecordedFile(const LevellingHold& held, const std::filesystem::path& record);

// "<stem>.norm<ext>" of a levelled format: what a levelling writes before it takes the file's name.
bool isLevellingCopyName(std::string_view name);
// Removes the levelling copies in `dir` that no levelling holds: what killed levellings left.
int removeLeftLevellingCopies(const std::filesystem::path& dir);

// The record file of an audio folder.
inline constexpr const char* kLevelledRecord = "_levelled.json";

std::string NormalizeProjectTtsAudio(const std::string& projectDir);

}  // namespace q
