/*
 * Checks the folders that belong to projects: making, finding and deleting them by code, and
 * turning a project folder and a path below it into a place to work with. The calls that take a
 * code answer in JSON text, while projectPlace and projectPlaceOf return either a place or an
 * error. The tests build real folders and links below the fixture's program folder, make the
 * calls, and look at the disk again, since a refused code must leave nothing behind. Links matter
 * throughout: deleting one keeps its target, and a path through one is refused.
 */
#include <sys/stat.h>

#include "core/files.h"
#include "core/json.h"
#include "shell/projects.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

// Adds nothing to ShellFixture. The projects folder is not there at the start, so a test that
// needs it makes it first.
class ProjectsTest : public q::testing::ShellFixture {};

TEST_F(ProjectsTest, CreateGetDelete) {
  const std::string dir = (appDir / "projects" / "p-1").string();
  // The answer is compared as text; the expected object is dumped too, which sorts its keys, so
  // their order here does not matter.
  EXPECT_EQ(GetProjectDir("p-1"), json({{"success", true}, {"dir", dir}, {"error", ""}, {"exists", false}}).dump());
  EXPECT_FALSE(fs::exists(appDir / "projects"));  // looking creates nothing

  EXPECT_EQ(CreateProjectDir("p-1"), json({{"success", true}, {"dir", dir}, {"error", ""}}).dump());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(CreateProjectDir("p-1"), json({{"success", true}, {"dir", dir}, {"error", ""}}).dump());  // again
  EXPECT_EQ(json::parse(GetProjectDir("p-1"))["exists"], true);

  ASSERT_TRUE(makeDirs(fs::path(dir) / "chunk", 0755).ok());
  ASSERT_TRUE(writeFile(placeOf(fs::path(dir) / "chunk" / "chunk_001.mp4"), "x", 0644).ok());
  // The folder holds a subfolder with a file by now, so the delete has to take the whole tree.
  EXPECT_EQ(DeleteProjectDir("p-1"), R"({"error":"","success":true})");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(DeleteProjectDir("p-1"), R"({"error":"","success":true})");  // missing: a success
  EXPECT_TRUE(fs::exists(appDir / "projects"));
}

TEST_F(ProjectsTest, EmptyAndInvalidCodesAreRefusedAndTouchNothing) {
  EXPECT_EQ(CreateProjectDir(""), R"({"dir":"","error":"项目ID不能为空","success":false})");
  EXPECT_EQ(GetProjectDir(""), R"({"dir":"","error":"项目编码不能为空","success":false})");
  EXPECT_EQ(DeleteProjectDir(""), R"({"error":"项目编码不能为空","success":false})");
  // A folder beside the projects folder that a climbing code would reach.
  ASSERT_TRUE(makeDirs(appDir / "projects", 0755).ok());
  ASSERT_TRUE(makeDirs(appDir / "victim", 0755).ok());
  // The last code is given with its length, because a plain literal would end at the zero byte and
  // leave the valid code "p".
  for (const std::string& bad : {std::string(".."), std::string("."), std::string("../victim"),
                                 std::string("a/b"), std::string("/abs"), std::string("a\\b"),
                                 std::string("..\\victim"), std::string("p\0x", 3)}) {
    EXPECT_EQ(CreateProjectDir(bad), R"({"dir":"","error":"无效的项目编码","success":false})") << bad;
    EXPECT_EQ(GetProjectDir(bad), R"({"dir":"","error":"无效的项目编码","success":false})") << bad;
    EXPECT_EQ(DeleteProjectDir(bad), R"({"error":"无效的项目编码","success":false})") << bad;
  }
  // Joined to the projects folder unchecked, "../victim" would have led the delete to this folder.
  EXPECT_TRUE(fs::exists(appDir / "victim"));
  EXPECT_TRUE(fs::is_empty(appDir / "projects"));
}

TEST_F(ProjectsTest, AFileOfThatNameCountsAsExistingAndCreateFails) {
  ASSERT_TRUE(makeDirs(appDir / "projects", 0755).ok());
  ASSERT_TRUE(writeFile(placeOf(appDir / "projects" / "f"), "x", 0644).ok());
  EXPECT_EQ(json::parse(GetProjectDir("f"))["exists"], true);
  json c = json::parse(CreateProjectDir("f"));
  EXPECT_EQ(c["success"], false);
  EXPECT_EQ(c["error"].get<std::string>().rfind("创建项目目录失败: ", 0), 0u) << c;
  // A file in place of the projects folder.
  fs::remove_all(appDir / "projects");
  // The projects folder is made before the project's own, and a failure at that earlier step has a
  // wording of its own.
  ASSERT_TRUE(writeFile(placeOf(appDir / "projects"), "x", 0644).ok());
  c = json::parse(CreateProjectDir("p"));
  EXPECT_EQ(c["error"].get<std::string>().rfind("创建projects目录失败: ", 0), 0u) << c;
}

