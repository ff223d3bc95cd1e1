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
#include "tests/support/test_folder.h"

using namespace q;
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
  ASSERT_TRUE(writeFile(dir / ".window.fifo", "left by something", 0600).ok());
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

// The lock held with nobody reading: the later start tries for its time, then says so.
TEST_F(SingleWindowTest, AHolderThatNeverReadsIsReported) {
  ASSERT_TRUE(makeDirs(dir, 0700).ok());
  const int held = ::open((dir / ".window.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto later = claimWindow(dir, 100ms);
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().message().find("does not answer"), std::string::npos) << later.error().message();
  ::close(held);
}

}  // namespace
