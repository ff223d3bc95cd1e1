/*
 * Binds the names of the export operations to the functions that carry them out. Registration runs
 * nothing by itself: a handler forwards its arguments when its name is called and returns the
 * function's result unchanged. Crop, montage and clip exports come as pairs of a start and a
 * cancel, the latter taking an id; the rest deal with saved montages, the save path and file
 * checks.
 */
#include "export/operations.h"

#include "export/clip_export.h"
#include "export/crop.h"
#include "export/montage_export.h"
#include "export/montage_saves.h"
#include "shell/app.h"

namespace q {

void registerExportOperations(OperationRegistry& reg, App& app) {
  reg.add("StartCropVideo", [&app](const std::string& req) { return StartCropVideo(app, req); });
  reg.add("CancelCropVideo", [&app](const std::string& id) { return CancelCropVideo(app, id); });
  reg.add("ExportMontageVideo", [&app](const std::string& req) { return ExportMontageVideo(app, req); });
  reg.add("CancelMontageVideo", [&app](const std::string& id) { return CancelMontageVideo(app, id); });
  reg.add("ExportClipVideo", [&app](const std::string& req) { return ExportClipVideo(app, req); });
  reg.add("CancelExportClipVideo", [&app](const std::string& id) { return CancelExportClipVideo(app, id); });
  // The handlers hold `app` by reference, so it must outlive their last call.
  reg.add("SaveMontageAutoJSON", [&app](const std::string& key, const std::string& content) {
    return SaveMontageAutoJSON(app, key, content);
  });
  reg.add("LoadMontageAutoJSON", [&app](const std::string& key) { return LoadMontageAutoJSON(app, key); });
  reg.add("ListMontageSaves", [&app]() { return ListMontageSaves(app); });
  reg.add("DeleteMontageSave", [&app](const std::string& key) { return DeleteMontageSave(app, key); });
  reg.add("SaveMontageJSON", [&app](const std::string& defaultName, const std::string& content) {
    return SaveMontageJSON(app, defaultName, content);
  });
  reg.add("LoadMontageJSON", [&app]() { return LoadMontageJSON(app); });
  reg.add("SelectVideoSavePath", [&app](const std::string& name) { return SelectVideoSavePath(app, name); });
  // The two file checks need nothing from the application and capture nothing.
  reg.add("FileExists", [](const std::string& path) { return FileExists(path); });
  reg.add("CheckAudioFilesExist", [](const std::string& projectDir, const std::vector<std::string>& names) {
    return CheckAudioFilesExist(projectDir, names);
  });
}

}  // namespace q
