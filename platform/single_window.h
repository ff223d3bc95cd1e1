// One window per user: the first start of the window program on a settings folder holds
// ".window.lock" there for its life and reads ".window.fifo"; a later start finds the lock taken,
// writes a byte into the FIFO (the first window comes forward) and ends. Files in the user's own
// 0700 settings folder need no session bus, so this works under Xvfb too.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/error.h"

namespace q {

struct WindowClaim {
  bool handedOver = false;  // another window runs and was asked to come forward: end now
  int presentRequests = -1;  // the first window's end of the FIFO: readable when asked to come forward
};

// Claims the window of `settingsDir`. The descriptors are the process's for its life. `wait`
// bounds how long a later start tries to reach a first one that holds the lock but has not
// opened its FIFO yet (or is on its way out).
Result<WindowClaim> claimWindow(const std::filesystem::path& settingsDir,
                                std::chrono::milliseconds wait = std::chrono::seconds(5));

// Reads what the FIFO holds without blocking; answers whether any request came.
bool takePresentRequests(int fd);

}  // namespace q
