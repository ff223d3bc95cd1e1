/*
 * Derives contexts from background() or from one another, ends them through the returned cancel
 * function or by letting a deadline pass, then reads done(), reason() and err(). An end travels
 * from parent to child and takes the parent's reason with it. Time limits in the checks are far
 * from the expected times, so a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"

using namespace q;
using namespace std::chrono_literals;

TEST(Context, CancelAndDeadlineAreToldApart) {
  auto [c1, cancel1] = withCancel(background());
  EXPECT_FALSE(c1->done());
  EXPECT_FALSE(c1->err().has_value());
  cancel1();
  ASSERT_TRUE(c1->done());
  EXPECT_EQ(c1->reason(), Context::Reason::Cancelled);
  EXPECT_TRUE(c1->err()->is(ErrorKind::Cancelled));
  EXPECT_EQ(c1->err()->message(), "context canceled");

  auto [c2, cancel2] = withTimeout(background(), 30ms);
  EXPECT_TRUE(c2->waitFor(2s));
  EXPECT_EQ(c2->reason(), Context::Reason::DeadlineExceeded);
  EXPECT_TRUE(c2->err()->is(ErrorKind::Timeout));
  cancel2();  // after the deadline: the reason stays
  EXPECT_EQ(c2->reason(), Context::Reason::DeadlineExceeded);
}

TEST(Context, ParentEndsChildrenWithItsReason) {
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrand] = withTimeout(child, 10s);
  std::atomic<int> fired{0};
  grandchild->onDone([&] { ++fired; });
  cancelParent();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->reason(), Context::Reason::Cancelled);
  // Read with no wait after cancelParent(), so the callback must have run, once, before that call
  // returned.
  EXPECT_EQ(fired.load(), 1);

  // A child of an ended parent starts ended; a callback added late runs at once.
  auto [late, cancelLate] = withCancel(parent);
  EXPECT_TRUE(late->done());
  bool ran = false;
  late->onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, ChildDeadlineNeverLaterThanParents) {
  auto [parent, c1] = withTimeout(background(), 40ms);
  auto [child, c2] = withTimeout(parent, 10s);
  ASSERT_TRUE(child->deadline().has_value());
  EXPECT_LE(*child->deadline(), *parent->deadline());
  // The 2s wait is shorter than the 10s the child asked for, so it can succeed only through the
  // parent's 40ms limit.
  EXPECT_TRUE(child->waitFor(2s));
  EXPECT_EQ(child->reason(), Context::Reason::DeadlineExceeded);
}

TEST(Context, ManyShortLivedChildrenDoNotPileUpInTheParent) {
  auto [parent, cancel] = withCancel(background());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = withCancel(parent);
    cc();
  }
  // Cancelling the parent touches no stale registrations (ASan would see a use after free).
  cancel();
  SUCCEED();
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = withCancel(background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto t0 = Clock::now();
  // False means the sleep was cut short; the 5s bound below separates the cancel at about 20ms
  // from the full 10s.
  EXPECT_FALSE(sleepFor(ctx, 10s));
  EXPECT_LT(Clock::now() - t0, 5s);
  t.join();
}
