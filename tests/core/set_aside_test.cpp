// A database store set aside loses nothing: what its WAL holds goes with the copy, the copy takes
// its name whole, the emptied store gives its space back, old copies are pruned, and a store
// another connection is writing is never moved under it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "tests/support/places.h"
#include "tests/support/test_folder.h"

using namespace q;
using q::testing_support::placeOf;

namespace {

const char* kAsideSchema = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

class SetAsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing_support::freshTestFolder("q-set-aside");
    ASSERT_TRUE(makeDirs(dir, 0700).ok());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> copiesOf(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(name + ".damaged-", 0) == 0 && n.find("-wal") == std::string::npos &&
          n.find("-journal") == std::string::npos && n.find("-shm") == std::string::npos)
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Rows of `table` in the database at `file`, or -1.
  static long long rows(const fs::path& file, const std::string& table) {
    auto d = SqliteDb::open(file, {.readOnly = true});
    if (!d.ok()) return -1;
    auto st = d->prepare("SELECT COUNT(*) FROM " + table);
    if (!st.ok()) return -1;
    auto r = st->step();
    return r.ok() && *r ? st->int64(0) : -1;
  }
  fs::path dir;
};

}  // namespace

TEST_F(SetAsideTest, WhatTheWalHoldsGoesWithTheCopy) {
  const fs::path file = dir / "roles.db";
  // Another program's store in WAL mode, two of its rows still only in the WAL.
  auto other = SqliteDb::open(file);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE kv (zz INTEGER);"
                          "INSERT INTO kv VALUES (1); PRAGMA wal_checkpoint(TRUNCATE);"
                          "INSERT INTO kv VALUES (2); INSERT INTO kv VALUES (3);")
                  .ok());
  ASSERT_GT(fs::file_size(dir / "roles.db-wal"), 0u);
  auto db = openStoreDatabase(placeOf(file), kAsideSchema);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_FALSE(db->keptAs.empty());
  EXPECT_EQ(db->keptAs.parent_path(), dir);
  EXPECT_EQ(rows(db->keptAs, "kv"), 3);
  // The new store works, in the same file.
  EXPECT_TRUE(db->db.exec("INSERT INTO kv VALUES ('new', 'works')").ok());
  EXPECT_EQ(rows(file, "kv"), 1);
}

TEST_F(SetAsideTest, TheEmptiedStoreGivesItsSpaceBackAndOldCopiesGo) {
  const fs::path file = dir / "roles.db";
  std::vector<std::string> kept;
  for (int round = 0; round < 5; ++round) {
    {
      auto made = SqliteDb::open(file);
      ASSERT_TRUE(made.ok());
      // Of another shape, and large.
      ASSERT_TRUE(made->exec("DROP TABLE IF EXISTS kv; CREATE TABLE kv (zz TEXT); WITH RECURSIVE n(i) AS "
                             "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                             "INSERT INTO kv SELECT printf('%0500d', i) FROM n")
                      .ok());
    }
    const auto before = fs::file_size(file);
    ASSERT_GT(before, 1000000u);
    auto db = openStoreDatabase(placeOf(file), kAsideSchema);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_FALSE(db->keptAs.empty());
    kept.push_back(db->keptAs.filename().string());
    EXPECT_EQ(rows(db->keptAs, "kv"), 2000);
    EXPECT_LT(fs::file_size(file), before / 10);
  }
  // The three newest copies stay, the newest always among them; no temporary is left.
  const auto copies = copiesOf("roles.db");
  EXPECT_EQ(copies.size(), 3u);
  EXPECT_NE(std::find(copies.begin(), copies.end(), kept.back()), copies.end());
  for (auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(isAtomicWriteTemporary(e.path().filename().string()));
}

TEST_F(SetAsideTest, AStoreAnotherConnectionIsWritingIsNeverMovedUnderIt) {
  const fs::path file = dir / "app.db";
  {
    auto db = openStoreDatabase(placeOf(file), kAsideSchema);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->db.exec("BEGIN").ok());
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(db->db.exec("INSERT INTO kv VALUES ('k" + std::to_string(i) + "', '" + std::string(200, 'v') + "')").ok());
    ASSERT_TRUE(db->db.exec("COMMIT").ok());
  }
  // A page torn in the middle, as a crash leaves it: the next first open of the file finds it.
  {
    auto bytes = readFile(placeOf(file), 1 << 24);
    ASSERT_TRUE(bytes.ok());
    for (std::size_t i = 4096 * 3; i < 4096 * 5; ++i) (*bytes)[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(atomicWriteFile(placeOf(file), *bytes, 0600).ok());
  }
  // Another connection is in the middle of a write.
  auto writer = SqliteDb::open(file);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE").ok());
  auto found = openStoreDatabase(placeOf(file), kAsideSchema, 200);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "数据库正被占用，稍后再试: " + file.string());
  EXPECT_TRUE(copiesOf("app.db").empty());
  ASSERT_TRUE(writer->exec("ROLLBACK").ok());
  writer->close();
  // Once it is free, the damage is set aside.
  auto again = openStoreDatabase(placeOf(file), kAsideSchema, 2000);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->keptAs.empty());
}
