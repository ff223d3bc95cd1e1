/*
 * Binds the media functions to the names they are called by in the operation registry. Handlers
 * that start or cancel proxy, scene and shot jobs capture app by reference, so app must outlive
 * them. The remaining ones work from their arguments alone. Each lambda's parameter list sets the
 * number, order and types of the arguments.
 */
#include "media/operations.h"

#include "media/metadata.h"
#include "media/proxy.h"
#include "media/scenes.h"
#include "media/segment_split.h"
#include "media/shots.h"
#include "media/subtitle_position.h"
#include "shell/app.h"

namespace q {

void registerMediaOperations(OperationRegistry& reg, App& app) {
  reg.add("GetVideoMetadata", [](const std::string& path) -> Result<json> {
    // Uses the overload with default detector options. The record is turned into JSON here, while
    // an error is passed on unchanged.
    auto m = GetVideoMetadata(path);
    if (!m.ok()) return m.error();
    return json(m->toJson());
  });
  reg.add("DetectSubtitlePosition",
          [](const std::string& videoPath, const std::string& timestamps, const std::string& token,
             const std::string& apiBase) { return DetectSubtitlePosition(videoPath, timestamps, token, apiBase); });
  reg.add("GenerateProxyVideo", [&app](const std::string& source, const std::string& outputDir,
                                       const std::string& code) { return GenerateProxyVideo(app, source, outputDir, code); });
  // Cancelling takes no argument, so a caller cannot single out one run.
  reg.add("CancelProxyVideo", [&app] { return CancelProxyVideo(app); });
  reg.add("DetectScenes", [&app](const std::string& videoPath, const std::string& second, const std::string& code) {
    return DetectScenes(app, videoPath, second, code);
  });
  reg.add("CancelDetectScenes", [&app] { return CancelDetectScenes(app); });
  reg.add("DetectShots", [&app](const std::string& videoPath, const std::string& projectDir, const std::string& code) {
    return DetectShots(app, videoPath, projectDir, code);
  });
  // Needs the project folder and not app, unlike the detection and its cancel.
  reg.add("GetDetectedShots", [](const std::string& projectDir) { return GetDetectedShots(projectDir); });
  reg.add("CancelDetectShots", [&app] { return CancelDetectShots(app); });
  reg.add("DetectScenesInSegment", [](const std::string& code, int pieceIndex, const std::string& token,
                                      const std::string& apiBase) {
    return DetectScenesInSegment(code, pieceIndex, token, apiBase);
  });
}

}  // namespace q
