// What the writing files share: the check of the project folder the page hands over, and reads
// that tell a missing file from a failed one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace q {

// The failure text for a project folder the page handed over, or none when it may be used:
// "缺少项目目录" when empty, "非法的项目目录路径" when it does not resolve inside projects/.
std::optional<std::string> projectDirError(const std::string& projectDir);

// The file's bytes; none when it does not exist; an error for any other failure.
Result<std::optional<std::string>> readIfExists(const std::filesystem::path& path);

}  // namespace q
