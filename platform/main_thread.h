// Work that must run on the GTK main thread (dialogs, window calls) asked for from any thread.
#pragma once

#include <functional>

namespace q {

// Marks the calling thread as the main thread and the main loop as running (open) or ended.
void setMainLoopOpen(bool open);
bool onMainThread();

// Runs `fn` on the main thread and waits for it; at once when called there. False when the main
// loop is not running or ends before `fn` could run.
bool runOnMainThread(const std::function<void()>& fn);

}  // namespace q
