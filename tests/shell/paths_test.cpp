/*
 * Checks where the settings folder lies, how a user ID becomes a data folder, and how the first
 * account receives a copy of the files that used to be shared. The fixture lays out the shared
 * files and compares an account's folder with them, counting database rows through SQLite. The
 * outcome depends on what is already on disk: once an account folder exists, a new account starts
 * empty, so each scenario needs a fresh settings folder. The last cases let two first calls race,
 * in threads and then in processes.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <thread>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "shell/paths.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

namespace {

// A database with `rows` rows in table t.
void makeDb(const fs::path& p, int rows, bool wal = false) {
  auto db = SqliteDb::open(p);
  ASSERT_TRUE(db.ok()) << db.error().message();
  if (wal) {
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL").ok());
  }
  ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").ok());
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db->exec("INSERT INTO t (name) VALUES ('row')").ok());
}

// Gives -1 for a failure at any step, so a missing or damaged copy cannot pass for an empty table,
// which gives 0.
int countRows(const fs::path& p) {
  SqliteOpenOptions o;
  // A default open creates a missing database, as makeDb relies on; read-only keeps a mere look
  // from putting one where no copy was made.
  o.readOnly = true;
  auto db = SqliteDb::open(p, o);
  if (!db.ok()) return -1;
  auto st = db->prepare("SELECT count(*) FROM t");
  if (!st.ok()) return -1;
  auto row = st->step();
  return row.ok() && *row ? static_cast<int>(st->int64(0)) : -1;
}

}  // namespace

class PathsTest : public q::testing::ShellFixture {
 protected:
  // The databases get different row counts, 50 and 7, so a copy under the wrong name would show.
  // It needs a folder without these databases, since CREATE TABLE fails on a table that exists.
  void writeShared() {
    ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
    ASSERT_TRUE(writeFile(placeOf(cfgDir / "platform_accounts.json"), R"([{"id":1}])", 0600).ok());
    ASSERT_TRUE(writeFile(placeOf(cfgDir / "inspiration_conversations.json"), R"({"c":[]})", 0644).ok());
    makeDb(cfgDir / "image_materials.db", 50);
    makeDb(cfgDir / "video_materials.db", 7);
  }
  void expectCompleteCopy(const fs::path& dir) {
    EXPECT_EQ(q::testing::modeOf(dir), 0700u);
    EXPECT_EQ(*readFile(placeOf(dir / "platform_accounts.json"), kStoreMaxBytes), R"([{"id":1}])");
    EXPECT_EQ(*readFile(placeOf(dir / "inspiration_conversations.json"), kStoreMaxBytes), R"({"c":[]})");
    EXPECT_EQ(countRows(dir / "image_materials.db"), 50);
    EXPECT_EQ(countRows(dir / "video_materials.db"), 7);
    EXPECT_EQ(q::testing::modeOf(dir / "image_materials.db"), 0600u);
  }
  // Entries of users/ other than lock files.
  std::vector<std::string> userEntries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cfgDir / "users", ec)) {
      const std::string n = e.path().filename().string();
      // The lock file is expected here; any other stray entry, such as a staging folder, has to
      // show up in the list.
      if (n != ".migrate.lock") out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ConfigDir, FollowsXdgConfigHomeThenHome) {
  // An override wins over the environment, as the check near the end shows, so it is cleared
  // first.
  setConfigDirOverride({});
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied into strings, because the setenv calls below may make the pointers from getenv invalid.
  const std::string keepXdg = oldXdg ? oldXdg : "", keepHome = oldHome ? oldHome : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test-cfg", 1);
  EXPECT_EQ(configDir(), "/tmp/xdg-test-cfg/Quimbrel");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // must be absolute to count
  ::setenv("HOME", "/tmp/home-test", 1);
  EXPECT_EQ(configDir(), "/tmp/home-test/.config/Quimbrel");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configDir(), "/tmp/home-test/.config/Quimbrel");
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", keepXdg.c_str(), 1);
  ::setenv("HOME", keepHome.c_str(), 1);
  setConfigDirOverride("/tmp/override/Quimbrel");
  EXPECT_EQ(configDir(), "/tmp/override/Quimbrel");
  setConfigDirOverride({});
}

TEST_F(PathsTest, UserDataDirIdsAndRefusals) {
  EXPECT_EQ(q::appDir(), appDirStatic());
  EXPECT_EQ(*userDataDir(""), cfgDir.string());
  EXPECT_EQ(*userDataDir(" \t\n"), cfgDir.string());        // blanks only: the shared folder
  EXPECT_EQ(*userDataDir("u_1-A"), (cfgDir / "users" / "u_1-A").string());
  EXPECT_EQ(*userDataDir("  u1\u3000"), *userDataDir("u1"));  // trimmed, Unicode blanks included
  // Blanks are dropped only at the ends, so "x y" is refused. The length given with the last ID
  // keeps its zero byte; without it the string would be just "a".
  for (const std::string& bad : std::vector<std::string>{"a/b", "a\\b", ".", "..", "x y", "é", "a.b", "../x", std::string("a\0b", 3)}) {
    auto r = userDataDir(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "无效的用户ID");
    Status s = migrateLegacyUserDataIfNeeded(bad);
    EXPECT_FALSE(s.ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(cfgDir));  // userDataDir creates nothing; refusals create nothing
  // A blank ID means the shared folder itself, so there is nothing to move and the call succeeds
  // without making anything.
  EXPECT_TRUE(migrateLegacyUserDataIfNeeded("   ").ok());
  EXPECT_FALSE(fs::exists(cfgDir));
}

TEST_F(PathsTest, FirstAccountGetsTheSharedFilesAndLaterOnesDoNot) {
  writeShared();
  ASSERT_TRUE(migrateLegacyUserDataIfNeeded(" alice ").ok());
  expectCompleteCopy(cfgDir / "users" / "alice");
  EXPECT_EQ(q::testing::modeOf(cfgDir / "users"), 0700u);
  EXPECT_EQ(q::testing::modeOf(cfgDir / "users" / "alice" / "platform_accounts.json"), 0600u);
  EXPECT_TRUE(fs::exists(cfgDir / kLegacyMigratedMarker));
  // The originals stay.
  EXPECT_EQ(countRows(cfgDir / "image_materials.db"), 50);

  // A later account starts empty: the shared files were one account's data.
  ASSERT_TRUE(migrateLegacyUserDataIfNeeded("bob").ok());
  EXPECT_TRUE(fs::is_directory(cfgDir / "users" / "bob"));
  EXPECT_TRUE(fs::is_empty(cfgDir / "users" / "bob"));

  // Set up before: nothing happens again, even after alice's copy changed.
  ASSERT_TRUE(writeFile(placeOf(cfgDir / "users" / "alice" / "platform_accounts.json"), "[]", 0600).ok());
  ASSERT_TRUE(migrateLegacyUserDataIfNeeded("alice").ok());
  // A second copy would have brought back the entry with id 1.
  EXPECT_EQ(*readFile(placeOf(cfgDir / "users" / "alice" / "platform_accounts.json"), kStoreMaxBytes), "[]");
  EXPECT_EQ(userEntries(), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(PathsTest, AFileThatCannotBeCopiedIsSkipped) {
  writeShared();
  // Puts plain text in place of the 50-row database. The failed copy concerns this one file: the
  // call still succeeds and leaves no partial file under that name.
  ASSERT_TRUE(writeFile(placeOf(cfgDir / "image_materials.db"), "this is not a database at all, only text", 0644).ok());
  ASSERT_TRUE(migrateLegacyUserDataIfNeeded("u").ok());
  const fs::path dir = cfgDir / "users" / "u";
  EXPECT_FALSE(fs::exists(dir / "image_materials.db"));
  EXPECT_EQ(countRows(dir / "video_materials.db"), 7);
  EXPECT_TRUE(fs::exists(dir / "platform_accounts.json"));
}

// The shared files are reached below the settings folder with no link followed: a link in place
// of one, or a database with a second name (which may lie anywhere), is not copied; the rest is.
// A settings folder that is itself a link is followed.
TEST_F(PathsTest, LinksAndSecondNamesAreNotCopiedThroughALinkedSettingsFolder) {
  // cfgDir becomes a link to this folder before writeShared runs, so the shared files land here
  // through the link, and the results are looked up here too.
  const fs::path real = appDir / "disk2" / "Quimbrel";
  ASSERT_TRUE(makeDirs(real, 0700).ok());
  ASSERT_TRUE(makeDirs(cfgDir.parent_path(), 0700).ok());
  fs::create_directory_symlink(real, cfgDir);
  writeShared();
  const fs::path outside = appDir / "outside";
  ASSERT_TRUE(makeDirs(outside, 0700).ok());
  ASSERT_TRUE(writeFile(placeOf(outside / "accounts.json"), R"(["outside"])", 0600).ok());
  makeDb(outside / "materials.db", 3);
  fs::remove(cfgDir / "platform_accounts.json");
  fs::create_symlink(outside / "accounts.json", cfgDir / "platform_accounts.json");
  fs::remove(cfgDir / "image_materials.db");
  // The database now has two names and a link count of 2, although no part of its path below the
  // settings folder is a symbolic link.
  ASSERT_EQ(::link((outside / "materials.db").c_str(), (cfgDir / "image_materials.db").c_str()), 0);

  ASSERT_TRUE(migrateLegacyUserDataIfNeeded("u").ok());
  const fs::path dir = real / "users" / "u";
  EXPECT_EQ(q::testing::modeOf(dir), 0700u);
  // symlink_status looks at the entry itself, so a link copied as a link would be found even if
  // its target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "platform_accounts.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "image_materials.db")));
  EXPECT_EQ(*readFile(placeOf(dir / "inspiration_conversations.json"), kStoreMaxBytes), R"({"c":[]})");
  EXPECT_EQ(countRows(dir / "video_materials.db"), 7);
  EXPECT_EQ(countRows(outside / "materials.db"), 3);
  EXPECT_TRUE(fs::is_symlink(cfgDir));
}

// No marker is written here: the mere presence of another account's folder is enough for the new
// account to start empty, although the shared files are there.
TEST_F(PathsTest, FolderMadeByAnEarlierBuildCountsAsMigrated) {
  writeShared();
  ASSERT_TRUE(makeDirs(cfgDir / "users" / "old", 0700).ok());
  ASSERT_TRUE(migrateLegacyUserDataIfNeeded("new").ok());
  EXPECT_TRUE(fs::is_empty(cfgDir / "users" / "new"));
}

TEST_F(PathsTest, NoSharedFilesGivesAnEmptyFolderAndAFileInTheWayIsAnError) {
  ASSERT_TRUE(migrateLegacyUserDataIfNeeded("u1").ok());
  EXPECT_TRUE(fs::is_empty(cfgDir / "users" / "u1"));
  EXPECT_EQ(q::testing::modeOf(cfgDir / "users" / "u1"), 0700u);
  // A plain file holds the name the folder needs; the call has to fail and leave its content as it
  // was.
  ASSERT_TRUE(writeFile(placeOf(cfgDir / "users" / "u2"), "x", 0600).ok());
  EXPECT_FALSE(migrateLegacyUserDataIfNeeded("u2").ok());
  EXPECT_EQ(*readFile(placeOf(cfgDir / "users" / "u2"), kStoreMaxBytes), "x");
}

TEST_F(PathsTest, LiveWalDatabaseIsCopiedWithItsUncheckpointedRows) {
  ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
  // A connection that stays open keeps the rows in the -wal file; a byte copy of the main file
  // alone would lose them.
  auto live = SqliteDb::open(cfgDir / "video_materials.db");
  ASSERT_TRUE(live.ok());
  // In WAL mode new rows go to the -wal file first, and with the automatic checkpoint off they
  // stay there while this connection is open.
  ASSERT_TRUE(live->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                         "INSERT INTO t (name) VALUES ('a'), ('b'), ('c');")
                  .ok());
  ASSERT_TRUE(fs::file_size(cfgDir / "video_materials.db-wal") > 0);
  ASSERT_TRUE(migrateLegacyUserDataIfNeeded("w").ok());
  EXPECT_EQ(countRows(cfgDir / "users" / "w" / "video_materials.db"), 3);
}

TEST_F(PathsTest, TwoRacingFirstCallsLeaveOneCompleteCopy) {
  for (int round = 0; round < 5; ++round) {
    // The shared files are handed out once per settings folder, so each round gets its own, round0
    // to round4, and the override moves with it.
    cfgDir = appDir / ("round" + std::to_string(round)) / "Quimbrel";
    setConfigDirOverride(cfgDir);
    writeShared();
    std::latch go(2);
    // Each thread writes only its own result, and both are read after the joins, so they need no
    // lock.
    Status a, b;
    std::thread t1([&] {
      go.arrive_and_wait();
      a = migrateLegacyUserDataIfNeeded("racer");
    });
    std::thread t2([&] {
      go.arrive_and_wait();
      b = migrateLegacyUserDataIfNeeded("racer");
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.ok() && b.ok());
    expectCompleteCopy(cfgDir / "users" / "racer");
    EXPECT_EQ(userEntries(), std::vector<std::string>{"racer"});  // no staging folder left
  }
}

TEST_F(PathsTest, TwoProcessesRacingLeaveOneCompleteCopy) {
  writeShared();
  int pipeFd[2];
  // The pipe is a starting gate: the child's read returns end of file once every write end is
  // closed.
  ASSERT_EQ(::pipe(pipeFd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has to close its own copy of the write end, or its read would never return.
    char c;
    ::close(pipeFd[1]);
    (void)!::read(pipeFd[0], &c, 1);
    // _exit runs no destructors or exit handlers, so the child does not tear down the fixture
    // whose folders the parent still uses; its result travels as the exit code.
    _exit(migrateLegacyUserDataIfNeeded("shared").ok() ? 0 : 1);
  }
  ::close(pipeFd[0]);
  ::close(pipeFd[1]);  // both start now
  Status mine = migrateLegacyUserDataIfNeeded("shared");
  int status = 0;
  // The child may still be at work when the parent's call returns, so the folder is examined only
  // after it has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(mine.ok());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expectCompleteCopy(cfgDir / "users" / "shared");
  EXPECT_EQ(userEntries(), std::vector<std::string>{"shared"});
}
