// Project folders: one folder per project code inside "projects" of the program folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/beneath.h"
#include "core/error.h"

namespace q {

// <program folder>/projects
std::filesystem::path projectsDir();

// A code that may name a project folder: not empty, no "/", "\" or NUL, not "." or "..", no
// control character and no white space at its end.
bool isValidProjectCode(std::string_view code);

// Whether projectPlace takes the folder the page handed over (an empty text never).
bool isInsideProjectsDir(const std::filesystem::path& dir);
// <program folder>/projects/<code>; the code must have passed isValidProjectCode.
std::filesystem::path projectDirOf(std::string_view code);

// The one way to a file or folder of a project, for every read, write, delete or listing there.
// `projectDir` is the folder the page handed over: <projects>/<code>[/...] spelt as the program
// spells projects/ or by its resolved form, with no "." or ".." (so no spelling leads elsewhere),
// no part with a control character or white space at its end, and no link in its own parts;
// `rel` lies below it with no link either. The answer holds the folders it opened: work through
// its path() (see core/beneath.h) and show its shown().
// Refused: "非法的项目目录路径", "非法的项目文件路径: <rel>", "项目目录中的链接不可使用: <path>".
Result<BeneathPath> projectPlace(const std::filesystem::path& projectDir, const std::filesystem::path& rel = {},
                                 MakeFolders make = MakeFolders::None);
// The same for the folder of a project code ("无效的项目编码" when it is not one).
Result<BeneathPath> projectPlaceOf(std::string_view code, const std::filesystem::path& rel = {},
                                   MakeFolders make = MakeFolders::None);

// JSON texts: {"success", "dir", "error"}, {"success", "dir", "error", "exists"}, {"success", "error"}.
std::string CreateProjectDir(const std::string& code);
std::string GetProjectDir(const std::string& code);
std::string DeleteProjectDir(const std::string& code);
// What holds files of a project folder open (the role library's connection): told before the
// folder is removed, so nothing of a deleted project stays open. Set once, at registration.
void setProjectFolderClosing(std::function<void(const BeneathPath& project)> closing);

}  // namespace q
