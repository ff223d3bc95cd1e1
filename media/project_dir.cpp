/*
 * Tests project codes and folders and builds a project's path; projectDirOf joins the code as
 * given, so isValidProjectCode should pass first.
 */
#include "media/project_dir.h"

#include <filesystem>

#include "core/files.h"
#include "shell/config.h"

namespace q {

bool isValidProjectCode(const std::string& code) { return isBareFileName(code); }

std::string projectDirOf(const std::string& code) {
  return (std::filesystem::path(appDirStatic()) / "projects" / code).string();
}

bool isInsideProjects(const std::string& dir) {
  if (dir.empty()) return false;
  return isInsideDir(dir, std::filesystem::path(appDirStatic()) / "projects");
}

}  // namespace q
