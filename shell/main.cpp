// Process entry: make App, bind its operations to the window, hand control to the window shell.
#include <string>

#include "core/log.h"
#include "core/registry.h"
#include "platform/window.h"
#include "shell/app.h"
#include "shell/globals.h"
#include "shell/media_server.h"
#include "shell/own_folders.h"
#include "shell/operations.h"
#include "shell/settings.h"

int main() {
  q::initProcessValues();
  q::tidyOwnFolders();
  static q::App app;
  static q::OperationRegistry registry;
  q::registerAllOperations(registry, app);

  q::WindowHooks hooks;
  hooks.onStartup = [](std::shared_ptr<q::WindowContext> ctx) {
    app.setWindowContext(std::move(ctx));
    q::startChunkFileServer();
  };
  hooks.onShutdown = [] { (void)q::ClearPageState(); };

  q::Status st = q::runWindowShell(registry, hooks);
  if (!st.ok()) {
    q::logErrLine("Error: " + st.error().message());
    return 1;  // a failed window shell is not a success
  }
  return 0;
}
