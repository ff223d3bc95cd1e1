// Tool and model downloads: the back end's manifest compared with the "bin" folder, and the
// missing files fetched one after another with SHA-256 verification and "assets:progress" events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace q {

class App;

struct binFileManifest {
  std::string filename;
  std::int64_t fileSize = 0;
  std::string sha256;
  std::string downloadUrl;
  int sortOrder = 0;
  std::string componentType;
};

struct binManifest {
  std::string version;
  std::string title;
  std::int64_t totalSize = 0;
  int fileCount = 0;
  std::string publishedAt;
  std::vector<binFileManifest> files;
};

// The manifest's "data", read tolerantly (missing keys keep their defaults).
binFileManifest binFileFromJson(const json& j);

// The back end's base address with trailing "/" removed, when it may be asked for tools and
// releases (https, or loopback http under the test-only setting).
Result<std::string> releaseBase();

Result<binManifest> fetchBinManifest();
// Lower-case hex SHA-256 of a regular file.
Result<std::string> computeFileSha256(const std::string& path);
// The target of a manifest name inside `binDir`: "\" and "/" separate, every part a plain name,
// no drive or root; an error when the name may not be used.
Result<std::string> binTargetPath(const std::string& binDir, const std::string& filename);
std::string binDirPath();

std::string CheckBinAssets(const std::string& componentType);
std::string DownloadBinFiles(App& app, const std::string& filesJson);
std::string CancelBinDownload(App& app);

}  // namespace q
