// Loudness levelling of narration files: measure with volumedetect, lift the mean towards -16 dB
// with the peak kept at -1 dB, re-encode in place. Levelled files are recorded (name, size,
// modification time) in the audio folder so that a file is never lifted twice.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/beneath.h"
#include "core/error.h"

namespace q {

// Holds one audio file `name` of the opened folder `folder` for writing and levelling it: this
// process's lock of the file (by its shown path), and for the levelled formats an flock on the
// file's levelling copy "<stem>.norm<ext>", made here in the folder through its descriptor, which
// another copy of the program takes too and which tells a sweep that the copy is in use. A copy
// still there when the hold ends is removed.
class LevellingHold {
 public:
  LevellingHold(BeneathPath folder, std::string name);
  ~LevellingHold();
  LevellingHold(const LevellingHold&) = delete;
  LevellingHold& operator=(const LevellingHold&) = delete;

  const BeneathPath& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  // The file's place in the folder; none when the folder is not there or a link stands at the name.
  const std::optional<BeneathPath>& file() const { return file_; }
  // The levelling copy's name in the folder; empty for other formats.
  const std::string& copyName() const { return copy_; }
  // The held copy's own descriptor as a path ffmpeg can write ("/proc/<pid>/fd/<n>", shown as the
  // copy's name).
  std::string copyPath() const;
  bool holdsCopy() const { return copyFd_ != nullptr; }
  // The copy is still what stands at its name in the folder.
  bool copyInPlace() const;

 private:
  BeneathPath folder_;
  std::string name_, copy_;
  std::optional<BeneathPath> file_;
  std::unique_lock<std::mutex> mine_;
  std::shared_ptr<const Fd> copyFd_;  // the copy, held open and locked
};

// The gain a levelling would lift the file by: 0 for other formats and on every failure (a file
// that is not a regular one among them, refused at once).
double computeTtsNormalizeGainDb(const BeneathPath& file);
// Levels the file `name` of the opened folder `folder`; true when it was replaced by its levelled
// copy.
bool normalizeTtsAudioLoudness(const BeneathPath& folder, const std::string& name);
// Levels the held file unless the folder's record `record` (a place in the same folder) says it is unchanged since its last levelling, and records it. True when the file was
// replaced. An error when the record cannot be read (the file is then left as it is: a levelling
// that is not recorded would be repeated) or written.
Result<bool> levelRecordedFile(const LevellingHold& held, const BeneathPath& record);

// "<stem>.norm<ext>" of a levelled format: what a levelling writes before it takes the file's name.
bool isLevellingCopyName(std::string_view name);
// Removes the levelling copies in the opened folder `dir` that no levelling holds: what killed
// levellings left.
int removeLeftLevellingCopies(const BeneathPath& dir);
// The same in the audio folder of the project folder `projectDir`: for the start-up sweep.
void removeLeftLevellingCopiesOf(const std::string& projectDir);

// The record file of an audio folder.
inline constexpr const char* kLevelledRecord = "_levelled.json";

std::string NormalizeProjectTtsAudio(const std::string& projectDir);

}  // namespace q
