// The window shell: one frameless window with the page in a web view, App's operations bound by
// name and the event bus. Returns when the window has closed and the shut-down hook has run.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "core/registry.h"
#include "platform/window_context.h"

namespace q {

struct WindowHooks {
  std::function<void(std::shared_ptr<WindowContext>)> onStartup;
  std::function<void()> onShutdown;
};

Status runWindowShell(const OperationRegistry& registry, const WindowHooks& hooks);

}  // namespace q
