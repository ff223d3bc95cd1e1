#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "core/files.h"
#include "library_test_support.h"
#include "roles/library_ops.h"

using namespace q;
using namespace q::testing;
namespace fs = std::filesystem;

namespace {

class RoleLibrary : public ProjectTest {
 protected:
  json garbage() { return parse(GetGarbageClusters(dir()))["clusters"]; }
  json roles() { return parse(GetRoles(dir()))["roles"]; }
  json move(std::int64_t id, const json& names) { return parse(MoveGarbageFacesToRole(dir(), id, names.dump())); }
};

}  // namespace

TEST_F(RoleLibrary, FrameStatusCountsJpgFilesOnly) {
  fs::remove_all(faces);
  EXPECT_EQ(parse(CheckRoleFramesStatus(dir())),
            json({{"framesDone", false}, {"facesDone", false}, {"rolesDone", false}, {"frameCount", 0}, {"faceCount", 0}}));
  fs::create_directories(project / "role_frames" / "sub.jpg");
  for (const char* f : {"a.jpg", "B.JPG", "c.jpeg", "d.png"}) ASSERT_TRUE(writeFile(project / "role_frames" / f, "x", 0644).ok());
  fs::create_directories(faces);
  ASSERT_TRUE(writeFile(faces / "f.jpg", "x", 0644).ok());
  saveRoles({makeRole(1, "角色1", {"f.jpg"})});
  EXPECT_EQ(parse(CheckRoleFramesStatus(dir())),
            json({{"framesDone", true}, {"facesDone", true}, {"rolesDone", true}, {"frameCount", 2}, {"faceCount", 1}}));
  // A folder outside the projects folder is never looked at.
  EXPECT_EQ(parse(CheckRoleFramesStatus(appDir.string()))["framesDone"], false);
}

TEST_F(RoleLibrary, RolesCarryTheirPicturesWhenReadable) {
  EXPECT_EQ(parse(GetRoles(dir())), json({{"success", true}, {"roles", json::array()}}));
  EXPECT_TRUE(fs::exists(project / "roles.db"));

  ASSERT_TRUE(writeFile(faces / "a.jpg", "JPEGBYTES", 0644).ok());
  // A stored representative that climbs out of the faces folder is not read.
  ASSERT_TRUE(writeFile(project / "x.jpg", "SECRET", 0644).ok());
  RoleCluster climbing = makeRole(3, "角色3", {"x.jpg"});
  climbing.Representative = "../x.jpg";
  saveRoles({makeRole(1, "张三", {"a.jpg"}, "AB12"), makeRole(2, "角色2", {"missing.jpg"}), climbing});
  const json r = roles();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["representativeImage"], "data:image/jpeg;base64," + base64Encode("JPEGBYTES"));
  EXPECT_EQ(r[0]["roleCode"], "AB12");
  EXPECT_FALSE(r[1].contains("representativeImage"));
  EXPECT_FALSE(r[2].contains("representativeImage"));
  EXPECT_EQ(r[2]["representative"], "../x.jpg");

  EXPECT_EQ(parse(GetRoles(appDir.string())), json({{"success", true}, {"roles", json::array()}}));
}

