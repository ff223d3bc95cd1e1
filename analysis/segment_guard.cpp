/*
 * Keeps one process-wide table of held (project code, segment) keys, plus a per-thread set of the
 * keys that thread took itself. acquire() waits until the key leaves the table; the owning guard's
 * destructor clears it from both and wakes the waiters.
 */
#include "analysis/segment_guard.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace q {

namespace {

struct Table {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::pair<std::string, int>> held;
};

Table& table() {
  static Table t;
  return t;
}

thread_local std::set<std::pair<std::string, int>> tHeld;

}  // namespace

std::optional<SegmentGuard> SegmentGuard::acquire(const ContextPtr& ctx, const std::string& projectCode,
                                                  int segment) {
  auto key = std::make_pair(projectCode, segment);
  // Tested before the lock and the context, so a nested call never waits on its own thread, and
  // its guard releases nothing.
  if (tHeld.count(key) != 0) return SegmentGuard(key, false);
  Table& t = table();
  std::unique_lock<std::mutex> lk(t.mu);
  // The context has no way to wake this wait, so it is looked at every few milliseconds.
  while (t.held.count(key) != 0) {
    if (ctx && ctx->done()) return std::nullopt;
    t.cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  if (ctx && ctx->done()) return std::nullopt;
  t.held.insert(key);
  tHeld.insert(key);
  return SegmentGuard(key, true);
}

SegmentGuard::~SegmentGuard() {
  if (!owns_) return;
  Table& t = table();
  {
    std::lock_guard<std::mutex> lk(t.mu);
    t.held.erase(key_);
  }
  // The set is per thread, so an owning guard must end on the thread that acquired it.
  tHeld.erase(key_);
  t.cv.notify_all();
}

}  // namespace q
