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
bool isInsideProjectsDir(const std::filesystem::path& dir);

// JSON texts: {"success", "dir", "error"}, {"success", "dir", "error", "exists"}, {"success", "error"}.
std::string CreateProjectDir(const std::string& code);
std::string GetProjectDir(const std::string& code);
std::string DeleteProjectDir(const std::string& code);

}  // namespace q
