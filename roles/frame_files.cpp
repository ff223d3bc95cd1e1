#include "roles/frame_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/files.h"
#include "core/numbers.h"

namespace q {

namespace fs = std::filesystem;

bool hasJpgEnding(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".jpg";
}

std::optional<std::vector<std::string>> listJpgFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (hasJpgEnding(name)) names.push_back(std::move(name));
  }
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::string roleFrameTimeName(double t) {
  if (!(t > 0)) t = 0;
  const auto hours = static_cast<std::int64_t>(t / 3600);
  const auto minutes = (static_cast<std::int64_t>(t) % 3600) / 60;
  const double seconds = t - static_cast<double>(hours) * 3600 - static_cast<double>(minutes) * 60;
  std::string secText = formatFixed(seconds, 3);
  if (secText.size() < 6) secText.insert(0, 6 - secText.size(), '0');
  return "frame_" + formatPadded(hours, 2) + "-" + formatPadded(minutes, 2) + "-" + secText + ".jpg";
}

std::string roleFrameSequenceName(long n) { return "frame_" + formatPadded(n, 6) + ".jpg"; }

namespace {

fs::path unfinishedMark(const std::string& dir) { return fs::path(dir) / ".unfinished"; }

}  // namespace

Status makeRunFolder(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (Status made = makeDirs(dir, 0755); !made.ok()) return made;
  return makeDirs(unfinishedMark(dir), 0755);
}

void markRunFolderFinished(const std::string& dir) {
  std::error_code ec;
  fs::remove(unfinishedMark(dir), ec);
}

bool runFolderFinished(const std::string& dir) {
  // Anything at the mark's name, or a look that fails, counts as unfinished.
  std::error_code ec;
  return fs::symlink_status(unfinishedMark(dir), ec).type() == fs::file_type::not_found;
}

}  // namespace q
