/*
 * Turns file paths and filter texts into forms ffmpeg takes literally. Inputs are opened first and
 * named through the opened file, outputs are only made absolute, and filter values are escaped for
 * ffmpeg's two parsers.
 */
#include "media/ffmpeg_paths.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/beneath.h"

namespace q {

namespace fs = std::filesystem;

bool isRegularFile(const std::string& path) {
  struct stat st {};
  // c_str() would end at an embedded NUL and a different, shorter path would be tested.
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

std::string ffmpegFilePath(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  // Normalising works on the text alone, so links are not resolved and the file need not exist.
  return "file:" + (ec ? path : abs).lexically_normal().string();
}

Result<FfmpegInput> ffmpegInputPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return Error("文件路径无效", ErrorKind::NotFound);
  auto in = toolInput(fs::path(path));
  if (!in.ok()) return in.error();
  FfmpegInput out{std::move(*in), {}};
  out.arg = "file:" + out.file.path();
  return out;
}

Result<FfmpegInput> filmInput(const std::string& path, const std::string& missing) {
  auto in = ffmpegInputPath(path);
  // Other failures pass on with their own text.
  if (!in.ok() && (path.empty() || in.error().is(ErrorKind::NotFound))) return Error(missing, ErrorKind::NotFound);
  return in;
}

Result<FfmpegInput> ffmpegInputPath(const BeneathPath& file) {
  auto in = toolInput(file);
  if (!in.ok()) return in.error();
  FfmpegInput out{std::move(*in), {}};
  out.arg = "file:" + out.file.path();
  return out;
}

std::string ffmpegSequencePattern(const std::string& folder, const std::string& pattern) {
  std::string dir;
  dir.reserve(folder.size());
  for (char c : folder) {
    dir += c;
    // A folder "50%" becomes "50%%"; the pattern is joined afterwards, so its "%06d" still counts
    // frames.
    if (c == '%') dir += '%';
  }
  return (fs::path(dir) / pattern).string();
}

namespace {

std::string escapeChars(std::string_view s, std::string_view special) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string ffmpegFilterValue(std::string_view value) {
  // White space is escaped at both levels: each parser trims it at the ends of a value.
  const std::string option = escapeChars(value, "\\': \t\n\r");
  // The order matters: this pass also escapes the backslashes of the first. "a:b" becomes "a\:b"
  // and then "a\\:b".
  return escapeChars(option, "\\'[],; \t\n\r");
}

std::string ffmpegFilterChain(const std::vector<std::string>& filters) {
  std::string out;
  for (const auto& f : filters) {
    if (f.empty()) continue;
    out += (out.empty() ? "" : ",") + f;
  }
  return out;
}

}  // namespace q
