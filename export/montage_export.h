// The montage export job: every shot rendered once into a segment (with the tracks that lie on
// it), the segments joined by stream copy, dubbing and music mixed in one sound pass; reported
// on "montage-export-progress".
#pragma once

#include <string>

#include "core/context.h"
#include "export/montage_request.h"

namespace q {

class App;

std::string ExportMontageVideo(App& app, const std::string& requestJson);
void runMontageExport(App& app, const ContextPtr& ctx, const std::string& jobId, const montageExportParams& p);

}  // namespace q
