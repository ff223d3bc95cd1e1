// The open-file dialogs and the file manager, as page operations.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "platform/dialogs.h"

namespace q {

class App;

// {"cancelled": true} or {"cancelled": false, "path"}.
json SelectVideoFile(App& app);
// {"cancelled", "paths"}.
json SelectVideoFiles(App& app);
json SelectImageFiles(App& app);

// One file from an open-file dialog with one filter; none for a cancel, a failure or no window.
std::optional<std::string> chooseOneFile(App& app, const std::string& title, FileFilter filter);

Status OpenInExplorer(const std::string& path);
Status RevealFileInExplorer(const std::string& path);

}  // namespace q
