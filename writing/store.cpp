#include "writing/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "shell/projects.h"

namespace q {

std::optional<std::string> projectDirError(const std::string& projectDir) {
  if (projectDir.empty()) return std::string("缺少项目目录");
  if (!isInsideProjectsDir(projectDir)) return std::string("非法的项目目录路径");
  return std::nullopt;
}

Result<std::optional<std::string>> readIfExists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto bytes = readFile(path);
  if (!bytes.ok()) return bytes.error();
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace q
