/*
 * Checks that lowering priority affects one thread and those it starts later, and that the
 * examiners' step count follows an environment variable. The lowering happens in a spawned thread,
 * because an unprivileged process usually cannot raise its priority again and the test runner's
 * own thread must keep its value.
 */
#include "roles/thread_priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace q;

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndWhatItStarts) {
  const int base = thisThreadNice();
  // -100 lies outside the nice range of -20 to 19, so a value never assigned cannot pass as a
  // result.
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
  // The sum is capped at 19: base 0 gives 3, base 18 gives 19.
  EXPECT_EQ(lowered, std::min(19, base + 3));
  EXPECT_EQ(child, lowered);
  EXPECT_EQ(again, 19);
  EXPECT_EQ(unchanged, 19);
  // The thread that started the others keeps its own.
  EXPECT_EQ(thisThreadNice(), base);
}

TEST(ThreadPriority, ExaminersTakeTheLowestUnlessTheTestsSettingSaysOtherwise) {
  struct Case {
    const char* value;
    int steps;
  };
  // Whole numbers from 0 to 19 are taken; unset, empty, out of range or trailing text falls back
  // to the default.
  for (const Case& c : {Case{nullptr, kExamineNiceSteps}, Case{"", kExamineNiceSteps}, Case{"0", 0}, Case{"7", 7},
                        Case{"19", 19}, Case{"20", kExamineNiceSteps}, Case{"-1", kExamineNiceSteps},
                        Case{"5x", kExamineNiceSteps}}) {
    if (c.value == nullptr) ::unsetenv("QUIMBREL_TEST_EXAMINE_NICE");
    else ::setenv("QUIMBREL_TEST_EXAMINE_NICE", c.value, 1);
    EXPECT_EQ(examineNiceSteps(), c.steps) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(kExamineNiceSteps, 19);
  ::unsetenv("QUIMBREL_TEST_EXAMINE_NICE");
}
