// A background job that cuts a project's film into the segments the back end lists, one small
// clip with sound per segment in the chunk folder, reporting on "chunk-export-progress".
#pragma once

#include <string>

namespace q {

class App;

std::string ExportVideoChunks(App& app, const std::string& videoPath, const std::string& projectCode,
                              const std::string& token, const std::string& apiBase);
std::string CancelExportChunks(App& app);

}  // namespace q
