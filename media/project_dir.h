// Guards for project codes and page-supplied project folders.
#pragma once

#include <string>

namespace q {

// Not empty, no "/", "\" or NUL, not "." or "..".
bool isValidProjectCode(const std::string& code);
// <program folder>/projects/<code>
std::string projectDirOf(const std::string& code);
// The folder resolves inside <program folder>/projects.
bool isInsideProjects(const std::string& dir);

}  // namespace q
