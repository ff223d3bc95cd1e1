// Standalone fake back end for browser tests: prints FAKE_BACKEND_URL=<url> when ready and runs
// until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/fakes/backend/fake_backend.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  q::fake::FakeBackend fb;
  fb.enableControl(true);
  if (fb.start(port) <= 0) {
    std::cerr << "fake-backend: cannot listen\n";
    return 1;
  }
  std::cout << "FAKE_BACKEND_URL=" << fb.url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  fb.stop();
  return 0;
}
