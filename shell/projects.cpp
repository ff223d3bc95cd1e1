#include "shell/projects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/op_result.h"
#include "shell/paths.h"
#include "shell/text.h"

namespace q {


fs::path projectsDir() { return fs::path(appDir()) / "projects"; }

namespace {

// A part of a project's path as the page and the back end write one: no control character
// anywhere and no white space at its end (a code pasted with its line's end, or a tab after it,
// would make a second folder that looks like the first).
bool isPlainPathPart(std::string_view part) {
  for (std::size_t i = 0, len = 0; i < part.size(); i += len) {
    const char32_t c = decodeUtf8(part, i, len);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  // Trimmed with something in front, only white space at the end can go.
  return trimSpace("x" + std::string(part)).size() == part.size() + 1;
}

}  // namespace

bool isValidProjectCode(std::string_view code) { return isBareFileName(code) && isPlainPathPart(code); }

bool isInsideProjectsDir(const fs::path& dir) { return projectPlace(dir).ok(); }

fs::path projectDirOf(std::string_view code) { return projectsDir() / fs::path(std::string(code)); }

namespace {

// The parts of `dir` below the projects folder, when it names a place there in a plain spelling.
std::optional<std::vector<std::string>> partsBelowProjects(const fs::path& dir) {
  if (dir.empty() || !dir.is_absolute() || dir.native().find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (const fs::path& p : dir) {
    const std::string s = p.string();
    if (s == "." || s == "..") return std::nullopt;
    if (!s.empty()) parts.push_back(s);
  }
  auto below = [&parts](const fs::path& root) -> std::optional<std::vector<std::string>> {
    std::size_t i = 0;
    for (const fs::path& r : root) {
      const std::string s = r.string();
      if (s.empty() || s == ".") continue;
      if (i >= parts.size() || parts[i] != s) return std::nullopt;
      ++i;
    }
    if (i >= parts.size()) return std::nullopt;
    return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
  };
  std::error_code ec;
  const fs::path root = fs::absolute(projectsDir(), ec).lexically_normal();
  if (!ec) {
    if (auto b = below(root)) return b;
  }
  const fs::path resolved = fs::weakly_canonical(root, ec);
  if (!ec && resolved != root) return below(resolved);
  return std::nullopt;
}

}  // namespace

Result<BeneathPath> projectPlace(const fs::path& projectDir, const fs::path& rel, MakeFolders make) {
  auto parts = partsBelowProjects(projectDir);
  if (!parts) return Error("非法的项目目录路径");
  fs::path within;
  for (const auto& p : *parts) {
    if (!isPlainPathPart(p)) return Error("非法的项目目录路径");
    within /= p;
  }
  if (!plainRelativeParts(rel)) return Error("非法的项目文件路径: " + rel.string());
  std::error_code ec;
  const fs::path root = fs::absolute(projectsDir(), ec).lexically_normal();
  if (ec) return Error("非法的项目目录路径");
  return pathBeneath(root, within / rel, make, 0755, "项目");
}

Result<BeneathPath> projectPlaceOf(std::string_view code, const fs::path& rel, MakeFolders make) {
  if (!isValidProjectCode(code)) return Error("无效的项目编码");
  return projectPlace(projectDirOf(code), rel, make);
}

std::string CreateProjectDir(const std::string& code) {
  OpResult r(json{{"dir", ""}});
  if (code.empty()) return r.fail("项目ID不能为空");
  if (!isValidProjectCode(code)) return r.fail("无效的项目编码");
  const fs::path root = projectsDir();
  if (Status s = makeDirs(root, 0755); !s.ok()) return r.fail("创建projects目录失败: " + s.error().message());
  const fs::path dir = root / code;
  if (Status s = makeDirs(dir, 0755); !s.ok()) return r.fail("创建项目目录失败: " + s.error().message());
  r.set("dir", dir.string());
  return r.succeed();
}

std::string GetProjectDir(const std::string& code) {
  OpResult r(json{{"dir", ""}});
  if (code.empty()) return r.fail("项目编码不能为空");
  if (!isValidProjectCode(code)) return r.fail("无效的项目编码");
  const fs::path dir = projectsDir() / code;
  struct stat st {};
  const bool missing = ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
  r.set("dir", dir.string());
  r.set("exists", !missing);
  return r.succeed();
}

namespace {
std::mutex gClosingMu;
std::function<void(const BeneathPath&)>& closingHook() {
  static auto* f = new std::function<void(const BeneathPath&)>();
  return *f;
}
}  // namespace

void setProjectFolderClosing(std::function<void(const BeneathPath& project)> closing) {
  std::lock_guard<std::mutex> lk(gClosingMu);
  closingHook() = std::move(closing);
}

std::string DeleteProjectDir(const std::string& code) {
  OpResult r;
  if (code.empty()) return r.fail("项目编码不能为空");
  if (!isValidProjectCode(code)) return r.fail("无效的项目编码");
  // A project that is itself a link loses the link, never what it points to; below it nothing
  // is followed either.
  const fs::path dir = projectDirOf(code);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return r.succeed();
    return r.fail("删除项目文件夹失败: " + errnoText(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return r.fail("删除项目文件夹失败: " + errnoText(errno));
    return r.succeed();
  }
  auto place = pathBeneath(projectsDir(), code);
  if (!place.ok()) return r.fail("删除项目文件夹失败: " + place.error().message());
  std::function<void(const BeneathPath&)> closing;
  {
    std::lock_guard<std::mutex> lk(gClosingMu);
    closing = closingHook();
  }
  if (closing && place->isFolder()) closing(*place);
  if (Status s = place->remove(); !s.ok()) return r.fail("删除项目文件夹失败: " + s.error().message());
  return r.succeed();
}

}  // namespace q
