/*
 * Checks which roles reach the code-to-name text and how two predicates sort sample names. The
 * text cases save a library through the fixture and read it back; the predicate cases need none.
 */
#include <gtest/gtest.h>

#include "library_test_support.h"
#include "roles/role_names.h"

using namespace q;
using namespace q::testing;

namespace {
class RoleNames : public ProjectTest {};
}  // namespace

TEST_F(RoleNames, OnlyCodedRolesWithProperNames) {
  EXPECT_EQ(buildRoleNamesText(dir()), "");
  // Only role 2 qualifies: 1 and 4 carry placeholder names, 3 an English one, and 5 has no code.
  saveRoles({makeRole(1, "角色1", {}, "AB12"), makeRole(2, "张三", {}, "CD34"), makeRole(3, "Tom", {}, "EF56"),
             makeRole(4, "未知人物2", {}, "GH78"), makeRole(5, "李四", {})});
  EXPECT_EQ(buildRoleNamesText(dir()), "- CD34 = 张三");
  // Codes and names lose outer blanks, a blank name drops its role, and ID 1 leads although saved
  // last.
  saveRoles({makeRole(2, "  王五 ", {}, " JK23 "), makeRole(3, "   ", {}, "LM45"), makeRole(1, "Tom 汤姆", {}, "NP67")});
  EXPECT_EQ(buildRoleNamesText(dir()), "- NP67 = Tom 汤姆\n- JK23 = 王五");
  EXPECT_EQ(buildRoleNamesText(""), "");
  EXPECT_EQ(buildRoleNamesText(appDir.string()), "");
}

TEST(RoleNameTests, PlaceholderAndEnglish) {
  for (const char* n : {"角色1", "角色123", "未知人物2"}) EXPECT_TRUE(isPlaceholderRoleName(n)) << n;
  // Full-width digits are no placeholder number.
  for (const char* n : {"角色", "角色１", "角色1a", " 角色1", "未知人物", "主角色1", "张三"})
    EXPECT_FALSE(isPlaceholderRoleName(n)) << n;
  for (const char* n : {"Tom", "Hiroko Watanabe", "R2-D2", "トムTom"}) EXPECT_TRUE(isEnglishName(n)) << n;
  for (const char* n : {"", "123", "渡边博子", "Tom 汤姆", "汤姆Tom", "トム"}) EXPECT_FALSE(isEnglishName(n)) << n;
}
