/*
 * Checks the queue that carries events and replies to the page on the GLib main loop. Emitting or
 * posting a reply just queues; the callback given to create receives events as an array of [name,
 * arguments] pairs once the default main context is iterated. The tests therefore queue first and
 * then turn the loop themselves, which also keeps the callbacks on the test's own thread.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>
#include <vector>

#include "platform/page_queue.h"

using namespace q;

namespace {

// Runs the default main context until `done` or a generous limit.
void spinUntil(const std::function<bool()>& done) {
  const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
}

struct Seen {
  std::vector<json> batches;
  std::vector<std::string> order;  // "e:<name>" or "r:<n>"
};

}  // namespace

TEST(PageQueue, OneTurnDeliversEverythingQueuedSinceTheLastInOrder) {
  Seen seen;
  auto q = PageQueue::create([&](json&& b) {
    // The names are noted before the batch is moved away in the next statement.
    for (const auto& d : b) seen.order.push_back("e:" + d[0].get<std::string>());
    seen.batches.push_back(std::move(b));
  });
  q->emit("a", 1);
  q->emitPageEvent("b", json::array({1, "x"}));
  q->postReply([&] { seen.order.push_back("r:1"); });
  q->emit("c", json{{"k", true}});
  spinUntil([&] { return seen.order.size() == 4; });
  EXPECT_EQ(seen.order, (std::vector<std::string>{"e:a", "e:b", "r:1", "e:c"}));
  ASSERT_EQ(seen.batches.size(), 2u);  // the reply splits the turn's events
  EXPECT_EQ(seen.batches[0], json::parse(R"([["a",[1]],["b",[1,"x"]]])"));
  EXPECT_EQ(seen.batches[1], json::parse(R"([["c",[{"k":true}]]])"));
  // Two batches and a reply still count as one turn, because everything was queued before the loop
  // first ran.
  EXPECT_EQ(q->turns(), 1);
}

TEST(PageQueue, KeepsEachThreadsOrderAndLosesNothing) {
  constexpr int kThreads = 6, kEach = 500;
  std::vector<std::vector<int>> got(kThreads);
  int total = 0;
  auto q = PageQueue::create([&](json&& b) {
    for (const auto& d : b) {
      // An event here looks like ["p",[{"t":2,"i":7}]], so d[1][0] is the object with thread and
      // index. No lock is needed, as this runs in spinUntil after the joins.
      got[d[1][0]["t"].get<int>()].push_back(d[1][0]["i"].get<int>());
      ++total;
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q->emit("p", json{{"t", t}, {"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  spinUntil([&] { return total == kThreads * kEach; });
  ASSERT_EQ(total, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[t][i], i) << "thread " << t;
  }
  // One turn may carry many events, so 3000 turns is the upper limit, not the expected number.
  EXPECT_LE(q->turns(), kThreads * kEach);
}

TEST(PageQueue, NothingIsDeliveredAfterClose) {
  int sent = 0, replies = 0;
  auto q = PageQueue::create([&](json&&) { ++sent; });
  q->emit("before", 1);
  q->postReply([&] { ++replies; });
  q->close();
  q->emit("after", 2);
  q->postReply([&] { ++replies; });
  // FALSE keeps an iteration from blocking when nothing is pending; five of them give a turn
  // scheduled before close the chance to run.
  for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(replies, 0);
}

TEST(PageQueue, TheQueueOutlivesItsOwnerUntilThePendingTurnRan) {
  int sent = 0;
  {
    auto q = PageQueue::create([&](json&&) { ++sent; });
    // The only handle in the test goes away at the closing brace, with the turn still pending, so
    // that turn must keep the queue alive itself.
    q->emit("x", 1);
  }
  spinUntil([&] { return sent == 1; });
  EXPECT_EQ(sent, 1);
}
