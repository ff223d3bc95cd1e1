#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/job_slot.h"

using namespace q;
using namespace std::chrono_literals;

namespace {

// Counts the firings of one run's cancel handle; a test waits for a count.
class Fired {
 public:
  CancelFunc handle() {
    return [this] {
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++n_;
      }
      cv_.notify_all();
    };
  }
  int count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return n_;
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace

TEST(JobSlotTakeOver, CancelsTheEarlierHolderOfTheKeyAndWaitsForItToLeave) {
  JobSlot slot;
  Fired first, elsewhere, keyless, second;
  auto holder = std::make_unique<JobTicket>(slot, first.handle(), "", "/projects/p1/role_frames");
  holder->takeOver();
  JobTicket other(slot, elsewhere.handle(), "", "/projects/p2/role_frames");
  other.takeOver();
  JobTicket plain(slot, keyless.handle());

  std::atomic<bool> holderGone{false};
  bool sawHolderGone = false;
  std::thread later([&] {
    JobTicket t(slot, second.handle(), "", "/projects/p1/role_frames");
    t.takeOver();
    sawHolderGone = holderGone.load();
    EXPECT_FALSE(t.cancelled());
    EXPECT_TRUE(t.finish());
  });
  ASSERT_TRUE(first.waitFor(1));
  EXPECT_TRUE(holder->cancelled());
  // Its work is no longer its own to report, and it stays until it has ended.
  EXPECT_FALSE(holder->finish());
  EXPECT_EQ(runningJobs(slot), 4u);
  holderGone = true;
  holder.reset();
  later.join();
  EXPECT_TRUE(sawHolderGone);

  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(elsewhere.count(), 0);
  EXPECT_EQ(keyless.count(), 0);
  EXPECT_EQ(second.count(), 0);
  EXPECT_FALSE(other.cancelled());
  EXPECT_FALSE(plain.cancelled());
  EXPECT_EQ(runningJobs(slot), 2u);
}

TEST(JobSlotTakeOver, EachOfAChainWaitsForTheRunsBeforeIt) {
  JobSlot slot;
  Fired first, second;
  auto holder = std::make_unique<JobTicket>(slot, first.handle(), "", "k");
  holder->takeOver();
  std::atomic<int> gone{0};  // how many runs have left, in order
  int secondSaw = -1, thirdSaw = -1;
  std::thread secondRun([&] {
    JobTicket t(slot, second.handle(), "", "k");
    t.takeOver();
    secondSaw = gone.load();
    EXPECT_FALSE(t.finish());  // the third took it over meanwhile
    gone = 2;
  });
  ASSERT_TRUE(first.waitFor(1));
  std::thread thirdRun([&] {
    JobTicket t(slot, {}, "", "k");
    t.takeOver();
    thirdSaw = gone.load();
    EXPECT_TRUE(t.finish());
  });
  // The third cancels both runs before it, the first once more.
  ASSERT_TRUE(second.waitFor(1));
  ASSERT_TRUE(first.waitFor(2));
  gone = 1;
  holder.reset();
  secondRun.join();
  thirdRun.join();
  EXPECT_EQ(secondSaw, 1);
  EXPECT_EQ(thirdSaw, 2);
  EXPECT_EQ(runningJobs(slot), 0u);
}

TEST(JobSlotTakeOver, FinishedAndKeylessRunsAreLeftAlone) {
  JobSlot slot;
  Fired first, keyless;
  JobTicket done(slot, first.handle(), "", "k");
  done.takeOver();
  EXPECT_TRUE(done.finish());
  EXPECT_EQ(runningJobs(slot), 0u);
  // Nothing holds the key any more: the next run starts at once.
  JobTicket next(slot, {}, "", "k");
  next.takeOver();
  EXPECT_EQ(first.count(), 0);

  JobTicket plain(slot, keyless.handle());
  JobTicket emptyKey(slot, {}, "", "");
  emptyKey.takeOver();
  EXPECT_EQ(keyless.count(), 0);
  EXPECT_FALSE(plain.cancelled());
  // The kind's own cancel still reaches every run.
  cancelSlot(slot);
  EXPECT_EQ(keyless.count(), 1);
  EXPECT_TRUE(next.cancelled());
  EXPECT_TRUE(emptyKey.cancelled());
  EXPECT_EQ(first.count(), 0);
}

// The earlier run has its ticket but has not come to its take-over when the later one takes the
// key over: the later still finds it, because the key came with the ticket.
TEST(JobSlotTakeOver, ALaterRunThatComesFirstStillFindsTheEarlierOne) {
  JobSlot slot;
  Fired first;
  auto earlier = std::make_unique<JobTicket>(slot, first.handle(), "", "k");
  std::atomic<bool> earlierGone{false};
  bool sawEarlierGone = false;
  std::thread later([&] {
    JobTicket t(slot, {}, "", "k");
    t.takeOver();
    sawEarlierGone = earlierGone.load();
  });
  ASSERT_TRUE(first.waitFor(1));
  EXPECT_TRUE(earlier->cancelled());
  earlier->takeOver();  // nothing before it holds the key: back at once
  EXPECT_FALSE(earlier->finish());
  earlierGone = true;
  earlier.reset();
  later.join();
  EXPECT_TRUE(sawEarlierGone);
}
