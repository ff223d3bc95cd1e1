// A lighter copy of a tall film for smooth playback: 720 pixels high at a capped bit rate.
#pragma once

#include <string>
#include <vector>

namespace q {

class App;

std::string GenerateProxyVideo(App& app, const std::string& sourcePath, const std::string& outputDir,
                               const std::string& code);
std::string CancelProxyVideo(App& app);

// MP4 can carry these sound codecs as they are; anything else is encoded to AAC.
bool mp4CanCopyAudio(const std::vector<std::string>& audioCodecs);

}  // namespace q
