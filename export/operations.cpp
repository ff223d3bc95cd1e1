#include "export/operations.h"

#include "export/clip_export.h"
#include "export/crop.h"
#include "shell/app.h"

namespace q {

void registerExportOperations(OperationRegistry& reg, App& app) {
  reg.add("StartCropVideo", [&app](const std::string& req) { return StartCropVideo(app, req); });
  reg.add("CancelCropVideo", [&app](const std::string& id) { return CancelCropVideo(app, id); });
  reg.add("CancelMontageVideo", [&app](const std::string& id) { return CancelMontageVideo(app, id); });
  reg.add("ExportClipVideo", [&app](const std::string& req) { return ExportClipVideo(app, req); });
  reg.add("CancelExportClipVideo", [&app](const std::string& id) { return CancelExportClipVideo(app, id); });
}

}  // namespace q
