// The tool manifest as the back end sends it, read without trusting it: tolerant field readers,
// a nesting cap, and the names checked to stay inside the "bin" folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace q {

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

// The largest file a manifest entry may announce, well above any tool or model we ship. A size
// beyond it is garbage, and sums of such sizes would overflow.
inline constexpr std::int64_t kMaxBinFileBytes = std::int64_t{8} << 30;

// The manifest's "data", read tolerantly (missing keys keep their defaults; a number beyond the
// 64-bit range reads as the nearest end of it, so that the size check still sees it).
binFileManifest binFileFromJson(const json& j);

// An entry's size outside 0..kMaxBinFileBytes: "文件大小超出范围：<name>: <value>".
Status checkBinFileSize(const binFileManifest& f);

// The envelope's "data" as a manifest. Errors: "解析响应失败：%v | body: %s"; the envelope's
// "message" when "success" is false.
Result<binManifest> parseBinManifestEnvelope(const std::string& body);

// The target of a manifest name inside `binDir`: "\" and "/" separate, every part a plain name,
// no drive or root; an error when the name may not be used.
Result<std::string> binTargetPath(const std::string& binDir, const std::string& filename);

}  // namespace q
