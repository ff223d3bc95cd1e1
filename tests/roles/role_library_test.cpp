// The role library as a whole: what one step saves lands together whatever moment a kill comes
// at, an older library is brought on or refused but never lost, and a session that creates, uses
// and deletes many projects gives back what each one held.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/registry.h"
#include "roles/cast_binding.h"
#include "roles/library_ops.h"
#include "roles/operations.h"
#include "roles/roles_db.h"
#include "roles_test_support.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/projects.h"
#include "tests/support/descriptors.h"

using namespace q;
using namespace q::testing;

namespace {

RoleCluster cluster(std::int64_t id, const std::string& name, const std::vector<std::string>& faces) {
  RoleCluster r;
  r.ID = id;
  r.Name = name;
  r.FaceCount = static_cast<std::int64_t>(faces.size());
  r.Faces = faces;
  r.Representative = faces.empty() ? "" : faces.front();
  return r;
}

// A library whose roles, garbage clusters and vectors all carry `mark`: which grouping it holds
// can be told from any of them.
struct Grouping {
  std::vector<RoleCluster> roles, garbage;
  std::vector<FaceEmbedding> vectors;
};
Grouping grouping(const std::string& mark, int roles) {
  Grouping g;
  for (int i = 1; i <= roles; ++i) {
    const std::string face = mark + "_" + std::to_string(i) + ".jpg";
    g.roles.push_back(cluster(i, mark + std::to_string(i), {face}));
    g.vectors.push_back({face, std::vector<float>(4, static_cast<float>(i))});
  }
  g.garbage.push_back(cluster(1, mark + "-garbage", {mark + "_g.jpg"}));
  g.vectors.push_back({mark + "_g.jpg", std::vector<float>(4, 0.5f)});
  return g;
}

// The mark each part of the stored library carries ("?" when a part holds a mix or nothing).
std::vector<std::string> marksOf(RolesDB& db) {
  std::vector<RoleCluster> roles, garbage;
  EXPECT_TRUE(dbLoadRoles(db, roles).ok());
  EXPECT_TRUE(dbLoadGarbageClusters(db, garbage).ok());
  auto vectors = dbLoadEmbeddings(db);
  EXPECT_TRUE(vectors.ok());
  auto one = [](const std::set<std::string>& s) { return s.size() == 1 ? *s.begin() : std::string("?"); };
  std::set<std::string> r, g, v;
  for (const auto& x : roles) r.insert(x.Name.substr(0, 3));
  for (const auto& x : garbage) g.insert(x.Name.substr(0, 3));
  if (vectors.ok())
    for (const auto& x : *vectors) v.insert(x.FileName.substr(0, 3));
  return {one(r), one(g), one(v)};
}

// Runs `work` in a child whose connection to the library dies at its `killAt`-th commit, before
// the commit is made, as a kill would. Answers whether the kill came.
bool killedAtCommit(const std::string& project, int killAt, const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = openRolesDB(project);
    if (!db.ok()) ::_exit(2);
    static int commits = 0;
    static int at = 0;
    at = killAt;
    (void)(*db)->withConn([](SqliteDb& c) {
      sqlite3_commit_hook(c.raw(), [](void*) -> int {
        if (++commits == at) ::_exit(9);
        return 0;
      }, nullptr);
      return Status::OK();
    });
    work();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 9;
}

class RoleLibraryStore : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    setAppDirOverride(dir);
    project = (dir / "projects" / "p1").string();
    std::filesystem::create_directories(project);
  }
  void TearDown() override {
    (void)closeRolesDBHandles(project);
    setAppDirOverride({});
    TempDirTest::TearDown();
  }
  RolesDBPtr open() {
    auto db = openRolesDB(project);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }
  std::string project;
};

}  // namespace

TEST_F(RoleLibraryStore, AKillAtAnyCommitOfAGroupingLeavesTheOldLibraryOrTheNew) {
  for (int killAt = 1; killAt <= 3; ++killAt) {
    SCOPED_TRACE(killAt);
    const Grouping old = grouping("old", 2), fresh = grouping("new", 3);
    ASSERT_TRUE(dbSaveGrouping(*open(), old.roles, old.garbage, old.vectors).ok());
    // The child opens its own connection: none is carried over a fork.
    ASSERT_EQ(closeRolesDBHandles(project), 1);
    const bool killed = killedAtCommit(project, killAt, [&] {
      auto db = openRolesDB(project);
      if (db.ok()) (void)dbSaveGrouping(**db, fresh.roles, fresh.garbage, fresh.vectors);
    });
    const std::vector<std::string> whole(3, killed ? "old" : "new");
    EXPECT_EQ(marksOf(*open()), whole);
    ASSERT_EQ(closeRolesDBHandles(project), 1);
  }
}

