/*
 * Exercises pathBeneath, which turns a root and a relative path into a handle for reading,
 * writing, making and removing entries, and which refuses links and climbs on the way. The fixture
 * makes a fresh root beside a folder called outside, with two links leading from one to the other.
 * Later tests detect an escape by listing outside, which must still hold only keep.txt. The last
 * test swaps a folder for a link after the lookup, first by hand and then from a thread, to show
 * that a handle stays with the folder it was opened on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/beneath.h"
#include "core/files.h"
#include "core/process.h"
#include "tests/support/link_swap.h"
#include "tests/support/test_folder.h"

using namespace q;

namespace {

// Gives the names directly in the folder, links included, without descending. An error ends the
// walk instead of throwing, so a folder that cannot be opened gives an empty set.
std::set<std::string> entriesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path().filename());
  return out;
}

}  // namespace

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("q-beneath");
    root = dir / "root";
    outside = dir / "outside";
    ASSERT_TRUE(makeDirs(root / "a" / "b", 0755).ok());
    ASSERT_TRUE(makeDirs(outside, 0755).ok());
    ASSERT_TRUE(writeFile(outside / "keep.txt", "outside", 0644).ok());
    ASSERT_TRUE(writeFile(root / "a" / "file.txt", "inside", 0644).ok());
    // Two ways out of the root, one through a folder and one straight to a file; both must be
    // refused even though their targets exist.
    fs::create_directory_symlink(outside, root / "a" / "out");
    fs::create_symlink(outside / "keep.txt", root / "a" / "filelink");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, root, outside;
};

TEST_F(BeneathTest, ReachesWhatIsBelowAndRefusesLinksAndClimbs) {
  struct Case {
    const char* rel;
    bool ok;
    const char* error;  // start of the refusal
  } cases[] = {
      {"a/file.txt", true, ""},
      {"a/b", true, ""},
      {"a/missing/x.txt", true, ""},
      {"", true, ""},
      {"a/out", false, "目录中的链接不可使用"},
      {"a/out/keep.txt", false, "目录中的链接不可使用"},
      {"a/filelink", false, "目录中的链接不可使用"},
      {"a/../a/file.txt", false, "非法的文件路径"},
      {"/etc/passwd", false, "非法的文件路径"},
  };
  for (const auto& c : cases) {
    // A missing path is accepted, since the lookup does not ask for existence, and "" stands for
    // the root itself. "a/../a/file.txt" is refused although it would end inside: a climb is not
    // resolved first and judged afterwards.
    auto r = pathBeneath(root, c.rel);
    ASSERT_EQ(r.ok(), c.ok) << c.rel << (r.ok() ? "" : ": " + r.error().message());
    if (!c.ok) {
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.rel << ": " << r.error().message();
    } else {
      // shown() is the ordinary path, while path() is a /proc/ path to be used for the actual
      // access. The empty case compares with root directly because root / "" would add a trailing
      // slash and differ.
      EXPECT_EQ(r->shown(), *c.rel ? (root / c.rel).lexically_normal() : root) << c.rel;
      EXPECT_EQ(r->path().string().rfind("/proc/", 0), 0u) << c.rel;
    }
  }
  auto file = pathBeneath(root, "a/file.txt");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->exists());
  EXPECT_FALSE(file->isFolder());
  EXPECT_EQ(*readFile(file->path()), "inside");
  auto folder = pathBeneath(root, "a/b");
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->isFolder());
  auto missing = pathBeneath(root, "a/missing/x.txt");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists());
  EXPECT_FALSE(readFile(missing->path()).ok());
  // Looking up a path below a missing folder must not create that folder.
  EXPECT_FALSE(fs::exists(root / "a" / "missing"));
  // A root that is itself a link is followed: its user may have moved it.
  fs::create_directory_symlink(root, dir / "moved");
  auto viaLink = pathBeneath(dir / "moved", "a/file.txt");
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(*readFile(viaLink->path()), "inside");
}

TEST_F(BeneathTest, MakesFoldersOnlyWhenAskedAndOnlyBelow) {
  // Parents makes all folders except the last part, which is left for the caller to write as a
  // file. The mode given here applies to the folders made on the way.
  auto parents = pathBeneath(root, "n1/n2/file.txt", MakeFolders::Parents, 0700);
  ASSERT_TRUE(parents.ok()) << parents.error().message();
  EXPECT_TRUE(fs::is_directory(root / "n1" / "n2"));
  EXPECT_FALSE(fs::exists(root / "n1" / "n2" / "file.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "n1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Writing through the handle and reading by the ordinary path shows that both lead to the same
  // file.
  ASSERT_TRUE(atomicWriteFile(parents->path(), "made", 0644).ok());
  EXPECT_EQ(*readFile(root / "n1" / "n2" / "file.txt"), "made");

  auto all = pathBeneath(root, "m1/m2", MakeFolders::All);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->isFolder());
  ASSERT_TRUE(writeFile(all->path() / "x", "x", 0644).ok());
  EXPECT_TRUE(fs::exists(root / "m1" / "m2" / "x"));

  // A link on the way is never made through.
  EXPECT_FALSE(pathBeneath(root, "a/out/new/file", MakeFolders::Parents).ok());
  // Refusing is not enough: no "new" folder may have been made in outside before the link was
  // noticed.
  EXPECT_EQ(entriesIn(outside), std::set<std::string>{"keep.txt"});

  // A missing root is made only when asked.
  auto notYet = pathBeneath(dir / "newroot", "x/y.txt");
  // A missing root still gives a handle. Reading through it fails, removing counts as done, and
  // neither makes the root.
  ASSERT_TRUE(notYet.ok());
  EXPECT_FALSE(notYet->exists());
  EXPECT_EQ(notYet->shown(), dir / "newroot" / "x" / "y.txt");
  EXPECT_FALSE(readFile(notYet->path()).ok());
  EXPECT_TRUE(notYet->remove().ok());
  EXPECT_FALSE(fs::exists(dir / "newroot"));
  EXPECT_TRUE(pathBeneath(dir / "newroot", "x/y", MakeFolders::Parents).ok());
  EXPECT_TRUE(fs::is_directory(dir / "newroot" / "x"));
}

TEST_F(BeneathTest, RemoveTakesLinksAwayNeverWhatTheyPointTo) {
  ASSERT_TRUE(makeDirs(root / "tree" / "deep", 0755).ok());
  ASSERT_TRUE(writeFile(root / "tree" / "deep" / "f", "f", 0644).ok());
  // The links sit at two depths of the tree, so the recursive delete has to recognise them on the
  // way down as well, not just at its starting point.
  fs::create_directory_symlink(outside, root / "tree" / "deep" / "out");
  fs::create_symlink(outside / "keep.txt", root / "tree" / "keep-link");
  auto tree = pathBeneath(root, "tree");
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree->remove().ok());
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(entriesIn(outside), std::set<std::string>{"keep.txt"});
  // Gone already, or below a missing folder: no error.
  EXPECT_TRUE(tree->remove().ok());
  EXPECT_TRUE(pathBeneath(root, "nothing/here")->remove().ok());
  auto file = pathBeneath(root, "a/file.txt");
  ASSERT_TRUE(file->remove().ok());
  EXPECT_FALSE(fs::exists(root / "a" / "file.txt"));
  // The root itself cannot be removed through a handle, only what lies below it.
  EXPECT_FALSE(pathBeneath(root, "")->remove().ok());
  // An entry of an opened folder, a link there included: the link goes, its target stays.
  auto a = pathBeneath(root, "a");
  ASSERT_TRUE(a.ok());
  // A link to a folder, a link to a file, a real folder and a name that does not exist all
  // succeed. With file.txt removed above, folder a is then empty.
  for (const char* entry : {"out", "filelink", "b", "gone"}) EXPECT_TRUE(a->removeEntry(entry).ok()) << entry;
  EXPECT_TRUE(entriesIn(root / "a").empty());
  EXPECT_EQ(entriesIn(outside), std::set<std::string>{"keep.txt"});
  // removeEntry takes a single name; a climb or a path with a slash is refused.
  EXPECT_FALSE(a->removeEntry("..").ok());
  EXPECT_FALSE(a->removeEntry("x/y").ok());
}

// What was checked is what is used: a folder swapped for a link to outside after the check
// leads nowhere, for this process and for a program it starts.
TEST_F(BeneathTest, AFolderSwappedForALinkAfterTheCheckLetsNothingOut) {
  ASSERT_TRUE(makeDirs(root / "audio", 0755).ok());
  auto audio = pathBeneath(root, "audio");
  ASSERT_TRUE(audio.ok());
  ASSERT_TRUE(audio->isFolder());
  // From here the ordinary path root/audio leads to outside, while the handle was opened on the
  // folder now called audio-moved. Both writes below must land in the latter.
  fs::rename(root / "audio", root / "audio-moved");
  fs::create_directory_symlink(outside, root / "audio");
  ASSERT_TRUE(atomicWriteFile(audio->path() / "new.mp3", "data", 0644).ok());
  ProcessOptions o;
  // The path goes to the shell as $1, so it has to work in another process too, not just in the
  // one that opened the folder.
  o.argv = {"/bin/sh", "-c", "printf child > \"$1\"", "sh", (audio->path() / "child.txt").string()};
  ASSERT_TRUE(runProcess(o).ok());
  EXPECT_EQ(entriesIn(outside), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(entriesIn(root / "audio-moved"), (std::set<std::string>{"child.txt", "new.mp3"}));

  // Many rounds of a swapping thread beside writes, deletes and folder making.
  fs::remove(root / "audio");
  // The swap is undone for the next part: the remove above took away only the link, and the real
  // folder gets its name back.
  fs::rename(root / "audio-moved", root / "audio");
  q::testing_support::OutsideWatch watch(dir / "watched");
  {
    q::testing_support::FolderSwapper swapper(root / "audio", watch.dir());
    // Few names are used over and over, so writes meet both present and removed files. A single
    // call may fail while the link is in place, so results are ignored; what counts is that
    // nothing reaches the watched folder.
    for (int i = 0; i < 400; ++i) {
      auto f = pathBeneath(root, "audio/f" + std::to_string(i % 7) + ".mp3", MakeFolders::Parents);
      if (!f.ok()) continue;
      (void)atomicWriteFile(f->path(), "x", 0644);
      if (i % 3 == 0) (void)f->remove();
      auto sub = pathBeneath(root, "audio/sub" + std::to_string(i % 5), MakeFolders::All);
      if (sub.ok() && i % 2 == 0) (void)sub->remove();
    }
    // The thread is stopped before its rounds are read. At least one round is required, or the
    // loop would have passed without any swap beside it.
    swapper.stop();
    EXPECT_GT(swapper.rounds(), 0);
  }
  EXPECT_EQ(watch.changes(), "");
  EXPECT_EQ(entriesIn(outside), std::set<std::string>{"keep.txt"});
}
