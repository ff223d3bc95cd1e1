/*
 * Gathers lines under a mutex and hands them over in batches from one worker thread. The mutex
 * guards pending_ and stopping_; stop() sets the flag, notifies and joins. onWake_ also runs with
 * an empty batch.
 */
#include "media/monitor.h"

#include <utility>

namespace q {

OutputMonitor::OutputMonitor(std::chrono::milliseconds interval, OnWake onWake)
    : interval_(interval), onWake_(std::move(onWake)) {
  thread_ = std::thread([this] { loop(); });
}

OutputMonitor::~OutputMonitor() { stop(); }

void OutputMonitor::addLine(std::string_view line) {
  std::lock_guard<std::mutex> lk(mu_);
  pending_.emplace_back(line);
}

void OutputMonitor::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OutputMonitor::wake() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapping empties the queue under the lock, so the callback runs unlocked and addLine need
    // not wait for it.
    lines.swap(pending_);
  }
  onWake_(lines);
}

void OutputMonitor::loop() {
  for (;;) {
    bool last;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_for(lk, interval_, [&] { return stopping_; });
      // Read before the wake, so a stop seen here is still followed by one delivery.
      last = stopping_;
    }
    wake();
    if (last) return;
  }
}

}  // namespace q
