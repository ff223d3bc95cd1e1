// The open-file dialogs and the file manager, as page operations.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace q {

class App;

// {"cancelled": true} or {"cancelled": false, "path"}.
json SelectVideoFile(App& app);
// {"cancelled", "paths"}.
json SelectVideoFiles(App& app);
json SelectImageFiles(App& app);

Status OpenInExplorer(const std::string& path);
Status RevealFileInExplorer(const std::string& path);

}  // namespace q
