// Tool and model downloads: the back end's manifest compared with the "bin" folder, and the
// missing files fetched one after another with SHA-256 verification and "assets:progress" events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "library/manifest.h"

namespace q {

class App;

// The back end's base address with trailing "/" removed, when it may be asked for tools and
// releases (https, or loopback http under the test-only setting).
Result<std::string> releaseBase();

Result<binManifest> fetchBinManifest();
// Lower-case hex SHA-256 of a regular file.
Result<std::string> computeFileSha256(const std::string& path);
std::string binDirPath();

std::string CheckBinAssets(const std::string& componentType);
std::string DownloadBinFiles(App& app, const std::string& filesJson);
std::string CancelBinDownload(App& app);

}  // namespace q
