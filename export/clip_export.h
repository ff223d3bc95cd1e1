// The clip export job: plans every shot, renders the pieces on a small pool, joins them with
// the music and reports on "clip-export-progress".
#pragma once

#include <string>

#include "core/context.h"
#include "export/clip_plan.h"
#include "export/source_frame.h"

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

}  // namespace q
