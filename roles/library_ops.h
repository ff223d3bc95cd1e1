// The role library as the page reads and edits it: progress of the role steps, roles and garbage
// clusters with their pictures, moving faces out of garbage, one face picture, the whole role list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/beneath.h"

namespace q {

std::string CheckRoleFramesStatus(const std::string& projectDir);
std::string GetRoles(const std::string& projectDir);
std::string GetGarbageClusters(const std::string& projectDir);
std::string MoveGarbageFacesToRole(const std::string& projectDir, std::int64_t roleId, const std::string& namesJson);
std::string GetRoleFaceImage(const std::string& folder, const std::string& fileName);
std::string SaveRoles(const std::string& projectDir, const std::string& rolesJson);

// "data:image/jpeg;base64,..." of the bytes, whatever they hold.
std::string jpegDataURL(std::string_view bytes);
// The data URL of `name` in the opened folder `dir` when it is a bare name of a regular file
// there (no link); else "".
std::string readFaceDataURL(const BeneathPath& dir, const std::string& name);

}  // namespace q
