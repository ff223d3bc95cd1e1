// quimbrel-harness: the real operations of every subsystem with the built page, served to a
// browser on 127.0.0.1. Prints QUIMBREL_HARNESS_URL=<url> when ready and runs until SIGTERM or
// SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/log.h"
#include "shell/app.h"
#include "shell/config.h"
#include "shell/globals.h"
#include "shell/media_server.h"
#include "shell/operations.h"
#include "shell/settings.h"
#include "tests/harness/bridge_server.h"

namespace {

int usage() {
  std::cerr << "usage: quimbrel-harness [--port N] [--app-dir DIR] [--config-home DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string appDir, configHome;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--port") {
      port = std::atoi(v.c_str());
    } else if (a == "--app-dir") {
      appDir = v;
    } else if (a == "--config-home") {
      configHome = v;
    } else {
      return usage();
    }
  }
  // Before any thread starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!configHome.empty()) ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  if (!appDir.empty()) q::setAppDirOverride(appDir);

  q::initProcessValues();
  static q::App app;
  static q::OperationRegistry registry;
  q::registerAllOperations(registry, app);

  q::harness::BridgeServerOptions opts;
  opts.onQuit = [] { q::logLine("Harness", "the page asked to quit"); };
  static q::harness::BridgeServer server(registry, opts);
  if (server.start(port) <= 0) {
    std::cerr << "quimbrel-harness: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  // The same start-up hook as the window's.
  app.setWindowContext(server.windowContext());
  q::startChunkFileServer();

  std::cout << "QUIMBREL_HARNESS_URL=" << server.pageUrl() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  (void)q::ClearPageState();
  return 0;
}
