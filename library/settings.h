// Time limits, waits, clocks and the other values of the libraries, accounts and updates that
// tests must be able to change. Process-wide; the program never changes them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"

namespace q {

struct LibrarySettings {
  // Plain http to 127.0.0.1 / localhost / ::1 is accepted for downloads, manifests and release
  // checks (tests only); every redirect hop is held to the same rule.
  bool allowLoopbackHttp = false;
  std::chrono::milliseconds manifestLimit{15 * 1000};
  std::chrono::milliseconds transferLimit{1800 * 1000};
  std::chrono::milliseconds progressInterval{200};
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // Update: the wait before quitting after the installer started, and the temporary folder the
  // "Quimbrel-update" folder goes into (empty: a per-user folder under the system's one).
  std::chrono::milliseconds quitDelay{1000};
  std::string updateTempBase;
  // Version overrides (empty: the build's values).
  std::string version, versionCode, buildAt;
  // Accounts: the browser to start instead of the installed ones, arguments put before the
  // Part's, the login addresses by platform key, and how long a browser that exits at once is
  // waited for.
  std::string browserPath;
  std::vector<std::string> browserExtraArgs;
  std::map<std::string, std::string> loginUrls;
  std::chrono::milliseconds browserStartWait{1000};
  // The folder the profiles go in instead of quimbrelDataRoot().
  std::string dataRoot;
};

LibrarySettings& librarySettings();


}  // namespace q
