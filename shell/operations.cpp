/*
 * Fills an OperationRegistry with name-to-lambda pairs that connect the page to the C++ functions,
 * and gathers from the subsystems what the start-up tidying needs. registerAllOperations passes
 * one registry and one App through a registering function per subsystem. Most lambdas here only
 * forward their arguments; those that need running state capture App. The two list builders serve
 * tidyOwnFolders: one gives functions to run on project folders, the other the kinds of recorded
 * work items to remove.
 */
#include "shell/operations.h"

#include "analysis/operations.h"
#include "analysis/resume_point.h"
#include "export/clip_export.h"
#include "export/operations.h"
#include "export/work_shapes.h"
#include "media/segment_split.h"
#include "roles/work_dir.h"
#include "speech/transcribe.h"
#include "library/operations.h"
#include "media/operations.h"
#include "roles/operations.h"
#include "core/op_result.h"
#include "shell/app.h"
#include "speech/loudness.h"
#include "speech/operations.h"
#include "writing/operations.h"
#include "shell/auth_store.h"
#include "shell/config.h"
#include "shell/demo.h"
#include "shell/dialogs.h"
#include "shell/images.h"
#include "shell/media_server.h"
#include "shell/project_details.h"
#include "shell/projects.h"
#include "shell/settings.h"

namespace q {

// The lambdas that capture `app` hold a reference, so App has to outlive every call made through
// the registry. The registered names are plain strings: renaming a C++ function leaves the page's
// name for it unchanged.
void registerShellOperations(OperationRegistry& reg, App& app) {
  // A store found damaged is kept aside and a new one begun: the page tells the user where it went.
  app.sendSetAsideEvents();
  reg.add("GetTenantCode", [] { return GetTenantCode(); });
  reg.add("GetDebugMode", [] { return GetDebugMode(); });
  reg.add("SetApiBase", [](const std::string& base) { return SetApiBase(base); });
  reg.add("GetDemoScenes", [] { return GetDemoScenes(); });
  reg.add("GetDemoCharacters", [] { return GetDemoCharacters(); });
  reg.add("GetDemoObjects", [] { return GetDemoObjects(); });
  reg.add("GetDemoDialogues", [] { return GetDemoDialogues(); });

  // Settings file and page state
  reg.add("LoadSettings", [] { return LoadSettings(); });
  reg.add("SaveSettings", [](const std::string& text) { return SaveSettings(text); });
  reg.add("GetTheme", [] { return GetTheme(); });
  reg.add("SetTheme", [](const std::string& theme) { return SetTheme(theme); });
  reg.add("ClearPageState", [] { return ClearPageState(); });

  // Sign-in stores
  reg.add("SaveRememberedCredentials", [](const std::string& account, const std::string& password) {
    return SaveRememberedCredentials(account, password);
  });
  reg.add("ClearRememberedCredentials", [] { return ClearRememberedCredentials(); });
  reg.add("GetRememberedCredentials", [] { return GetRememberedCredentials(); });
  reg.add("SaveAuthData", [](const std::string& text) { return SaveAuthData(text); });
  reg.add("LoadAuthData", [] { return LoadAuthData(); });
  reg.add("ClearAuthData", [] { return ClearAuthData(); });

  // Project folders
  reg.add("CreateProjectDir", [](const std::string& code) { return CreateProjectDir(code); });
  reg.add("GetProjectDir", [](const std::string& code) { return GetProjectDir(code); });
  reg.add("DeleteProjectDir", [](const std::string& code) { return DeleteProjectDir(code); });
  // The project's long jobs running now (the analysis run, the role steps) and their last
  // progress: a reloaded page shows them at once.
  reg.add("GetRunningJobs", [&app](const std::string& code) {
    // `jobs` starts as an empty array before the code is checked; the lookup replaces it only when
    // a code was given.
    OpResult res(json{{"jobs", json::array()}});
    if (code.empty()) return res.fail("缺少项目标识");
    return res.set("jobs", app.running.ofProject(code)).succeed();
  });

  // Media URLs
  reg.add("GetOriginalVideoURL", [](const std::string& path) { return GetOriginalVideoURL(path); });
  reg.add("GetChunkVideoURL", [](const std::string& code, int index) { return GetChunkVideoURL(code, index); });

  // Dialogs, file manager, images
  reg.add("SelectVideoFile", [&app] { return SelectVideoFile(app); });
  reg.add("SelectVideoFiles", [&app] { return SelectVideoFiles(app); });
  reg.add("SelectImageFiles", [&app] { return SelectImageFiles(app); });
  reg.add("OpenInExplorer", [](const std::string& path) { return OpenInExplorer(path); });
  reg.add("RevealFileInExplorer", [](const std::string& path) { return RevealFileInExplorer(path); });
  reg.add("ReadImageAsDataURL", [](const std::string& path) { return ReadImageAsDataURL(path); });
  reg.add("UploadImage", [](const std::string& path, const std::string& token, const std::string& apiBase) {
    return UploadImage(path, token, apiBase);
  });
  reg.add("SaveMovieCover", [](const std::string& name, const std::string& imageUrl) {
    return SaveMovieCover(name, imageUrl);
  });
  reg.add("ValidateProjectDetails", [](const std::string& projectJson) { return ValidateProjectDetails(projectJson); });
  reg.add("Greet", [](const std::string& name) { return Greet(name); });
}

// tidyOwnFolders calls these in order with one project folder's path before it goes on to the next
// project. It does so only while this copy holds both running locks exclusively, which is why a
// sweep may take what it finds for a killed job's leftovers.
std::vector<ProjectSweep> projectLeftoverSweeps() {
  return {removeLeftLevellingCopiesOf, removeLeftClipExportFolders, removeLeftPieceFiles};
}

// A new kind of recorded work item has to be added here or to its subsystem's list, or the start
// is not told to remove what a killed job left of it. Export and roles supply whole lists; the
// other two are single constants, copied in.
std::vector<WorkShape> workShapes() {
  std::vector<WorkShape> out = exportWorkShapes();
  for (auto& s : rolesWorkShapes()) out.push_back(std::move(s));
  out.push_back(kSceneSamplesWork);
  out.push_back(kTranscribeWork);
  return out;
}

// A subsystem's operations join the registry through its call here. The shell comes first, so the
// events about stores set aside are sent before the other subsystems register.
void registerAllOperations(OperationRegistry& reg, App& app) {
  registerShellOperations(reg, app);
  registerMediaOperations(reg, app);
  registerRolesOperations(reg, app);
  registerAnalysisOperations(reg, app);
  registerWritingOperations(reg, app);
  registerSpeechOperations(reg, app);
  registerExportOperations(reg, app);
  registerLibraryOperations(reg, app);
}

}  // namespace q
