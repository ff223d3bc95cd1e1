/*
 * Reads role pictures within a size bound, lists and names frame files, and keeps the finished
 * state of run folders. A run gets its folder from makeRunFolder with the mark already inside,
 * fills it, and calls markRunFolderFinished once it has completed; runFolderFinished then answers
 * from the absence of the mark.
 */
#include "roles/frame_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/files.h"
#include "core/numbers.h"
#include "shell/projects.h"

namespace q {

Result<Image> decodeRolePicture(const std::string& path) {
  auto bytes = readRegularFile(path, kRolePictureMaxBytes);
  if (!bytes.ok()) return bytes.error();
  return decodeImage(*bytes);
}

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
    // The status is that of the entry itself, so a link to a folder is not taken for a folder and
    // stays listed if its name fits.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (hasJpgEnding(name)) names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before the check
  // inside it can run; without this line a partial listing would pass as complete.
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::string roleFrameTimeName(double t) {
  // Written as a negated comparison so that NaN becomes 0 along with negative times.
  if (!(t > 0)) t = 0;
  const auto hours = static_cast<std::int64_t>(t / 3600);
  const auto minutes = (static_cast<std::int64_t>(t) % 3600) / 60;
  // For t = 3725.5 the hours are 1, the minutes 125 / 60 = 2 and the seconds 5.5; "5.500" is
  // padded to six characters, giving "frame_01-02-05.500.jpg".
  const double seconds = t - static_cast<double>(hours) * 3600 - static_cast<double>(minutes) * 60;
  std::string secText = formatFixed(seconds, 3);
  if (secText.size() < 6) secText.insert(0, 6 - secText.size(), '0');
  return "frame_" + formatPadded(hours, 2) + "-" + formatPadded(minutes, 2) + "-" + secText + ".jpg";
}

std::string roleFrameSequenceName(long n) { return "frame_" + formatPadded(n, 6) + ".jpg"; }

namespace {

constexpr const char* kUnfinishedMark = ".unfinished";

}  // namespace

Result<BeneathPath> makeRunFolder(const std::string& projectDir, const std::string& name) {
  auto old = projectPlace(projectDir, name);
  if (!old.ok()) return old.error();
  if (Status gone = old->remove(); !gone.ok()) return gone.error();
  // Made and opened in one step: a link put in its place meanwhile is refused, not followed.
  auto made = projectPlace(projectDir, name, MakeFolders::All);
  if (!made.ok()) return made.error();
  // The mark goes in before the caller gets the folder, so no picture can be written while the
  // folder reads as finished.
  if (auto mark = made->below(kUnfinishedMark, MakeFolders::All); !mark.ok()) return mark.error();
  return made;
}

void markRunFolderFinished(const BeneathPath& folder) {
  if (auto mark = folder.below(kUnfinishedMark); mark.ok()) (void)mark->remove();
}

bool runFolderFinished(const BeneathPath& folder) {
  // Anything at the mark's name, or a look that fails, counts as unfinished.
  if (!folder.isFolder()) return false;
  auto mark = folder.below(kUnfinishedMark);
  return mark.ok() && !mark->exists();
}

}  // namespace q
