// Page operations on the files of the project audio folder.
#pragma once

#include <string>

namespace q {

std::string SaveAudioFile(const std::string& projectDir, const std::string& fileName, const std::string& base64Data);
std::string DeleteAudioFile(const std::string& projectDir, const std::string& fileName);
std::string ClearProjectAudio(const std::string& projectDir);
std::string GetAudioDuration(const std::string& projectDir, const std::string& fileName);

}  // namespace q
