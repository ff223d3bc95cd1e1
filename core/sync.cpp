/*
 * Counts free permits under mu_; blocked takers sleep on cv_ until a release, or the end of their
 * context, wakes them.
 */
#include "core/sync.h"

namespace q {

void Semaphore::acquire() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0; });
  --free_;
}

bool Semaphore::acquire(const ContextPtr& ctx) {
  if (!ctx) {
    acquire();
    return true;
  }
  // Wake this waiter when the context ends; the callback only takes the lock to notify.
  const auto id = ctx->onDone([this] {
    // Without the lock, the wake could fall between a waiter's check and its sleep and be lost.
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || ctx->done(); });
    if (free_ > 0 && !ctx->done()) {
      --free_;
      got = true;
    }
  }
  ctx->removeCallback(id);
  return got;
}

bool Semaphore::tryAcquire() {
  std::lock_guard<std::mutex> lk(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void Semaphore::release() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (free_ < capacity_) ++free_;
  }
  // Waking only one could pick a waiter whose context has ended, leaving the permit free while
  // others sleep.
  cv_.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard<std::mutex> lk(mu_);
  return free_;
}

}  // namespace q
