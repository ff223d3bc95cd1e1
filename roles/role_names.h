// Role names between the roles and the scene analysis: the named roles' codes for the analysis
// request, and the tests for placeholder and English names.
#pragma once

#include <string>
#include <string_view>

#include "roles/answer_text.h"

namespace q {

// "- <code> = <name>" per role with a code and a proper (not placeholder, not English) name, in
// ascending id, joined by "\n"; empty on any failure.
std::string buildRoleNamesText(const std::string& projectDir);

// "角色" or "未知人物" followed by ASCII digits only.
bool isPlaceholderRoleName(const std::string& name);

}  // namespace q
