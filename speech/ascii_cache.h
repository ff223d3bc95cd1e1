// The ASCII path cache: a per-user folder under a pure-ASCII base into which the models and
// recordings that the speech programs must open are hard-linked or copied.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace q {

// Found once per process: "quimbrel-asr-cache-<uid>" (mode 0700) in the first usable base of
// temp_directory_path(), "/var/tmp", "/tmp". A base is used only when it is a writable folder
// and the cache folder in it is a real folder (not a link) of this user that no one else may
// write to.
Result<std::string> getAsciiCacheDir();
// Replaces the base list and forgets the folder found so far (tests); none restores the default.
void setAsciiCacheBasesForTesting(std::optional<std::vector<std::string>> bases);

struct FileFingerprint {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileFingerprint&) const = default;
};
Result<FileFingerprint> fileFingerprint(const std::string& path);

// The cached copy of `source` as `name` inside `subDir`: reused while size and modification time
// match, else made anew as a hard link or, failing that, as a copy carrying the source's time.
Result<std::string> ensureCachedFile(const std::string& source, const std::string& subDir, const std::string& name);

struct PreparedPath {
  std::string path;
  std::function<void()> cleanup;  // never empty
};

// The model folder to hand to the recogniser ("zipformer", "paraformer" or another type).
Result<PreparedPath> prepareAsciiModel(const std::string& modelDir, const std::string& modelType);
// The recording to hand to the recogniser; the clean-up removes a cached copy.
Result<PreparedPath> prepareAsciiWav(const std::string& wavPath);

// The one lock round the preparation of speech-model copies.
std::mutex& speechModelCopyMutex();

}  // namespace q
