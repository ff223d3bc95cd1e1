// Images between the page, the disk and the back end: a local image as a data URL, image upload,
// and the local cache of film posters.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace q {

// The cap of an image file read whole from a path the page names (a data URL, an upload).
inline constexpr std::size_t kImageFileMaxBytes = 20u << 20;

// An image file the page names, read whole: a regular file (links are followed) of at most
// kImageFileMaxBytes, none of the settings folder's files by any name (settings_files.h), and a
// JPEG, PNG, GIF, WebP or BMP by its first bytes, all checked on the descriptor that is read.
// The refusals say which: "不是普通文件", "文件过大（上限 20 MB）", "不可读取设置文件夹中的文件",
// "不是图片文件（JPEG、PNG、GIF、WebP、BMP）".
struct PageImage {
  std::string bytes;
  std::string type;  // "image/png", ...
};
Result<PageImage> readPageImageFile(const std::string& path);

// "data:<image type>;base64,<file>"; empty when the file cannot be read or is refused
// (readPageImageFile).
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