TEST_F(RoleLibrary, MovesFacesOutOfGarbage) {
  struct Case {
    const char* what;
    json names;
    std::string roleRep;            // the target role's representative before
    json wantGarbage;               // [face_count, faces, representative] per cluster
    json wantRoleFaces;
    std::string wantRoleRep;
  };
  const std::vector<Case> cases = {
      {"all faces of a cluster", {"g1.jpg", "g2.jpg"}, "r.jpg",
       {{0, nullptr, "g1.jpg"}, {2, {"h1.jpg", "h2.jpg"}, "h1.jpg"}}, {"r.jpg", "g1.jpg", "g2.jpg"}, "r.jpg"},
      {"the representative of a cluster that keeps faces", {" h1.jpg "}, "",
       {{2, {"g1.jpg", "g2.jpg"}, "g1.jpg"}, {1, {"h2.jpg"}, "h2.jpg"}}, {"r.jpg", "h1.jpg"}, "h1.jpg"},
      {"a name met twice moves once", {"g2.jpg", "g2.jpg", "h2.jpg"}, "r.jpg",
       {{1, {"g1.jpg"}, "g1.jpg"}, {1, {"h1.jpg"}, "h1.jpg"}}, {"r.jpg", "g2.jpg", "h2.jpg"}, "r.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoleCluster target = makeRole(5, "张三", {"r.jpg"});
    target.Representative = c.roleRep;
    saveRoles({target});
    saveGarbage({makeRole(0, "", {"g1.jpg", "g2.jpg"}), makeRole(0, "", {"h1.jpg", "h2.jpg"})});
    const json moved = move(5, c.names);
    ASSERT_EQ(moved["success"], true) << moved;
    EXPECT_EQ(moved["roleId"], 5);
    EXPECT_EQ(moved["newFaceCount"], c.wantRoleFaces.size());
    EXPECT_FALSE(moved.contains("message"));
    const json g = garbage();
    ASSERT_EQ(g.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(g[i]["faceCount"], c.wantGarbage[i][0]) << i;
      EXPECT_EQ(g[i]["faces"], c.wantGarbage[i][1]) << i;
      EXPECT_EQ(g[i]["representative"], c.wantGarbage[i][2]) << i;
    }
    const auto rs = loadRoles();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(json(*rs[0].Faces), c.wantRoleFaces);
    EXPECT_EQ(rs[0].Representative, c.wantRoleRep);
    EXPECT_EQ(rs[0].FaceCount, static_cast<std::int64_t>(c.wantRoleFaces.size()));
  }
}

TEST_F(RoleLibrary, AFileInSeveralClustersLeavesEveryOne) {
  saveRoles({makeRole(5, "张三", {"r.jpg"})});
  saveGarbage({makeRole(0, "", {"g1.jpg", "s.jpg"}), makeRole(0, "", {"s.jpg", "h1.jpg"}), makeRole(0, "", {"s.jpg"})});
  const json moved = move(5, {"s.jpg"});
  ASSERT_EQ(moved["success"], true) << moved;
  EXPECT_EQ(moved["movedCount"], 1);
  EXPECT_EQ(moved["newFaceCount"], 2);
  const json g = garbage();
  ASSERT_EQ(g.size(), 3u);
  const json want = {{1, {"g1.jpg"}, "g1.jpg"}, {1, {"h1.jpg"}, "h1.jpg"}, {0, nullptr, "s.jpg"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g[i]["faceCount"], want[i][0]) << i;
    EXPECT_EQ(g[i]["faces"], want[i][1]) << i;
    EXPECT_EQ(g[i]["representative"], want[i][2]) << i;
  }
  const auto rs = loadRoles();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(json(*rs[0].Faces), json({"r.jpg", "s.jpg"}));
  // Nothing of it is left to move again.
  EXPECT_EQ(move(5, {"s.jpg"})["message"], "选中的文件在垃圾簇中未找到（可能已被移走）");
}

TEST_F(RoleLibrary, AFailedMoveChangesNothing) {
  saveRoles({makeRole(5, "张三", {"r.jpg"})});
  saveGarbage({makeRole(0, "", {"g1.jpg", "g2.jpg"})});
  const json before = garbage();
  EXPECT_EQ(move(5, {"  ", ""}), json({{"success", false}, {"message", "未选择任何文件"}}));
  EXPECT_EQ(move(5, {"nope.jpg"})["message"], "选中的文件在垃圾簇中未找到（可能已被移走）");
  // An unknown role: the garbage cluster keeps its faces.
  EXPECT_EQ(move(99, {"g1.jpg"})["message"], "读取目标角色 99 失败: sql: no rows in result set");
  EXPECT_EQ(garbage(), before);
  EXPECT_EQ(parse(MoveGarbageFacesToRole(dir(), 5, "{"))["message"].get<std::string>().rfind("文件名列表 JSON 解析失败: ", 0), 0u);
  EXPECT_EQ(parse(MoveGarbageFacesToRole(appDir.string(), 5, "[\"g1.jpg\"]"))["message"], "非法的项目目录路径");
  EXPECT_EQ(garbage(), before);
}

TEST_F(RoleLibrary, SaveRolesReplacesTheList) {
  saveRoles({makeRole(1, "角色1", {"a.jpg"}), makeRole(2, "角色2", {"b.jpg"})});
  const json list = {{{"id", 7}, {"name", "李四"}, {"faceCount", 9}, {"faces", {"c.jpg"}}, {"representative", "c.jpg"},
                      {"roleCode", "CD34"}, {"representativeImage", "data:..."}}};
  EXPECT_EQ(parse(SaveRoles(dir(), list.dump())), json({{"success", true}}));
  const auto rs = loadRoles();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].ID, 7);
  EXPECT_EQ(rs[0].FaceCount, 9);  // kept as sent
  EXPECT_EQ(rs[0].RoleCode, "CD34");
  EXPECT_EQ(parse(SaveRoles(dir(), "[]")), json({{"success", true}}));
  EXPECT_TRUE(loadRoles().empty());
  EXPECT_EQ(parse(SaveRoles(dir(), "[{\"id\": \"x\"}]")), json({{"success", false}, {"message", "JSON 格式错误"}}));
  EXPECT_EQ(parse(SaveRoles(appDir.string(), "[]"))["message"], "非法的项目目录路径");
}

TEST_F(RoleLibrary, FaceImageReadsOnlyRegularFilesOfAProject) {
  ASSERT_TRUE(writeFile(faces / "p.png", "\x89PNG....", 0644).ok());
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "p.png"), "data:image/jpeg;base64," + base64Encode("\x89PNG...."));
  ASSERT_TRUE(writeFile(appDir / "outside.jpg", "X", 0644).ok());
  fs::create_symlink(appDir / "outside.jpg", faces / "link.jpg");
  fs::create_directories(faces / "sub.jpg");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "link.jpg"), "");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "sub.jpg"), "");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "../../../outside.jpg"), "");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "missing.jpg"), "");
  EXPECT_EQ(GetRoleFaceImage(appDir.string(), "outside.jpg"), "");
}
