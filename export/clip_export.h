// The clip export job: plans every shot, renders the pieces on a small pool, joins them with
// the music and reports on "clip-export-progress".
#pragma once

#include <string>

#include "core/context.h"
#include "export/clip_plan.h"

namespace q {

class App;

std::string ExportClipVideo(App& app, const std::string& request);
std::string CancelExportClipVideo(App& app, const std::string& jobId);
void runClipExport(App& app, const ContextPtr& ctx, const std::string& jobId, const clipExportParams& p);

// The start of a job's work folder's name in the project folder (the job id follows).
inline constexpr const char* kClipWorkPrefix = ".clip_export_";
// The work folders that killed jobs left in the project folder `projectDir`, removed with all
// they hold (a link in the place of one goes as a link): for the start-up sweep.
void removeLeftClipExportFolders(const std::string& projectDir);

// What a source's probe says.
struct SourceInfo {
  int width = 0, height = 0;
  Rate rate;
  bool rateKnown = false;
  bool hasVideo = false, hasAudio = false;
  double duration = 0;  // the container's length in seconds; 0 when unknown
};
SourceInfo probeSource(const std::string& path);

// The finished clip's size for a film of W x H at the target height (the width follows the
// aspect ratio, even).
int scaledWidth(int W, int H, int targetHeight);

}  // namespace q
