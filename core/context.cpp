/*
 * Cancellation and deadlines for a tree of contexts. A context ends once, through finish, which
 * records the reason, wakes waiters and runs the registered callbacks; a child registers such a
 * callback with its parent, so an ending travels down but never up. One detached thread serves the
 * deadlines from a time-ordered queue. Links between contexts are weak, so neither parent, timer
 * nor cancel function keeps a child alive.
 */
#include "core/context.h"

#include <thread>
#include <vector>

namespace q {

// One thread for every deadline in the process: contexts with deadlines are many and short-lived.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }

  void add(Clock::time_point when, const std::weak_ptr<Context>& ctx) {
    std::lock_guard<std::mutex> lk(mu_);
    // Only a new earliest deadline needs a wake-up; for later or equal ones the thread is already
    // due to wake in time.
    const bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, ctx);
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // The lock is released during the wait, but the entry stays valid because only this thread
        // erases from the queue. After any wake-up the front is read afresh, so an earlier
        // deadline added meanwhile is seen.
        cv_.wait_until(lk, first->first);
        continue;
      }
      std::vector<std::weak_ptr<Context>> due;
      const auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        due.push_back(queue_.begin()->second);
        queue_.erase(queue_.begin());
      }
      // Callbacks run by finish may create contexts with deadlines, and add() takes this same
      // mutex.
      lk.unlock();
      for (auto& w : due) {
        if (auto c = w.lock()) c->finish(Context::Reason::DeadlineExceeded);
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // A context cancelled early keeps its entry until the deadline comes; then the weak pointer is
  // empty or finish does nothing.
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
};

Context::~Context() {
  if (parentCb_ != 0) {
    if (auto p = parent_.lock()) p->removeCallback(parentCb_);
  }
}

bool Context::done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reason_ != Reason::None;
}

Context::Reason Context::reason() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reason_;
}

std::optional<Error> Context::err() const {
  switch (reason()) {
    case Reason::None:
      return std::nullopt;
    case Reason::Cancelled:
      return Error("context canceled", ErrorKind::Cancelled);
    case Reason::DeadlineExceeded:
      return Error("context deadline exceeded", ErrorKind::Timeout);
  }
  return std::nullopt;
}

bool Context::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return reason_ != Reason::None; });
}

void Context::wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return reason_ != Reason::None; });
}

// None means no deadline. Fractions are cut off, so 0.9 ms left reads as 0 although the deadline
// has not quite passed.
std::optional<std::chrono::milliseconds> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  return left;
}

// On a context that has already ended, the callback runs at once in the calling thread and 0 is
// returned, which removeCallback ignores. It runs outside the lock, so it may call reason().
Context::CallbackId Context::onDone(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (reason_ == Reason::None) {
      const CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

// Does not wait for a callback that finish has already taken out; that one may still run
// afterwards.
void Context::removeCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.erase(id);
}

void Context::finish(Reason r) {
  std::map<CallbackId, std::function<void()>> cbs;
  CallbackId parentCb = 0;
  std::weak_ptr<Context> parent;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The first reason wins; later calls do nothing, so no callback runs twice.
    if (reason_ != Reason::None) return;
    reason_ = r;
    cbs.swap(callbacks_);
    parentCb = parentCb_;
    parentCb_ = 0;
    parent = parent_;
  }
  cv_.notify_all();
  for (auto& [id, cb] : cbs) cb();
  if (parentCb != 0) {
    if (auto p = parent.lock()) p->removeCallback(parentCb);
  }
}

ContextPtr background() {
  static ContextPtr root = std::make_shared<Context>();
  return root;
}

std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr& parent, Clock::time_point when) {
  ContextPtr p = parent ? parent : background();
  auto child = std::make_shared<Context>();
  Clock::time_point effective = when;
  // The child never outlasts its parent: asking for 5 s under a parent with 2 s left gives 2 s.
  if (auto pd = p->deadline(); pd && *pd < effective) effective = *pd;
  child->deadline_ = effective;
  std::weak_ptr<Context> weak = child;
  // Register with the parent before arming the timer so a parent that already ended is seen.
  const Context::CallbackId id = p->onDone([weak, p_raw = p.get()] {
    if (auto c = weak.lock()) {
      c->finish(p_raw->reason());
    }
  });
  {
    std::lock_guard<std::mutex> lk(child->mu_);
    child->parent_ = p;
    // If the parent has already ended the child, there is nothing left to unregister, so 0 is
    // stored.
    child->parentCb_ = child->reason_ == Context::Reason::None ? id : 0;
  }
  if (child->reason() == Context::Reason::None) {
    // A deadline already reached ends the context before it is returned, without waiting for the
    // timer thread.
    if (effective <= Clock::now()) {
      child->finish(Context::Reason::DeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(effective, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->finish(Context::Reason::Cancelled);
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr& parent) {
  ContextPtr p = parent ? parent : background();
  auto child = std::make_shared<Context>();
  // Copied only so that remaining() can answer. The timer is not armed, because expiry arrives
  // through the parent's callback.
  child->deadline_ = p->deadline();
  std::weak_ptr<Context> weak = child;
  const Context::CallbackId id = p->onDone([weak, p_raw = p.get()] {
    if (auto c = weak.lock()) c->finish(p_raw->reason());
  });
  {
    std::lock_guard<std::mutex> lk(child->mu_);
    child->parent_ = p;
    child->parentCb_ = child->reason_ == Context::Reason::None ? id : 0;
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->finish(Context::Reason::Cancelled);
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> withTimeout(const ContextPtr& parent,
                                              std::chrono::milliseconds d) {
  return withDeadline(parent, Clock::now() + d);
}

bool sleepFor(const ContextPtr& ctx, std::chrono::milliseconds d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  // True means the full time passed; false means the context ended first, or had ended already.
  return !ctx->waitFor(d);
}

}  // namespace q
