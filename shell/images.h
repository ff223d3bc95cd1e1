// Images between the page, the disk and the back end: a local image as a data URL, image upload,
// and the local cache of film posters.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/json.h"

namespace q {

// "data:<sniffed type>;base64,<file>"; empty when the file cannot be read.
std::string ReadImageAsDataURL(const std::string& path);

// Limits of the upload exchange and of a poster download (tests shorten them).
extern std::chrono::milliseconds kUploadImageTimeout;
extern std::chrono::milliseconds kCoverFetchTimeout;
extern std::size_t kCoverMaxBytes;

// {"success", "url", "error"}.
json uploadImageWithCategory(const std::string& path, const std::string& token, const std::string& apiBase,
                             const std::string& category);
json UploadImage(const std::string& path, const std::string& token, const std::string& apiBase);

std::string sanitizeFileName(const std::string& name);
std::string imageExtFromURLOrType(const std::string& url, const std::string& contentType);
// The media URL of the cached poster, or "".
std::string SaveMovieCover(const std::string& name, const std::string& imageUrl);

}  // namespace q
