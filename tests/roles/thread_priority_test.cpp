#include "roles/thread_priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace q;

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndWhatItStarts) {
  const int base = thisThreadNice();
  int lowered = -100, child = -100, again = -100, unchanged = -100;
  std::thread t([&] {
    lowerThisThreadPriority(3);
    lowered = thisThreadNice();
    std::thread inner([&] { child = thisThreadNice(); });
    inner.join();
    // Never past the lowest priority.
    lowerThisThreadPriority(40);
    again = thisThreadNice();
    lowerThisThreadPriority(0);
    lowerThisThreadPriority(-5);
    unchanged = thisThreadNice();
  });
  t.join();
  EXPECT_EQ(lowered, std::min(19, base + 3));
  EXPECT_EQ(child, lowered);
  EXPECT_EQ(again, 19);
  EXPECT_EQ(unchanged, 19);
  // The thread that started the others keeps its own.
  EXPECT_EQ(thisThreadNice(), base);
}