TEST_F(ProjectsTest, DeletingALinkedProjectRemovesTheLinkNotItsTarget) {
  ASSERT_TRUE(makeDirs(appDir / "projects", 0755).ok());
  ASSERT_TRUE(makeDirs(appDir / "elsewhere", 0755).ok());
  ASSERT_TRUE(writeFile(placeOf(appDir / "elsewhere" / "keep.txt"), "x", 0644).ok());
  fs::create_directory_symlink(appDir / "elsewhere", appDir / "projects" / "linked");
  EXPECT_EQ(DeleteProjectDir("linked"), R"({"error":"","success":true})");
  // fs::exists on the path would follow the link; symlink_status asks about the entry in the
  // projects folder itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(appDir / "projects" / "linked")));
  EXPECT_TRUE(fs::exists(appDir / "elsewhere" / "keep.txt"));
}

TEST_F(ProjectsTest, PageFoldersMustResolveInsideTheProjectsFolder) {
  ASSERT_TRUE(makeDirs(appDir / "projects" / "p1", 0755).ok());
  ASSERT_TRUE(makeDirs(appDir / "other", 0755).ok());
  fs::create_directory_symlink(appDir / "other", appDir / "projects" / "sneaky");
  EXPECT_TRUE(isInsideProjectsDir(appDir / "projects" / "p1"));
  EXPECT_FALSE(isInsideProjectsDir(appDir / "projects"));
  EXPECT_FALSE(isInsideProjectsDir(appDir / "projects" / ".." / "other"));
  EXPECT_FALSE(isInsideProjectsDir(appDir / "projects" / "sneaky"));
  // It begins with the same letters as the projects folder, so comparing bare strings would take
  // it for a path inside.
  EXPECT_FALSE(isInsideProjectsDir(appDir / "projects-x"));
}

