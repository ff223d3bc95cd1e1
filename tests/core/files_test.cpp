#include <gtest/gtest.h>

#include <sys/stat.h>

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

TEST(BareFileName, Table) {
  for (const char* good : {"a.mp4", "影片 1.mkv", "...x", ".hidden"}) EXPECT_TRUE(isBareFileName(good)) << good;
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(isBareFileName(bad)) << bad;
}
