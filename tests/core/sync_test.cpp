/*
 * Drives Once, Semaphore and BoundedQueue from real threads to check what waiting callers get
 * back. Short sleeps make it likely that another thread is already inside a build or blocked on a
 * full queue before the next step runs. Results written by worker threads are read only after
 * those threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sync.h"

using namespace q;
using namespace std::chrono_literals;

TEST(Once, ConcurrentFirstCallersShareOneBuild) {
  Once<int> once;
  std::atomic<int> builds{0};
  std::vector<std::thread> ts;
  std::vector<int> seen(16, 0);
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      const auto& r = once.get([&]() -> Result<int> {
        ++builds;
        // Holds the first build open for 30 ms so that other callers arrive while it runs and have
        // to wait for its result.
        std::this_thread::sleep_for(30ms);
        return 42;
      });
      seen[static_cast<std::size_t>(i)] = r.ok() ? *r : -1;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
}

TEST(Once, KeepsTheError) {
  Once<int> once;
  int builds = 0;
  auto build = [&]() -> Result<int> {
    ++builds;
    return Error("no model");
  };
  EXPECT_EQ(once.get(build).error().message(), "no model");
  EXPECT_EQ(once.get(build).error().message(), "no model");
  EXPECT_EQ(builds, 1);
}

TEST(Semaphore, BlocksWhenFullAndWakesOnCancel) {
  Semaphore s(2);
  EXPECT_TRUE(s.tryAcquire());
  EXPECT_TRUE(s.tryAcquire());
  EXPECT_FALSE(s.tryAcquire());
  auto [ctx, cancel] = withCancel(background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(s.acquire(ctx));  // cancelled while waiting: no slot taken
  t.join();
  s.release();
  EXPECT_TRUE(s.acquire(background()));
  EXPECT_EQ(s.available(), 0u);
  s.release();
  s.release();
  s.release();  // one release too many does not grow the capacity
  EXPECT_EQ(s.available(), 2u);
}

TEST(Semaphore, NeverMoreHoldersThanCapacity) {
  Semaphore s(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&] {
      SemaphoreSlot slot(s);
      int now = ++inside;
      int p = peak.load();
      // Raises the peak to now unless a value at least as high is stored; a failed exchange
      // reloads p, so the comparison repeats against the fresh value.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
}

TEST(BoundedQueue, CloseRefusesPutsAndDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.put(1));
  EXPECT_TRUE(q.put(2));
  std::atomic<bool> thirdDone{false};
  std::thread producer([&] {
    thirdDone = q.put(3);  // blocks until there is room
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.get().value(), 1);
  // The join must come before close, since a put still waiting at that moment would be refused and
  // 3 would be missing below.
  producer.join();
  EXPECT_TRUE(thirdDone.load());
  q.close();
  EXPECT_FALSE(q.put(4));
  EXPECT_EQ(q.get().value(), 2);
  EXPECT_EQ(q.get().value(), 3);
  EXPECT_FALSE(q.get().has_value());
}

TEST(BoundedQueue, BlockedProducerIsReleasedByClose) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.put(1));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = q.put(2) ? 1 : 0; });
  // If the producer starts late the result is still 0, because a put on a closed queue is refused
  // too.
  std::this_thread::sleep_for(20ms);
  q.close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
}
