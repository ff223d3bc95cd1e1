// Standalone fake back end for browser tests and the demo: prints FAKE_BACKEND_URL=<url> when
// ready and runs until SIGTERM or SIGINT.
// Requests nothing answers are told on stderr.
//   fake-backend [--port N] [--seed demo [--demo-dir DIR] [--face-picture FILE] [--section-seconds N]
//                [--projects-dir DIR]]
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/backend/demo_seed.h"
#include "tests/fakes/backend/fake_backend.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string seed;
  q::fake::DemoOptions demo{"demo-world", ""};
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--seed") seed = argv[i + 1];
    if (a == "--demo-dir") demo.dir = argv[i + 1];
    if (a == "--face-picture") demo.facePicture = argv[i + 1];
    if (a == "--section-seconds") demo.sectionSeconds = std::atoi(argv[i + 1]);
    if (a == "--projects-dir") demo.projectsDir = argv[i + 1];
  }
  if (!seed.empty() && seed != "demo") {
    std::cerr << "fake-backend: unknown seed " << seed << " (known: demo)\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  q::fake::FakeBackend fb;
  fb.enableControl(true);
  fb.reportUnscripted(true);
  if (fb.start(port) <= 0) {
    std::cerr << "fake-backend: cannot listen" << (port > 0 ? " on port " + std::to_string(port) : "") << "\n";
    return 1;
  }
  // seeded before the address is told, so whoever waits for it finds the world ready
  if (seed == "demo") {
    if (auto err = q::fake::seedDemo(fb, demo); !err.empty()) {
      std::cerr << "fake-backend: " << err << "\n";
      fb.stop();
      return 1;
    }
  }
  std::cout << "FAKE_BACKEND_URL=" << fb.url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  fb.stop();
  return 0;
}