TEST_F(ProjectsTest, PathsBelowAProjectRefuseLinksAndClimbs) {
  const fs::path p1 = appDir / "projects" / "p1";
  ASSERT_TRUE(makeDirs(p1 / "chunk", 0755).ok());
  ASSERT_TRUE(makeDirs(appDir / "outside", 0755).ok());
  ASSERT_TRUE(makeDirs(appDir / "projects" / "p2", 0755).ok());
  fs::create_directory_symlink(appDir / "outside", p1 / "audio");
  fs::create_directory_symlink(appDir / "projects" / "p2", p1 / "role_faces");
  fs::create_symlink(appDir / "outside" / "x.json", p1 / "chunk" / "linked.json");
  struct Case {
    fs::path rel;
    bool ok;
  };
  // Parts that do not exist yet are accepted, so a place can be had before its file is written,
  // while a link is refused in the middle of the path and at its end. From p1, chunk/../../p2
  // climbs to projects/p2, another project, and is refused as well.
  const Case cases[] = {
      {"", true},
      {"roles.db", true},
      {"chunk/new/deeper.mp4", true},   // not made yet
      {"audio", false},                 // a link out of the program folder
      {"audio/new.mp3", false},
      {"role_faces/a.jpg", false},      // a link even to another project
      {"chunk/linked.json", false},     // the last part a link
      {"../p2/roles.db", false},
      {"chunk/../../p2", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = projectPlace(p1, c.rel);
    EXPECT_EQ(r.ok(), c.ok) << c.rel << (r.ok() ? "" : " " + r.error().message());
    if (c.ok && r.ok()) {
      // Joining an empty path to p1 would add a slash at the end, so that case is compared with p1
      // itself.
      EXPECT_EQ(r->shown(), c.rel.empty() ? p1 : (p1 / c.rel).lexically_normal());
    }
  }
  // The first argument has to be a folder below projects: one beside it is refused, and so is
  // projects itself.
  EXPECT_FALSE(projectPlace(appDir / "outside", "a").ok());
  EXPECT_FALSE(projectPlace(appDir / "projects", "p1").ok());
  EXPECT_TRUE(projectPlaceOf("p1", "chunk").ok());
  EXPECT_FALSE(projectPlaceOf("..", "x").ok());
  EXPECT_FALSE(projectPlaceOf("p1", "audio/x").ok());
}

// The folder handed over is taken in one plain spelling: what the kernel would read through a
// link and a climb is never what the check looked at.
TEST_F(ProjectsTest, AProjectFolderIsTakenOnlyInAPlainSpelling) {
  const fs::path projects = appDir / "projects";
  ASSERT_TRUE(makeDirs(projects / "p1" / "audio", 0755).ok());
  ASSERT_TRUE(makeDirs(projects / "def" / "x", 0755).ok());
  ASSERT_TRUE(makeDirs(projects / "abc", 0755).ok());
  ASSERT_TRUE(makeDirs(appDir / "outside", 0755).ok());
  // The target is relative to abc, so the link leads to projects/def/x. For abc/link/.. the kernel
  // arrives at projects/def, while dropping the parts as text gives projects/abc: one spelling,
  // two folders.
  fs::create_directory_symlink("../def/x", projects / "abc" / "link");
  fs::create_directory_symlink(appDir / "outside", projects / "abc" / "audio");
  fs::create_directory_symlink(appDir, appDir.parent_path() / (appDir.filename().string() + "-moved"));
  const fs::path moved = appDir.parent_path() / (appDir.filename().string() + "-moved");
  // The two errors keep two cases apart: a spelling that is not plain, and a plain one that ends
  // in a link.
  struct Case {
    std::string dir;
    const char* error;  // "" when taken
  } cases[] = {
      {(projects / "p1").string(), ""},
      {(projects / "p1").string() + "/", ""},
      {(fs::canonical(projects) / "p1").string(), ""},
      {(projects / "abc" / "link" / "..").string(), "非法的项目目录路径"},
      {(projects / "p1" / "." / "audio").string(), "非法的项目目录路径"},
      {(projects / "p1" / ".." / "p1").string(), "非法的项目目录路径"},
      {"projects/p1", "非法的项目目录路径"},
      {(moved / "projects" / "p1").string(), "非法的项目目录路径"},  // another spelling through a link
      {(projects / "abc" / "link").string(), "项目目录中的链接不可使用"},
      {"", "非法的项目目录路径"},
  };
  for (const auto& c : cases) {
    auto r = projectPlace(c.dir, "audio");
    if (*c.error == 0) {
      ASSERT_TRUE(r.ok()) << c.dir << ": " << r.error().message();
      EXPECT_EQ(r->shown(), projects / "p1" / "audio") << c.dir;
      EXPECT_TRUE(r->isFolder()) << c.dir;
    } else {
      ASSERT_FALSE(r.ok()) << c.dir;
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.dir << ": " << r.error().message();
    }
  }
  // Removes the link only, not the program folder it leads to; it lies beside that folder, not in
  // it.
  fs::remove(moved);
}

// A code or a project path with white space at the end of a part (a line's end or a tab pasted
// with it) or with a control character would make a second folder that looks like the first:
// refused, and nothing is made. White space inside a name stays a name.
TEST_F(ProjectsTest, PartsEndingInWhiteSpaceOrHoldingControlCharactersAreRefused) {
  const fs::path projects = appDir / "projects";
  ASSERT_TRUE(makeDirs(projects / "p1", 0755).ok());
  const std::string bad[] = {"p1\n", "p1\t", "p1 ", "p1\r\n", "p1\u3000", "p1\u00a0", "p\x01" "1", "p1\x7f",
                             "p\u00851", "p1\x1b[0m"};
  for (const std::string& code : bad) {
    EXPECT_EQ(CreateProjectDir(code), R"({"dir":"","error":"无效的项目编码","success":false})") << code;
    EXPECT_EQ(GetProjectDir(code), R"({"dir":"","error":"无效的项目编码","success":false})") << code;
    EXPECT_FALSE(isValidProjectCode(code)) << code;
    // Asks for missing folders to be made, so a code let through by mistake would leave a folder
    // for the listing at the end to find.
    auto byCode = projectPlaceOf(code, "audio", MakeFolders::All);
    ASSERT_FALSE(byCode.ok()) << code;
    EXPECT_EQ(byCode.error().message(), "无效的项目编码") << code;
    // The bad part is tried as the project folder itself and one level deeper, below a project
    // that is valid.
    for (const fs::path& dir : {projects / code, projects / "p1" / code}) {
      auto r = projectPlace(dir, "audio", MakeFolders::All);
      ASSERT_FALSE(r.ok()) << dir;
      EXPECT_EQ(r.error().message(), "非法的项目目录路径") << dir;
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(projects)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{(projects / "p1").string()});
  for (const char* good : {"p 1", "项目 一", "p-1_2"}) {
    EXPECT_EQ(json::parse(CreateProjectDir(good))["success"], true) << good;
    EXPECT_TRUE(projectPlace(projects / good, "audio", MakeFolders::All).ok()) << good;
  }
}
