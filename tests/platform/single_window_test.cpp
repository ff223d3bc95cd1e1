// One window per user, without a window: the claim, the hand-over and the release.
#include "platform/single_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "tests/support/in_processes.h"
#include "tests/support/places.h"
#include "tests/support/test_folder.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SingleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("quimbrel-one-window");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(SingleWindowTest, ALaterStartAsksTheFirstUntilItIsReleased) {
  auto first = claimWindow(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->handedOver);
  ASSERT_GE(first->presentRequests, 0);
  EXPECT_FALSE(takePresentRequests(first->presentRequests));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (int i = 0; i < 2; ++i) {
    auto later = claimWindow(dir);
    ASSERT_TRUE(later.ok()) << later.error().message();
    EXPECT_TRUE(later->handedOver);
    EXPECT_EQ(later->presentRequests, -1);
  }
  EXPECT_TRUE(takePresentRequests(first->presentRequests));  // both asks, read at once
  EXPECT_FALSE(takePresentRequests(first->presentRequests));

  releaseWindow(*first);
  EXPECT_EQ(first->presentRequests, -1);
  auto next = claimWindow(dir);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_FALSE(next->handedOver);
  releaseWindow(*next);
}

TEST_F(SingleWindowTest, WhatStandsAtTheFifosNameIsReplaced) {
  ASSERT_TRUE(makeDirs(dir, 0700).ok());
  ASSERT_TRUE(writeFile(placeOf(dir / ".window.fifo"), "left by something", 0600).ok());
  auto first = claimWindow(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat((dir / ".window.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  auto later = claimWindow(dir);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->handedOver);
  EXPECT_TRUE(takePresentRequests(first->presentRequests));
  releaseWindow(*first);
}

// The lock held with nobody reading: the later start tries for its time, then stays away all the
// same (a second window would share the first one's stores).
TEST_F(SingleWindowTest, AHolderThatNeverReadsKeepsLaterStartsAway) {
  ASSERT_TRUE(makeDirs(dir, 0700).ok());
  const int held = ::open((dir / ".window.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto later = claimWindow(dir, 100ms);
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_TRUE(later->heldElsewhere);
  EXPECT_FALSE(later->handedOver);
  EXPECT_EQ(later->lock, -1);
  ::close(held);
}

// The first window's channel broken while it runs: a later start never counts a file or a folder
// at its name as an answer and stays away; once the first one made its channel again, the next
// start is handed over.
TEST_F(SingleWindowTest, ABrokenChannelIsMadeAgainAndNeverOpensASecondWindow) {
  struct Case {
    const char* what;
    void (*breakIt)(const fs::path& fifo);
  } cases[] = {
      {"deleted", [](const fs::path& f) { fs::remove(f); }},
      {"a folder", [](const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f / "inside");
       }},
      {"a plain file", [](const fs::path& f) {
         fs::remove(f);
         ASSERT_TRUE(writeFile(placeOf(f), "", 0600).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    auto first = claimWindow(dir);
    ASSERT_TRUE(first.ok());
    ASSERT_GE(first->presentRequests, 0);
    const fs::path fifo = dir / ".window.fifo";
    c.breakIt(fifo);
    auto later = claimWindow(dir, 100ms);
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(later->heldElsewhere);
    EXPECT_FALSE(later->handedOver);
    struct stat st {};
    if (::lstat(fifo.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(fs::file_size(fifo), 0u);
    }
    const int fd = keepRequestChannel(*first);
    ASSERT_GE(fd, 0);
    auto next = claimWindow(dir, 100ms);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->handedOver);
    EXPECT_TRUE(takePresentRequests(fd));
    EXPECT_EQ(keepRequestChannel(*first), fd);  // intact now: nothing is made again
    releaseWindow(*first);
  }
}

// A first copy that cannot make its channel still holds the lock: later starts stay away until it
// makes the channel. The folder is made read-only for it; root writes there anyway, so as root
// the copy runs as nobody.
TEST_F(SingleWindowTest, AFirstCopyWithoutItsChannelKeepsTheLock) {
  ASSERT_TRUE(makeDirs(dir, 0700).ok());
  ASSERT_TRUE(writeFile(placeOf(dir / ".window.lock"), "", 0600).ok());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / ".window.lock").c_str(), 65534, 65534), 0);
  }
  const fs::path d = dir;
  ASSERT_TRUE(q::testing_support::inProcesses(1, [d](int) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    if (::chmod(d.c_str(), 0500) != 0) return false;
    auto first = claimWindow(d);
    if (!first.ok() || first->lock < 0 || first->presentRequests >= 0) return false;
    auto later = claimWindow(d, 100ms);
    if (!later.ok() || !later->heldElsewhere) return false;
    if (::chmod(d.c_str(), 0700) != 0 || keepRequestChannel(*first) < 0) return false;
    auto next = claimWindow(d, 100ms);
    return next.ok() && next->handedOver;
  }));
}

}  // namespace
