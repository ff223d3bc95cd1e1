// Process entry: one window per user, then App and its operations bound to the window; the end
// leaves calls and jobs that outlive the window's grace be (see endProcess).
#include <string>

#include "core/log.h"
#include "core/registry.h"
#include "platform/process_end.h"
#include "platform/single_window.h"
#include "platform/window.h"
#include "shell/app.h"
#include "shell/globals.h"
#include "shell/media_server.h"
#include "shell/own_folders.h"
#include "shell/operations.h"
#include "shell/paths.h"
#include "shell/settings.h"

int main() {
  // Before anything else: a second start only brings the first window forward.
  auto claim = q::claimWindow(q::configDir());
  if (!claim.ok()) {
    q::logErrLine("Error: " + claim.error().message());
    return 1;
  }
  if (claim->handedOver) {
    q::logLine("Window", "this user's window is open already: brought it forward");
    return 0;
  }
  q::initProcessValues();
  q::tidyOwnFolders();
  // Never destroyed: threads that outlive the window may still use them.
  static auto* app = new q::App();
  static auto* registry = new q::OperationRegistry();
  q::registerAllOperations(*registry, *app);

  q::WindowHooks hooks;
  hooks.onStartup = [](std::shared_ptr<q::WindowContext> ctx) {
    app->setWindowContext(std::move(ctx));
    q::startChunkFileServer();
  };
  hooks.onShutdown = [] { (void)q::ClearPageState(); };
  q::WindowShellOptions options;
  options.presentRequests = claim->presentRequests;

  q::Status st = q::runWindowShell(*registry, hooks, options);
  if (!st.ok()) {
    q::logErrLine("Error: " + st.error().message());
    q::endProcess(1);  // a failed window shell is not a success
  }
  q::endProcess(0);
}
