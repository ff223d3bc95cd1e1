// Stores that carry their owner mark and version: each older version brought on by its steps, a
// newer one used where it can be, a failed step an error that changes nothing, and only a file
// that is not ours set aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "tests/support/places.h"
#include "tests/support/test_folder.h"

using namespace q;
using q::testing_support::placeOf;

namespace {

constexpr std::int32_t kOurs = 0x51425254;

// Gives the first column of the first row, or -1 when the query has no rows. The file is opened
// read-only so that looking at it cannot change what is being checked.
Result<std::int64_t> one(const fs::path& file, const std::string& sql) {
  auto d = SqliteDb::open(file, {.readOnly = true});
  if (!d.ok()) return d.error();
  auto st = d->prepare(sql);
  if (!st.ok()) return st.error();
  auto r = st->step();
  if (!r.ok()) return r.error();
  return *r ? st->int64(0) : -1;
}

// Version 1 had kv (key, value); version 2 adds kv.note and an index. Step 0 brings a store made
// before versions (kv (key) only) to version 1.
StoreKind kindOf(bool failingStep = false) {
  StoreKind k;
  // The whole shape of version 2, so a new file gets there without going through the steps.
  k.schema =
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX IF NOT EXISTS kv_value ON kv (value)";
  k.applicationId = kOurs;
  k.version = 2;
  // The index is the version a step starts from: the first takes 0 to 1, the second 1 to 2. A
  // store at version 1 must run only the second, since adding the value column again would fail.
  k.upgrades = {
      [](SqliteDb& db) { return db.exec("ALTER TABLE kv ADD COLUMN value TEXT NOT NULL DEFAULT ''"); },
      [failingStep](SqliteDb& db) {
        // Wrapped in Status because both returns of a lambda without a declared return type must
        // have the same type.
        if (failingStep) return Status(Error("disk full"));
        return db.exec("ALTER TABLE kv ADD COLUMN note TEXT NOT NULL DEFAULT ''");
      },
  };
  return k;
}

class StoreVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing_support::freshTestFolder("q-store-versions");
    ASSERT_TRUE(makeDirs(dir, 0700).ok());
  }
  void TearDown() override { fs::remove_all(dir); }
  bool anyCopy() const {
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) return true;
    return false;
  }
  fs::path dir;
};

}  // namespace

TEST_F(StoreVersions, EachFileIsBroughtOnUsedOrSetAsideByWhatItIs) {
  // The first and last kinds of old file look alike by their marks: "before versions" and "of no
  // shape we know" both have no application id and version 0. Only their columns tell them apart,
  // so one is upgraded and the other set aside.
  struct Case {
    const char* name;
    const char* made;  // what the file holds before the open ("" : no file)
    bool failingStep;
    const char* error;  // the open's error ("" : it opens)
    bool setAside;
    int versionAfter;
    int rowsAfter;  // rows of kv in the store after (-1: none to read)
  } cases[] = {
      {"new", "", false, "", false, 2, 0},
      {"before versions", "CREATE TABLE kv (key TEXT PRIMARY KEY); INSERT INTO kv VALUES ('a')", false, "", false, 2, 1},
      {"version 1",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT ''); INSERT INTO kv VALUES ('a', 'b');"
       "PRAGMA application_id = 1363300948; PRAGMA user_version = 1",
       false, "", false, 2, 1},
      {"newer, today's columns kept",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT, note TEXT, more TEXT); INSERT INTO kv VALUES ('a','b','c','d');"
       "PRAGMA application_id = 1363300948; PRAGMA user_version = 3",
       false, "", false, 3, 1},
      {"newer, a column gone",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, more TEXT); INSERT INTO kv VALUES ('a','d');"
       "PRAGMA application_id = 1363300948; PRAGMA user_version = 3",
       false, "数据库由更新版本的程序建立，无法使用: ", false, 3, 1},
      {"a failed step",
       "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT ''); INSERT INTO kv VALUES ('a', 'b');"
       "PRAGMA application_id = 1363300948; PRAGMA user_version = 1",
       true, "升级数据库失败: ", false, 1, 1},
      {"another program's", "CREATE TABLE kv (key TEXT PRIMARY KEY); PRAGMA application_id = 7", false, "", true, 2, 0},
      {"of no shape we know", "CREATE TABLE kv (zz INTEGER); INSERT INTO kv VALUES (1)", false, "", true, 2, 0},
  };
  ASSERT_EQ(kOurs, 1363300948);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder, or a copy set aside by an earlier one would be found by
    // anyCopy.
    fs::remove_all(dir);
    ASSERT_TRUE(makeDirs(dir, 0700).ok());
    const fs::path file = dir / "store.db";
    // For "" no file is made at all, so the open has to create it. Otherwise the connection is
    // closed at the end of this block, before the store is opened.
    if (*c.made) {
      auto made = SqliteDb::open(file);
      ASSERT_TRUE(made.ok());
      ASSERT_TRUE(made->exec(c.made).ok());
    }
    {
      auto db = openStoreDatabase(placeOf(file), kindOf(c.failingStep));
      if (*c.error) {
        ASSERT_FALSE(db.ok());
        // The message must begin with the expected text followed directly by the path; any further
        // reason may come after it.
        EXPECT_EQ(db.error().message().rfind(std::string(c.error) + file.string(), 0), 0u) << db.error().message();
      } else {
        ASSERT_TRUE(db.ok()) << db.error().message();
        EXPECT_EQ(!db->keptAs.empty(), c.setAside);
      }
    }
    EXPECT_EQ(anyCopy(), c.setAside);
    // A failed step leaves version 1 and a newer store keeps its 3, so neither is marked as
    // something it is not.
    EXPECT_EQ(*one(file, "PRAGMA user_version"), c.versionAfter);
    if (c.versionAfter <= 2 && !*c.error) {
      EXPECT_EQ(*one(file, "PRAGMA application_id"), kOurs);
    }
    // The row survives an upgrade, a failed step and a refused open. Only a store set aside starts
    // again at 0, its old rows being in the copy.
    EXPECT_EQ(*one(file, "SELECT count(*) FROM kv"), c.rowsAfter);
  }
}

TEST_F(StoreVersions, AnOpenOfAStoreOfTodaysVersionWritesNothing) {
  const fs::path file = dir / "store.db";
  ASSERT_TRUE(openStoreDatabase(placeOf(file), kindOf()).ok());
  const auto before = fs::last_write_time(file);
  const auto size = fs::file_size(file);
  ASSERT_TRUE(openStoreDatabase(placeOf(file), kindOf()).ok());
  // The size alone would miss a rewrite of the same length, so the time of the last write is
  // compared as well.
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_FALSE(fs::exists(dir / "store.db-journal"));
}
