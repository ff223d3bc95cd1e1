// What the window shell hands to App at start-up: the event bus, the dialogs, the parent context
// of jobs and a way to quit. Tests and the browser-test harness build their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/events.h"

namespace q {

class DialogProvider;

struct WindowContext {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<DialogProvider> dialogs;  // none: every dialog reports a cancel
  ContextPtr ctx = background();            // parent of jobs
  std::function<void()> quit;               // asks the window shell to end the application
  std::string platform = "linux";           // "windows", "darwin" or "linux"
};

}  // namespace q
