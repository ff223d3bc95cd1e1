// The montage editor's documents: one auto-save per key in "montage-saves" of the program
// folder, export and import through the save and open dialogs, and the small file services of
// the export screens (a video output path, a file-exists test, missing narration files).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/file_recovery.h"
#include "core/json.h"

namespace q {

class App;

// The largest montage document read or written: an auto-save, an export, an import.
inline constexpr std::size_t kMontageSaveMaxBytes = kStoreMaxBytes;

// Auto-saves are "<name>.json" where the name is the key with ":", "\", "/", " " and NUL written
// as ":" and two hex digits, so every key has a file of its own; the empty key saves as
// "montage.json".
json SaveMontageAutoJSON(App& app, const std::string& key, const std::string& content);
json LoadMontageAutoJSON(App& app, const std::string& key);
json ListMontageSaves(App& app);
json DeleteMontageSave(App& app, const std::string& key);
// {success, path, error}: the file written through the save dialog; a cancel answers no path and
// no error, a document the import would refuse or a failed write the reason.
json SaveMontageJSON(App& app, const std::string& defaultName, const std::string& content);
json LoadMontageJSON(App& app);
std::string SelectVideoSavePath(App& app, const std::string& defaultName);
bool FileExists(const std::string& path);
json CheckAudioFilesExist(const std::string& projectDir, const std::vector<std::string>& names);

}  // namespace q
