// The window shell: one frameless window with the page in a web view, App's operations bound by
// name and the event bus. Returns when the window has closed and the shut-down hook has run: the
// jobs' parent context is cancelled first, and running calls get a grace to end in before the hook
// runs (calls that outlast it are left running: the caller ends the process without tearing down
// what they use).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/registry.h"
#include "platform/window_context.h"

namespace q {

struct WindowHooks {
  std::function<void(std::shared_ptr<WindowContext>)> onStartup;
  // The window has gone; the jobs' cancel and the calls' grace come next.
  std::function<void()> onClosed;
  std::function<void()> onShutdown;
};

// Fixed window options.
inline constexpr const char* kWindowTitle = "QUIMBREL 项目工作台";
inline constexpr int kWindowWidth = 1480;
inline constexpr int kWindowHeight = 860;
inline constexpr int kWindowMinWidth = 1120;
inline constexpr int kWindowMinHeight = 620;
inline constexpr const char* kAppOrigin = "quimbrel://app";

// What tests change; the program runs with the defaults.
struct WindowShellOptions {
  std::string pageDir;  // serve the page from this folder instead of the embedded files
  std::string dataDir;  // web view data instead of webViewDataDir()
  std::string startPath = "index.html";
  // Opens a link outside the app; default: xdg-open.
  std::function<void(const std::string& uri)> openExternal;
  bool consoleToStdout = false;
  // On the main thread once the window is shown, with the GtkWindow and the WebKitWebView.
  std::function<void(void* gtkWindow, void* webView)> onShown;
  // Readable when another start asks for this window (claimWindow): it then comes forward.
  int presentRequests = -1;
  // Called every two seconds: keeps the channel of presentRequests there and answers the
  // descriptor to read from now (keepRequestChannel); none: the descriptor stays as it is.
  std::function<int()> keepPresentChannel;
  // How long running calls may take to end once the window has closed.
  std::chrono::milliseconds callGrace = std::chrono::seconds(5);
};

// $XDG_DATA_HOME/QuimbrelData (default ~/.local/share/QuimbrelData).
std::filesystem::path quimbrelDataRoot();
// Where the web view keeps its storage: a folder below quimbrelDataRoot().
std::filesystem::path webViewDataDir();

Status runWindowShell(const OperationRegistry& registry, const WindowHooks& hooks);
Status runWindowShell(const OperationRegistry& registry, const WindowHooks& hooks,
                      const WindowShellOptions& options);

}  // namespace q
