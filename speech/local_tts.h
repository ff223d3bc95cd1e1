// Local speech synthesis with the offline synthesis program and the models found beside the
// program.
#pragma once

#include <string>
#include <vector>

namespace q {

std::string findSherpaOnnxTts();
std::string LocalTtsVoices();
std::string LocalTtsSynthesize(const std::string& text, const std::string& voiceId, double speed);

// The arguments of one synthesis (for tests): kind decided on `dirInUse`.
struct ttsModelItem;
std::vector<std::string> ttsArguments(const ttsModelItem& m, const std::string& dirInUse, const std::string& output,
                                      int sid, double speed, const std::string& text);

}  // namespace q
