// Local speech-synthesis models: where they are looked for, what makes a folder one, their
// speakers, and their copies in the ASCII path cache.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace q {

struct ttsSpeaker {
  int sid = 0;
  std::string name;
};

struct ttsModelItem {
  std::string name;
  std::string dir;
  std::string modelFile;
  std::string tokensFile;
  std::string lexiconFile;  // empty when the model has none
  std::vector<ttsSpeaker> speakers;
};

bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
// dir/name as text.
std::string joinPath(const std::string& dir, const std::string& name);

std::vector<std::string> findTtsModelRoots();
bool looksLikeTtsModel(const std::string& dir);
// "kokoro", "matcha" or "vits".
std::string ttsModelType(const std::string& dir);
std::vector<ttsModelItem> collectTtsModels();
std::vector<ttsSpeaker> parseSpeakersTxt(const std::string& dir);
std::vector<ttsSpeaker> resolveTtsSpeakers(const std::string& dir, const std::string& modelName);
std::vector<ttsSpeaker> resolveFlatTtsSpeakers(const std::string& dir);

std::vector<std::string> ttsModelPayloadNames(const ttsModelItem& m);
std::string ttsModelFingerprint(const ttsModelItem& m);
Status copyTtsModelToAscii(const ttsModelItem& m, const std::string& subDir);
Status copyDirRecursive(const std::string& source, const std::string& target);

}  // namespace q
