// Self-update: the build's version, the back end's release check, the installer download with
// "update:progress" events, and starting the verified installer before quitting.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace q {

class App;

std::string appVersion();
std::string appVersionCodeText();
std::string appBuildAt();
// Digits read left to right; the first other character (or an empty text) makes it 0.
std::int64_t versionCodeOf(const std::string& text);
// "Quimbrel-Setup-%s-x64.exe" with one leading "v", then one leading "V" removed ("unknown" when
// nothing is left); an error for a text that would put the file elsewhere.
Result<std::string> installerFileName(const std::string& version);
// <temp>/quimbrel-<uid>/Quimbrel-update, created 0700 and checked to be our own real folder.
Result<std::string> updateDir();

std::string GetAppVersion();
std::string CheckForUpdate();
std::string DownloadUpdate(App& app, const std::string& downloadUrl, const std::string& sha256,
                           const std::string& version);
std::string CancelUpdate(App& app);
Status ApplyUpdate(App& app, const std::string& installerPath);

}  // namespace q
