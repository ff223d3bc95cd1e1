// Project folders: one folder per project code inside "projects" of the program folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace q {

// <program folder>/projects
std::filesystem::path projectsDir();

// A code that may name a project folder: not empty, no "/", "\" or NUL, not "." or "..".
bool isValidProjectCode(std::string_view code);

// Does the folder the page handed over lie inside the projects folder (after resolving links)?
// The one check for every page-supplied project folder; an empty text is not inside.
bool isInsideProjectsDir(const std::filesystem::path& dir);
// <program folder>/projects/<code>; the code must have passed isValidProjectCode.
std::filesystem::path projectDirOf(std::string_view code);

// JSON texts: {"success", "dir", "error"}, {"success", "dir", "error", "exists"}, {"success", "error"}.
std::string CreateProjectDir(const std::string& code);
std::string GetProjectDir(const std::string& code);
std::string DeleteProjectDir(const std::string& code);

}  // namespace q
