/*
 * Tests the calls that read and change a project's role library: folder status, the role list,
 * garbage clusters, moving faces between them, and face pictures. Tests seed roles.db and the
 * faces folder, make a call that answers in JSON, then read the library back to check what was
 * really stored. Later tests damage the database file to see it set aside and replaced, block it
 * with a folder to see it left alone, and let two processes move faces at once. Connections to
 * roles.db can outlive a call, so tests that swap or share the file close them first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "core/base64.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "library_test_support.h"
#include "roles/library_ops.h"
#include "tests/roles/role_files.h"
#include "tests/support/in_processes.h"

using namespace q;
using namespace q::testing;
using q::testing_support::inProcesses;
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
  // Starts without a faces folder: a missing folder counts as 0 files and is no error.
  fs::remove_all(faces);
  EXPECT_EQ(parse(CheckRoleFramesStatus(dir())),
            json({{"framesDone", false}, {"facesDone", false}, {"rolesDone", false}, {"frameCount", 0}, {"faceCount", 0}}));
  // A folder named like a picture must not be counted. Of the files below a.jpg and B.JPG count,
  // since case is ignored, while .jpeg and .png do not, which gives 2.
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
  // Reading the roles of a fresh project already creates the database.
  EXPECT_TRUE(fs::exists(project / "roles.db"));

  ASSERT_TRUE(writeFile(faces / "a.jpg", "JPEGBYTES", 0644).ok());
  // A stored representative that climbs out of the faces folder is not read.
  ASSERT_TRUE(writeFile(project / "x.jpg", "SECRET", 0644).ok());
  RoleCluster climbing = makeRole(3, "角色3", {"x.jpg"});
  // Set after makeRole, as the face list itself stays ordinary and just the representative points
  // outside.
  climbing.Representative = "../x.jpg";
  saveRoles({makeRole(1, "张三", {"a.jpg"}, "AB12"), makeRole(2, "角色2", {"missing.jpg"}), climbing});
  const json r = roles();
  ASSERT_EQ(r.size(), 3u);
  // The bytes are passed on without decoding, so text that is no JPEG still comes back under the
  // JPEG type.
  EXPECT_EQ(r[0]["representativeImage"], "data:image/jpeg;base64," + base64Encode("JPEGBYTES"));
  EXPECT_EQ(r[0]["roleCode"], "AB12");
  // An unreadable picture leaves the key out; the role itself is still listed.
  EXPECT_FALSE(r[1].contains("representativeImage"));
  EXPECT_FALSE(r[2].contains("representativeImage"));
  EXPECT_EQ(r[2]["representative"], "../x.jpg");

  EXPECT_EQ(parse(GetRoles(appDir.string())), json({{"success", false}, {"message", "非法的项目目录路径"}}));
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
  // A cluster that loses all its faces stays, with count 0, null faces and its old representative.
  // One that keeps some takes a remaining face if its representative left: without h1.jpg it shows
  // h2.jpg. Names are trimmed, and moved faces are appended to the role in the order given.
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
    // With an empty representative the move has to choose one, and the second case expects the
    // moved h1.jpg; a role that has one keeps it.
    target.Representative = c.roleRep;
    saveRoles({target});
    saveGarbage({makeRole(0, "", {"g1.jpg", "g2.jpg"}), makeRole(0, "", {"h1.jpg", "h2.jpg"})});
    const json moved = move(5, c.names);
    ASSERT_EQ(moved["success"], true) << moved;
    EXPECT_EQ(moved["roleId"], 5);
    // This is the role's total after the move, not the number moved: r.jpg plus two faces gives 3.
    EXPECT_EQ(moved["newFaceCount"], c.wantRoleFaces.size());
    EXPECT_FALSE(moved.contains("message"));
    const json g = garbage();
    ASSERT_EQ(g.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(g[i]["faceCount"], c.wantGarbage[i][0]) << i;
      EXPECT_EQ(g[i]["faces"], c.wantGarbage[i][1]) << i;
      EXPECT_EQ(g[i]["representative"], c.wantGarbage[i][2]) << i;
    }
    // Reads the stored row as well, since the answer of the move alone would not show that the
    // role was saved.
    const auto rs = loadRoles();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(json(*rs[0].Faces), c.wantRoleFaces);
    EXPECT_EQ(rs[0].Representative, c.wantRoleRep);
    EXPECT_EQ(rs[0].FaceCount, static_cast<std::int64_t>(c.wantRoleFaces.size()));
  }
}

TEST_F(RoleLibrary, AFileInSeveralClustersLeavesEveryOne) {
  saveRoles({makeRole(5, "张三", {"r.jpg"})});
  // s.jpg is first in one cluster, last in another and alone in the third, so removal is tried at
  // each position and down to an empty cluster.
  saveGarbage({makeRole(0, "", {"g1.jpg", "s.jpg"}), makeRole(0, "", {"s.jpg", "h1.jpg"}), makeRole(0, "", {"s.jpg"})});
  const json moved = move(5, {"s.jpg"});
  ASSERT_EQ(moved["success"], true) << moved;
  // Counts distinct names, not removals: s.jpg leaves three clusters but moves once, so the role
  // grows from 1 face to 2.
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
  // Compared again after the failures below; a move that took faces out before failing on the role
  // would show as a difference.
  const json before = garbage();
  // Names that are blank after trimming are dropped, so this list counts as empty instead of as
  // files not found.
  EXPECT_EQ(move(5, {"  ", ""}), json({{"success", false}, {"message", "未选择任何文件"}}));
  EXPECT_EQ(move(5, {"nope.jpg"})["message"], "选中的文件在垃圾簇中未找到（可能已被移走）");
  // An unknown role: the garbage cluster keeps its faces.
  EXPECT_EQ(move(99, {"g1.jpg"})["message"], "读取目标角色 99 失败: sql: no rows in result set");
  EXPECT_EQ(garbage(), before);
  // The parser's own text follows the prefix, so just the prefix is compared.
  EXPECT_EQ(parse(MoveGarbageFacesToRole(dir(), 5, "{"))["message"].get<std::string>().rfind("文件名列表 JSON 解析失败: ", 0), 0u);
  EXPECT_EQ(parse(MoveGarbageFacesToRole(appDir.string(), 5, "[\"g1.jpg\"]"))["message"], "非法的项目目录路径");
  EXPECT_EQ(garbage(), before);
}

TEST_F(RoleLibrary, SaveRolesReplacesTheList) {
  saveRoles({makeRole(1, "角色1", {"a.jpg"}), makeRole(2, "角色2", {"b.jpg"})});
  // The list has the form GetRoles gives out, with representativeImage included, and the extra key
  // must not make the save fail. faceCount 9 disagrees with the single face on purpose.
  const json list = {{{"id", 7}, {"name", "李四"}, {"faceCount", 9}, {"faces", {"c.jpg"}}, {"representative", "c.jpg"},
                      {"roleCode", "CD34"}, {"representativeImage", "data:..."}}};
  EXPECT_EQ(parse(SaveRoles(dir(), list.dump())), json({{"success", true}}));
  const auto rs = loadRoles();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].ID, 7);
  EXPECT_EQ(rs[0].FaceCount, 9);  // kept as sent
  EXPECT_EQ(rs[0].RoleCode, "CD34");
  // An empty list is a valid save that clears the library, unlike the wrongly typed id below,
  // which is an error.
  EXPECT_EQ(parse(SaveRoles(dir(), "[]")), json({{"success", true}}));
  EXPECT_TRUE(loadRoles().empty());
  EXPECT_EQ(parse(SaveRoles(dir(), "[{\"id\": \"x\"}]")), json({{"success", false}, {"message", "JSON 格式错误"}}));
  EXPECT_EQ(parse(SaveRoles(appDir.string(), "[]"))["message"], "非法的项目目录路径");
}

TEST_F(RoleLibrary, FaceImageReadsOnlyRegularFilesOfAProject) {
  ASSERT_TRUE(writeFile(faces / "p.png", "\x89PNG....", 0644).ok());
  // The type is fixed: a .png file is also announced as image/jpeg, with its bytes unchanged.
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "p.png"), "data:image/jpeg;base64," + base64Encode("\x89PNG...."));
  ASSERT_TRUE(writeFile(appDir / "outside.jpg", "X", 0644).ok());
  // The target exists and is readable, so the empty answer for link.jpg comes from refusing the
  // link. Each refusal here is an empty string, with no message to check.
  fs::create_symlink(appDir / "outside.jpg", faces / "link.jpg");
  fs::create_directories(faces / "sub.jpg");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "link.jpg"), "");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "sub.jpg"), "");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "../../../outside.jpg"), "");
  EXPECT_EQ(GetRoleFaceImage(faces.string(), "missing.jpg"), "");
  // The file is there, but the folder asked for is not inside a project.
  EXPECT_EQ(GetRoleFaceImage(appDir.string(), "outside.jpg"), "");
}

namespace {

// Overwrites the first page of the roles table in place. The file keeps its inode, so the check
// that this process made of it at its first open does not run again: only a statement meets it.
void tearRolesTable(const fs::path& file, RolesDB& db) {
  std::int64_t root = 0, pageSize = 0;
  ASSERT_TRUE(db.withConn([&](SqliteDb& c) -> Status {
                  // The root page is where SQLite starts reading the table, so any statement on
                  // roles has to pass through it. It is looked up because its number depends on
                  // how the schema was created.
                  auto st = c.prepare("SELECT (SELECT rootpage FROM sqlite_master WHERE name = 'roles'), "
                                      "(SELECT page_size FROM pragma_page_size)");
                  if (!st.ok()) return st.error();
                  if (auto row = st->step(); !row.ok() || !*row) return Error("no row");
                  root = st->int64(0);
                  pageSize = st->int64(1);
                  return Status::OK();
                }).ok());
  // Page 1 holds the file header and the schema; overwriting it would make the file fail as soon
  // as it is opened, which is not the case wanted here.
  ASSERT_GT(root, 1);
  // Opening for both reading and writing does not truncate, so the other pages stay as they were.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1: with 4096-byte pages, root page 3 starts at byte 8192.
  f.seekp((root - 1) * pageSize);
  f.write(std::string(static_cast<std::size_t>(pageSize), '\xff').data(), pageSize);
  ASSERT_TRUE(f.good());
}

// Gives "ok" for a sound database, otherwise the first problem SQLite lists, or an empty string if
// the check could not run. Callers therefore compare with "ok" rather than test for emptiness.
std::string integrityOf(const std::string& projectDir) {
  std::string answer;
  auto db = openRolesDB(projectDir);
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return "";
  EXPECT_TRUE((*db)->withConn([&](SqliteDb& c) -> Status {
                  auto st = c.prepare("PRAGMA integrity_check");
                  if (!st.ok()) return st.error();
                  if (auto row = st->step(); row.ok() && *row) answer = st->text(0);
                  return Status::OK();
                }).ok());
  return answer;
}

}  // namespace

TEST_F(RoleLibrary, ADamagedLibraryIsSetAsideAndTheCallAnswersFromANewOne) {
  const fs::path file = project / "roles.db";
  const json newRole = {{{"id", 7}, {"name", "新"}, {"faceCount", 0}, {"faces", nullptr}, {"representative", ""},
                         {"roleCode", ""}}};
  // The order matters: saving opens the file and gets it checked while it is whole, then the page
  // is torn, then the connections are closed so that the next call reads the page from disk and
  // not from a connection's cache.
  auto tornAfterItsCheck = [&] {
    saveRoles({makeRole(1, "角色1", {"a.jpg"}), makeRole(2, "角色2", {"b.jpg"})});
    tearRolesTable(file, **openRolesDB(dir()));
    closeRolesDBHandles(dir());
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::function<json()> call;
    json answer;
    std::vector<std::int64_t> rolesAfter;
  };
  // The damage is met at three moments: on opening, in a read and in a write. The reads answer
  // with an empty list, while the save has to be carried out on the new library, so role 7 is
  // there afterwards.
  const std::vector<Case> cases = {
      {"not a database", [&] { ASSERT_TRUE(writeFile(file, std::string(8192, 'x'), 0600).ok()); },
       [&] { return parse(GetRoles(dir())); }, {{"success", true}, {"roles", json::array()}}, {}},
      {"a page torn after the check, then read", tornAfterItsCheck, [&] { return parse(GetRoles(dir())); },
       {{"success", true}, {"roles", json::array()}}, {}},
      {"a page torn after the check, then written", tornAfterItsCheck,
       [&] { return parse(SaveRoles(dir(), newRole.dump())); }, {{"success", true}}, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Closing comes before deleting, because an open connection would go on using the removed
    // file. The name prefix also takes the side files SQLite keeps next to the database, which
    // must not meet a new one.
    closeRolesDBHandles(dir());
    for (const auto& name : filesIn(project))
      if (name.rfind("roles.db", 0) == 0) fs::remove(project / name);
    c.damage();
    // Created after the damage is done, so what it holds comes from the call under test and what
    // follows.
    SetAsideLog log;
    json got = c.call();
    // The page hears where the old file went; the new library works and is whole.
    const auto told = log.told();
    ASSERT_EQ(told.size(), 1u);
    // A read that found the damage says so itself, and where the old file went.
    if (got.contains("roles")) {
      EXPECT_EQ(got.value("keptAs", ""), told[0].second.string());
      EXPECT_EQ(got.value("message", ""), setAsideMessage(file, told[0].second));
      got.erase("keptAs");
      got.erase("message");
    }
    EXPECT_EQ(got, c.answer);
    // The first path is the library's usual place, the second where the damaged file is kept, in
    // the same project folder.
    EXPECT_EQ(told[0].first, file);
    EXPECT_EQ(told[0].second.parent_path(), project);
    EXPECT_TRUE(fs::exists(told[0].second));
    std::vector<std::int64_t> ids;
    for (const auto& r : loadRoles()) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.rolesAfter);
    EXPECT_EQ(parse(SaveRoles(dir(), newRole.dump())), json({{"success", true}}));
    EXPECT_EQ(roles().size(), 1u);
    EXPECT_EQ(integrityOf(dir()), "ok");
    // Still one entry after another save and several reads: the new library is not taken for
    // damaged in its turn.
    EXPECT_EQ(log.told().size(), 1u);
  }
}

TEST_F(RoleLibrary, AnUnreadableLibraryIsNeitherEmptyNorReplaced) {
  // A folder in the database's place makes opening fail without any damaged data being found. That
  // must give an error: an empty list would look like a project without roles, and a replacement
  // would move the folder away.
  fs::create_directories(project / "roles.db" / "inside");
  SetAsideLog log;
  for (const json& answer : {parse(GetRoles(dir())), parse(GetGarbageClusters(dir())),
                             parse(SaveRoles(dir(), "[]"))}) {
    EXPECT_EQ(answer["success"], false) << answer;
    EXPECT_EQ(answer["message"].get<std::string>().rfind("打开 roles.db 失败: ", 0), 0u) << answer;
  }
  // The inner folder still standing at its old path shows that nothing was renamed or deleted.
  EXPECT_TRUE(fs::is_directory(project / "roles.db" / "inside"));
  EXPECT_TRUE(log.told().empty());
}

TEST_F(RoleLibrary, MovesOfTwoProcessesAtOnceLoseNothing) {
  // Each process moves its own faces one by one, from two threads that reach the file through two
  // spellings of the folder (two connections): every move reads and rewrites both rows.
  constexpr int kThreads = 2, kEach = 20;
  // Process, thread and index are all in the name, so no two workers ask for the same face and
  // each of the 2 * 2 * 20 = 80 moves has to succeed.
  auto faceName = [](int proc, int thread, int i) {
    return "g" + std::to_string(proc) + "_" + std::to_string(thread) + "_" + std::to_string(i) + ".jpg";
  };
  std::set<std::string> all;
  for (int p = 0; p < 2; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i) all.insert(faceName(p, t, i));
  saveRoles({makeRole(1, "张三", {})});
  saveGarbage({makeRole(0, "", std::vector<std::string>(all.begin(), all.end()))});
  // The children open connections of their own.
  closeRolesDBHandles(dir());
  const std::string spellings[kThreads] = {dir(), dir() + "/"};
  ASSERT_TRUE(inProcesses(2, [&](int proc) {
    // Failures are counted and returned because a test assertion made in a child process would not
    // reach the parent's result. The counter is atomic as both threads raise it.
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // One face per call gives the most chances for two moves to overlap; a move working from
          // an old copy of a row would write back a list without another's face.
          auto r = parseJson(MoveGarbageFacesToRole(spellings[t], 1, json::array({faceName(proc, t, i)}).dump()));
          if (!r || (*r)["success"] != true) ++failed;
        }
      });
    for (auto& th : threads) th.join();
    return failed == 0;
  }));
  const auto rs = loadRoles();
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_TRUE(rs[0].Faces);
  EXPECT_EQ(std::set<std::string>(rs[0].Faces->begin(), rs[0].Faces->end()), all);
  // The set comparison above hides duplicates; equal sizes rule out a face that was added twice.
  EXPECT_EQ(rs[0].Faces->size(), all.size());
  EXPECT_EQ(rs[0].FaceCount, static_cast<std::int64_t>(all.size()));
  // The other side of the move: no face may stay behind in the garbage cluster either.
  EXPECT_EQ(garbage()[0]["faceCount"], 0);
  EXPECT_EQ(integrityOf(dir()), "ok");
}
