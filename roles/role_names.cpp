/*
 * Reads a project's stored roles into a text block of code and name pairs, and tells placeholder
 * names from real ones. A role enters the block when it passes the name tests here.
 */
#include "roles/role_names.h"

#include <vector>

#include "core/json.h"
#include "core/numbers.h"
#include "core/regex.h"
#include "roles/roles_db.h"
#include "shell/projects.h"
#include "shell/text.h"

namespace q {

// Both patterns are anchored, so "角色12" matches while "角色" and "角色12号" do not.
bool isPlaceholderRoleName(const std::string& name) {
  // [0-9], not \d: with Unicode properties on, \d would take full-width digits too.
  static const Regex role("^角色[0-9]+$");
  static const Regex unknown("^未知人物[0-9]+$");
  for (const Regex* re : {&role, &unknown}) {
    auto m = re->search(name);
    if (m.ok() && *m) return true;
  }
  return false;
}

std::string buildRoleNamesText(const std::string& projectDir) {
  // A blank path ends here, before the database is opened.
  if (trimAscii(projectDir).empty() || !projectPlace(projectDir).ok()) return "";
  auto db = openRolesDB(projectDir);
  if (!db.ok()) return "";
  std::vector<RoleCluster> roles;
  if (!dbLoadRoles(**db, roles).ok()) return "";
  std::string out;
  for (const auto& r : roles) {
    const std::string code = trimSpace(r.RoleCode), name = trimSpace(r.Name);
    if (code.empty() || name.empty() || isPlaceholderRoleName(name) || isEnglishName(name)) continue;
    if (!out.empty()) out += "\n";
    out += "- " + code + " = " + name;
  }
  return out;
}

}  // namespace q
