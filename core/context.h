// Cancellation tree with deadlines. A child ends when its parent ends, when it is cancelled, or
// when its deadline passes; err() tells a cancel apart from a passed deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace q {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  enum class Reason { None, Cancelled, DeadlineExceeded };
  using CallbackId = std::uint64_t;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool done() const;
  Reason reason() const;
  // "context canceled" (kind Cancelled) or "context deadline exceeded" (kind Timeout); none while
  // the context is live.
  std::optional<Error> err() const;
  // Waits until the context ends or `d` passes; true when it has ended.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (none without one); never negative.
  std::optional<std::chrono::milliseconds> remaining() const;

  // Runs `cb` once when the context ends (at once, on this thread, if it has ended already).
  // Callbacks run outside the context's lock and must not block for long.
  CallbackId onDone(std::function<void()> cb);
  void removeCallback(CallbackId id);

 private:
  friend std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr&, Clock::time_point);
  friend std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr&);
  friend class DeadlineTimer;
  void finish(Reason r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Reason reason_ = Reason::None;
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  // Registration with the parent, removed when this context ends first.
  std::weak_ptr<Context> parent_;
  CallbackId parentCb_ = 0;
};

// The root: never ends.
ContextPtr background();
std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr& parent, Clock::time_point when);
std::pair<ContextPtr, CancelFunc> withTimeout(const ContextPtr& parent,
                                              std::chrono::milliseconds d);

// Sleeps for `d` unless the context ends first; false when it ended.
bool sleepFor(const ContextPtr& ctx, std::chrono::milliseconds d);

}  // namespace q
