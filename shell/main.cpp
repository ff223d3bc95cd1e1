// Process entry: one window per user, then App and its operations bound to the window; the end
// leaves calls and jobs that outlive the window's grace be (see endProcess).
#include <string>

#include "core/log.h"
#include "core/registry.h"
#include "platform/media_buffering.h"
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
  // Still one thread: the web processes started later inherit it.
  q::applyWebViewMediaEnvironment();
  // Before anything else: a second start only brings the first window forward. Without a claim
  // (no settings folder to hold it in) the window still opens.
  static q::WindowClaim claim;
  if (auto claimed = q::claimWindow(q::configDir()); !claimed.ok()) {
    q::logLine("Window", "opening without the one-window check: " + claimed.error().message());
  } else if (claimed->handedOver) {
    q::logLine("Window", "this user's window is open already: brought it forward");
    return 0;
  } else if (claimed->heldElsewhere) {
    // A second window would share the first one's stores.
    q::logErrLine("程序已在运行：另一个窗口占用了同一设置目录，但没有响应（" + q::configDir() + "）");
    return 1;
  } else {
    claim = *claimed;
  }
  q::initProcessValues();
  q::tidyOwnFolders(q::projectLeftoverSweeps(), q::workShapes());
  // Never destroyed: threads that outlive the window may still use them.
  static auto* app = new q::App();
  static auto* registry = new q::OperationRegistry();
  q::registerAllOperations(*registry, *app);

  q::WindowHooks hooks;
  hooks.onStartup = [](std::shared_ptr<q::WindowContext> ctx) {
    app->setWindowContext(std::move(ctx));
    q::startChunkFileServer();
  };
  hooks.onClosed = [] { q::releaseWindow(claim); };
  hooks.onShutdown = [] { (void)q::ClearPageState(); };
  q::WindowShellOptions options;
  options.presentRequests = claim.presentRequests;
  options.keepPresentChannel = [] { return q::keepRequestChannel(claim); };

  q::Status st = q::runWindowShell(*registry, hooks, options);
  if (!st.ok()) {
    q::logErrLine("Error: " + st.error().message());
    q::endProcess(1);  // a failed window shell is not a success
  }
  q::endProcess(0);
}
