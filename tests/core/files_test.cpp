/*
 * Checks file helpers against a real folder: whole-file replacement, containment of paths, name
 * checks, and what becomes of damaged files and left-over temporaries. The fixture gives each of
 * its tests a fresh folder and removes it afterwards. Tests of time-dependent behaviour pass a
 * fixed time or set file times back with age(), so nothing has to sleep. The sweep scope is state
 * shared beyond a single test, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "tests/support/test_folder.h"

using namespace q;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("q-files");
    // Both levels are made here; a test below reads the mode of "a", the level in between.
    ASSERT_TRUE(makeDirs(dir / "a" / "b", 0700).ok());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  const auto p = dir / "settings.json";
  ASSERT_TRUE(atomicWriteFile(p, "first", 0600).ok());
  ASSERT_TRUE(atomicWriteFile(p, "second", 0600).ok());
  EXPECT_EQ(*readFile(p), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int n = 0;
  // Each entry adds 0 or 1 and the loop stays on one level, so folder "a" adds nothing and
  // settings.json must be the only file.
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing parent folder is an error; the write does not create it.
  EXPECT_FALSE(atomicWriteFile(dir / "missing" / "x", "y", 0600).ok());
}

TEST_F(FilesTest, ContainmentByComponents) {
  const auto root = dir / "projects";
  ASSERT_TRUE(makeDirs(root / "p1", 0755).ok());
  ASSERT_TRUE(makeDirs(dir / "projects-evil", 0755).ok());
  EXPECT_TRUE(isInsideDir(root / "p1", root));
  // Neither "new" nor "x" exists: containment must also work for a path still to be created.
  EXPECT_TRUE(isInsideDir(root / "new" / "x", root));
  EXPECT_FALSE(isInsideDir(root, root));
  EXPECT_TRUE(isInsideDir(root, root, true));
  // A plain text prefix test would accept this one, since "projects-evil" begins with "projects".
  EXPECT_FALSE(isInsideDir(dir / "projects-evil", root));
  EXPECT_FALSE(isInsideDir(root / ".." / "a", root));
  fs::create_directory_symlink(dir / "a", root / "link");
  // The text of this path lies under root, but the link resolves it to dir/a/b, so links have to
  // be followed before comparing.
  EXPECT_FALSE(isInsideDir(root / "link" / "b", root));
  // The system would see ".../p1" while a joined and normalised path climbs out.
  EXPECT_FALSE(isInsideDir((root / "p1").string() + std::string("\0/../../../a", 12), root));
}

TEST_F(FilesTest, SetAsideDamagedKeepsEveryCopyUnderItsOwnName) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and the stamp reads 20260304.
  // mktime takes local time, so the expected name holds only if the stamp is written in local time
  // too.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const auto p = dir / "state.json";
  const std::string base = p.string() + ".damaged-20260304-050607";

  // The same second three times: nothing set aside earlier is replaced.
  for (const char* bytes : {"one", "two", "three"}) {
    ASSERT_TRUE(writeFile(p, bytes, 0600).ok());
    ASSERT_TRUE(setAsideDamaged(p, when).ok());
  }
  EXPECT_FALSE(fs::exists(p));
  // The first copy gets the bare stamp; later ones in the same second count on from -2.
  EXPECT_EQ(*readFile(base), "one");
  EXPECT_EQ(*readFile(base + "-2"), "two");
  EXPECT_EQ(*readFile(base + "-3"), "three");

  // A folder and a symlink are moved themselves; the link's target stays where it is.
  const auto folder = dir / "seal.key";
  ASSERT_TRUE(makeDirs(folder / "inner", 0700).ok());
  auto moved = setAsideDamaged(folder, when);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->filename(), "seal.key.damaged-20260304-050607");
  EXPECT_TRUE(fs::is_directory(*moved / "inner"));
  ASSERT_TRUE(writeFile(dir / "target", "kept", 0600).ok());
  fs::create_symlink(dir / "target", dir / "link");
  moved = setAsideDamaged(dir / "link", when);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_EQ(*readFile(dir / "target"), "kept");

  EXPECT_FALSE(setAsideDamaged(dir / "missing", when).ok());
}

TEST(BareFileName, Table) {
  for (const char* good : {"a.mp4", "影片 1.mkv", "...x", ".hidden"}) EXPECT_TRUE(isBareFileName(good)) << good;
  // These are std::string with an explicit length where needed, so "a\0b" keeps all 3 bytes; as a
  // C string it would end after "a" and pass as a good name.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(isBareFileName(bad)) << bad;
}

namespace {
// Moves access and modification time back by the given seconds. A failed assertion here ends only
// this helper, not the test that called it.
void age(const fs::path& p, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  // Without AT_SYMLINK_NOFOLLOW, ageing a link would change its target and leave the link itself
  // young.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}
std::set<std::string> namesIn(const fs::path& d) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}
}  // namespace

TEST(AtomicWriteTemporary, NamePattern) {
  // Accepted names have a leading dot, a non-empty base, ".tmp-" and exactly six letters or digits
  // at the very end. The base may itself contain such a suffix, as in the third name.
  for (const char* n : {".settings.json.tmp-AbC123", ".a.tmp-000000", "..tmp-zzzzzz.tmp-Q1w2E3"})
    EXPECT_TRUE(isAtomicWriteTemporary(n)) << n;
  // Each name breaks one part of the pattern: no leading dot, five or seven characters, a dash
  // among the six, an empty base, a trailing dot, or no ".tmp-".
  for (const char* n : {"settings.json.tmp-AbC123", ".settings.json.tmp-AbC12", ".settings.json.tmp-AbC1234",
                        ".settings.json.tmp-AbC-12", ".tmp-AbC123", ".x.tmp-AbC12.", ".seal-key-AbC123"})
    EXPECT_FALSE(isAtomicWriteTemporary(n)) << n;
}

TEST_F(FilesTest, LeftOverTemporariesGoOnlyWhenOldAndOurs) {
  const auto old = dir / ".roles.json.tmp-Old123";
  const auto young = dir / ".roles.json.tmp-New123";
  const auto other = dir / "notes.tmp-Old123";
  const auto folder = dir / ".x.tmp-Dir123";
  ASSERT_TRUE(writeFile(old, "whole copy", 0644).ok());
  ASSERT_TRUE(writeFile(young, "being written", 0644).ok());
  ASSERT_TRUE(writeFile(other, "not ours", 0644).ok());
  ASSERT_TRUE(makeDirs(folder, 0700).ok());
  fs::create_symlink(other, dir / ".y.tmp-Lnk123");
  // Everything but the young file is set back 120 seconds, so whatever survives among these does
  // so by its name or type, not its age.
  for (const auto& p : {old, other, folder, dir / ".y.tmp-Lnk123"}) age(p, 120);

  // Writers outside the sweep's scope touch nothing.
  ASSERT_TRUE(atomicWriteFile(dir / "roles.json", "[]", 0644).ok());
  EXPECT_TRUE(fs::exists(old));

  setTemporarySweepScope([this](const fs::path& d) { return isInsideDir(d, dir, true); });
  ASSERT_TRUE(atomicWriteFile(dir / "cast_bindings.json", "[]", 0644).ok());
  // The predicate captures this fixture, so it must be cleared before the fixture is destroyed.
  setTemporarySweepScope(nullptr);
  // Only the old temporary is gone. The young one is too recent, notes.tmp-Old123 lacks the
  // leading dot, and the folder and the link are not regular files.
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{".roles.json.tmp-New123", "notes.tmp-Old123", ".x.tmp-Dir123",
                                                 ".y.tmp-Lnk123", "a", "cast_bindings.json", "roles.json"}));
  age(young, 61);
  EXPECT_EQ(removeStaleTemporaries(dir), 1);
  EXPECT_FALSE(fs::exists(young));
}

TEST_F(FilesTest, DamagedFilesKeptAsideNewestFew) {
  const auto p = dir / "settings.json";
  ASSERT_TRUE(writeFile(p, "{damaged", 0600).ok());
  const fs::path first = keepDamagedAside(p);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.parent_path(), dir);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.filename().string().rfind("settings.json.damaged-", 0), 0u);
  EXPECT_EQ(*readFile(first), "{damaged");
  EXPECT_EQ(*readFile(p), "{damaged");  // still there until the write replaces it
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<fs::path> made{first};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(atomicWriteFile(p, "{damaged " + std::to_string(i), 0600).ok());
    // The rounds run within moments of each other, so copies need distinct names even inside one
    // second.
    made.push_back(keepDamagedAside(p));
    ASSERT_FALSE(made.back().empty());
  }
  std::set<std::string> kept;
  for (const auto& n : namesIn(dir))
    if (n.rfind("settings.json.damaged-", 0) == 0) kept.insert(n);
  // Five copies were made and the three newest stay: made[0] and made[1] have been removed. The
  // contents lag one behind the index, as made[4] holds "{damaged 3".
  EXPECT_EQ(kept, (std::set<std::string>{made[2].filename().string(), made[3].filename().string(),
                                         made[4].filename().string()}));
  EXPECT_EQ(*readFile(made[4]), "{damaged 3");
  EXPECT_TRUE(keepDamagedAside(dir / "missing.json").empty());
  EXPECT_TRUE(keepDamagedAside(dir / "a").empty());  // not a file
}
