#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "core/files.h"

using namespace q;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("q-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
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
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(atomicWriteFile(dir / "missing" / "x", "y", 0600).ok());
}

TEST_F(FilesTest, ContainmentByComponents) {
  const auto root = dir / "projects";
  ASSERT_TRUE(makeDirs(root / "p1", 0755).ok());
  ASSERT_TRUE(makeDirs(dir / "projects-evil", 0755).ok());
  EXPECT_TRUE(isInsideDir(root / "p1", root));
  EXPECT_TRUE(isInsideDir(root / "new" / "x", root));
  EXPECT_FALSE(isInsideDir(root, root));
  EXPECT_TRUE(isInsideDir(root, root, true));
  EXPECT_FALSE(isInsideDir(dir / "projects-evil", root));
  EXPECT_FALSE(isInsideDir(root / ".." / "a", root));
  fs::create_directory_symlink(dir / "a", root / "link");
  EXPECT_FALSE(isInsideDir(root / "link" / "b", root));
}

TEST_F(FilesTest, SetAsideDamagedKeepsEveryCopyUnderItsOwnName) {
  std::tm tm{};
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
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(isBareFileName(bad)) << bad;
}
