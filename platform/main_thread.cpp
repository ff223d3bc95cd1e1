/*
 * Hands a function from any thread to the GLib main loop and blocks the caller until it has run or
 * the loop has ended. One process-wide State holds the loop's status, the main thread's id and the
 * condition variable; its mutex also guards the flags of each Task. A call made on the main thread
 * runs directly, since waiting there would block the loop that has to do the work.
 */
#include "platform/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace q {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::thread::id mainId;
};

State& state() {
  static State s;
  return s;
}

struct Task {
  std::function<void()> fn;
  bool started = false;
  bool done = false;
  bool abandoned = false;
};

}  // namespace

void setMainLoopOpen(bool open) {
  auto& s = state();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.open = open;
    s.mainId = std::this_thread::get_id();
  }
  s.cv.notify_all();
}

bool onMainThread() {
  auto& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.open && s.mainId == std::this_thread::get_id();
}

bool runOnMainThread(const std::function<void()>& fn) {
  if (onMainThread()) {
    fn();
    return true;
  }
  auto& s = state();
  auto task = std::make_shared<Task>();
  task->fn = fn;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.open) return false;
  }
  // GLib carries only a raw pointer, so the source gets its own heap-held reference, which the
  // destroy callback deletes whether or not the function ran.
  auto* hold = new std::shared_ptr<Task>(task);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto t = *static_cast<std::shared_ptr<Task>*>(p);
        auto& st = state();
        {
          std::lock_guard<std::mutex> lk(st.mu);
          // The waiter has already returned, so anything `fn` captured by reference from its stack
          // may be gone.
          if (t->abandoned) return G_SOURCE_REMOVE;
          t->started = true;
        }
        t->fn();
        {
          std::lock_guard<std::mutex> lk(st.mu);
          t->done = true;
        }
        st.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      hold, [](gpointer p) { delete static_cast<std::shared_ptr<Task>*>(p); });
  std::unique_lock<std::mutex> lk(s.mu);
  // A task already running finishes even when the loop is told to end meanwhile.
  s.cv.wait(lk, [&] { return task->done || (!s.open && !task->started); });
  if (!task->done) task->abandoned = true;
  return task->done;
}

}  // namespace q
