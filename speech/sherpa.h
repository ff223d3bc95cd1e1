// The offline recogniser: where the program and its model are, how it is run, and the sound it
// is given (extracted from a video, cut into pieces when long).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace q {

std::string findSherpaOnnx();
struct SherpaModel {
  std::string dir;
  std::string type;  // "paraformer" or "zipformer"
};
Result<SherpaModel> findSherpaOnnxModel();
Status validateSherpaModel(const std::string& dir, const std::string& type);

Status extractAudioForAsr(const ContextPtr& ctx, const std::string& ffmpegPath, const std::string& videoPath,
                          const std::string& wavPath);
// Splits into `seconds`-long pieces chunk_000.wav... inside `dir`; the run ends with `ctx`.
Result<std::vector<std::string>> splitAudioIntoChunks(const ContextPtr& ctx, const std::string& wavPath,
                                                      const std::string& dir, int seconds);

using RecogniseProgress = std::function<void(const std::string& stage, double share)>;
Result<std::string> runSherpaOnce(const ContextPtr& ctx, const std::string& program,
                                  const std::vector<std::string>& args, const std::string& wavPath);
// `piecesBase`: the folder in which the pieces' folder is made (pure ASCII).
Result<std::string> runSherpaOnnxOffline(const ContextPtr& ctx, const std::string& program, const std::string& modelDir,
                                         const std::string& modelType, const RecogniseProgress& progress,
                                         const std::string& wavPath, const std::string& piecesBase);

// mkdtemp under `base` with the prefix; the folder is 0700.
Result<std::string> makeTempFolder(const std::string& base, const std::string& prefix);

}  // namespace q
