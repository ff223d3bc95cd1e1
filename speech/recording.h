// Microphone recordings (shot narration and montage takes) and the small montage-media operations.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace q {

class App;

std::string SaveRecordedAudioAsMp3(const std::string& projectDir, const std::string& fileName,
                                   const std::string& base64Data);
std::string SaveRecordedAudioToTemp(const std::string& fileName, const std::string& base64Data);
json SelectAudioFile(App& app);
std::string GetMontageTempDir();
std::string GetAudioMediaDuration(const std::string& path);
std::string GetVideoMediaDuration(const std::string& path);
std::string RemoveMontageMedia(const std::vector<std::string>& paths);

// "montage-media" in the program's folder.
std::string montageMediaDir();
// The name reduced to its last element, with ".mp3" in place of any other extension.
std::string recordingTargetName(const std::string& name);

}  // namespace q
