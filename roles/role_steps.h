// The role building steps the project pipeline runs, and their cancel and reset.
#pragma once

#include <string>

namespace q {

class App;

// Frames every 3 s while a pool of detection workers cuts the faces out of each finished frame;
// at the end frames and crops carry film-time names. Cancellable.
std::string ExtractAndDetectRoleFrames(App& app, const std::string& filmPath, const std::string& projectDir,
                                       const std::string& projectCode);
// Crops -> vectors -> roles and garbage clusters -> roles.db. Cancellable while vectors are made.
std::string ClusterRoleFaces(App& app, const std::string& projectDir, const std::string& projectCode);
// Faces of the frames already on disk, cut again, with the roles built in the same call.
std::string DetectRoleFaces(App& app, const std::string& projectDir, const std::string& projectCode);

// Fires every running cancellable role step; always the same fixed answer.
std::string CancelRoleExtraction(App& app);
// Deletes the project's local role library (frames, crops, roles.db, older files, cast bindings).
std::string ResetProjectWorkflow(const std::string& projectDir);

}  // namespace q
