// Once-only services, a cancellable counting semaphore and a closable bounded queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace q {

// Runs its builder once; the value or the error is kept for the life of the object and every
// caller, concurrent first callers included, gets the same result.
template <class T>
class Once {
 public:
  const Result<T>& get(const std::function<Result<T>()>& build) {
    std::call_once(flag_, [&] { result_.emplace(build()); });
    return *result_;
  }
  bool started() const { return result_.has_value(); }

 private:
  std::once_flag flag_;
  std::optional<Result<T>> result_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t capacity) : free_(capacity), capacity_(capacity) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire();
  // Waits for a slot unless `ctx` ends first; false (and no slot taken) when it ended.
  bool acquire(const ContextPtr& ctx);
  bool tryAcquire();
  void release();
  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  const std::size_t capacity_;
};

// Holds one slot for a scope.
class SemaphoreSlot {
 public:
  explicit SemaphoreSlot(Semaphore& s) : s_(&s) { s_->acquire(); }
  SemaphoreSlot(Semaphore& s, const ContextPtr& ctx) : s_(s.acquire(ctx) ? &s : nullptr) {}
  ~SemaphoreSlot() {
    if (s_ != nullptr) s_->release();
  }
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;
  bool held() const { return s_ != nullptr; }

 private:
  Semaphore* s_;
};

// Bounded FIFO. put() blocks while full; after close() a put is refused and get() drains what is
// left, then answers none.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue is closed (or `ctx` ended while waiting for room).
  bool put(T item, const ContextPtr& ctx = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return false;
      if (items_.size() < capacity_) break;
      if (ctx) {
        if (ctx->done()) return false;
        notFull_.wait_for(lk, std::chrono::milliseconds(20));
      } else {
        notFull_.wait(lk);
      }
    }
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // None once the queue is closed and empty (or `ctx` ended while waiting).
  std::optional<T> get(const ContextPtr& ctx = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!items_.empty()) break;
      if (closed_) return std::nullopt;
      if (ctx) {
        if (ctx->done()) return std::nullopt;
        notEmpty_.wait_for(lk, std::chrono::milliseconds(20));
      } else {
        notEmpty_.wait(lk);
      }
    }
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace q