TEST_F(RoleLibraryStore, ARenameAndItsBindingLandTogether) {
  auto bindingOf = [&](const std::string& actor) -> std::string {
    std::ifstream in(project + "/cast_bindings.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto list = parseJson(text);
    if (!list || !list->is_array()) return "";
    for (const auto& e : *list)
      if (e.value("actorName", "") == actor) return e.value("roleName", "");
    return "";
  };
  auto nameOf = [&](std::int64_t id) {
    const auto roles = parseJson(GetRoles(project));  // also what finishes a binding a kill left
    for (const auto& r : (*roles)["roles"])
      if (r.value("id", std::int64_t{0}) == id) return r.value("name", std::string());
    return std::string("?");
  };
  const Grouping g = grouping("old", 2);
  ASSERT_TRUE(dbSaveGrouping(*open(), g.roles, g.garbage, g.vectors).ok());
  ASSERT_EQ(closeRolesDBHandles(project), 1);
  // Killed at the rename's commit: neither the name nor the binding.
  EXPECT_TRUE(killedAtCommit(project, 1, [&] { (void)ManualBindCastToRole(project, "Actor A", "甲", 1); }));
  EXPECT_EQ(nameOf(1), "old1");
  EXPECT_EQ(bindingOf("Actor A"), "");
  ASSERT_EQ(closeRolesDBHandles(project), 1);
  // Killed once the name was stored, at the next commit (the binding written by then or not):
  // the name is shown only with its binding.
  EXPECT_TRUE(killedAtCommit(project, 2, [&] { (void)ManualBindCastToRole(project, "Actor B", "乙", 2); }));
  EXPECT_EQ(nameOf(2), "乙");
  EXPECT_EQ(bindingOf("Actor B"), "乙");
  // The name stored with its note, the list never written (a kill right after the commit).
  ASSERT_TRUE(dbRenameWithNote(*open(), 1, "丙", "pending_cast_binding",
                               dumpJson(json{{"actorName", "Actor C"}, {"character", "丙"}, {"roleID", 1},
                                             {"roleName", "丙"}}))
                  .ok());
  EXPECT_EQ(nameOf(1), "丙");
  EXPECT_EQ(bindingOf("Actor C"), "丙");
  EXPECT_EQ(bindingOf("Actor B"), "乙");
  auto note = dbPendingNote(*open(), "pending_cast_binding");
  ASSERT_TRUE(note.ok());
  EXPECT_FALSE(note->has_value());
}

TEST_F(RoleLibraryStore, AnUpgradeThatFailsIsAnErrorAndTheLibraryStays) {
  // A library of an older release whose roles cannot take the new column (here a view stands
  // where the table would): the open says so, and the file is neither set aside nor emptied.
  const std::string file = project + "/roles.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE old_roles (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
                         "INSERT INTO old_roles VALUES (7, 'kept');"
                         "CREATE VIEW roles AS SELECT id, name FROM old_roles;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = openRolesDB(project);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().message().find("添加 role_code 列失败"), std::string::npos) << db.error().message();
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(project)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"roles.db"});
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT name FROM old_roles WHERE id = 7", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// A long session: projects created, their libraries used, and deleted, round after round. What a
// deleted project held is given back: no descriptor stays on its library, none on a removed file.
TEST_F(RoleLibraryStore, ManyProjectsCreatedUsedAndDeletedGiveBackWhatTheyHeld) {
  App app;
  OperationRegistry reg;
  registerRolesOperations(reg, app);  // what tells the library a project folder goes
  const Grouping g = grouping("old", 2);
  auto round = [&](int i) {
    const std::string code = "soak" + std::to_string(i);
    const auto made = parseJson(CreateProjectDir(code));
    ASSERT_TRUE(made && made->value("success", false)) << code;
    const std::string dirOf = made->value("dir", "");
    {
      auto db = openRolesDB(dirOf);
      ASSERT_TRUE(db.ok()) << db.error().message();
      ASSERT_TRUE(dbSaveGrouping(**db, g.roles, g.garbage, g.vectors).ok());
    }
    EXPECT_NE(GetRoles(dirOf).find("old1"), std::string::npos);
    const auto gone = parseJson(DeleteProjectDir(code));
    ASSERT_TRUE(gone && gone->value("success", false)) << code;
  };
  for (int i = 0; i < 3; ++i) round(i);  // what the first rounds make once (the cache's own)
  const int before = q::testing_support::openDescriptorCount();
  for (int i = 3; i < 3 + 2 * static_cast<int>(kOpenLibraries); ++i) round(i);
  EXPECT_LE(q::testing_support::openDescriptorCount(), before + 2);
  EXPECT_EQ(q::testing_support::deletedFilesOpen(), std::vector<std::string>{});
  // Projects kept, not deleted: no more of them stay open than the cache holds.
  std::vector<std::string> kept;
  for (int i = 0; i < 3 * static_cast<int>(kOpenLibraries); ++i) {
    const auto made = parseJson(CreateProjectDir("kept" + std::to_string(i)));
    ASSERT_TRUE(made && made->value("success", false));
    kept.push_back(made->value("dir", ""));
    EXPECT_NE(GetRoles(kept.back()).find("\"success\":true"), std::string::npos);
  }
  int libraries = 0;
  for (const auto& t : q::testing_support::openDescriptorTargets())
    if (t.size() > 9 && t.compare(t.size() - 9, 9, "/roles.db") == 0) ++libraries;
  EXPECT_LE(libraries, static_cast<int>(kOpenLibraries));
  for (std::size_t i = 0; i < kept.size(); ++i) (void)DeleteProjectDir("kept" + std::to_string(i));
  EXPECT_EQ(q::testing_support::deletedFilesOpen(), std::vector<std::string>{});
}
