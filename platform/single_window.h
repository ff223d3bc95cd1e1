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
  bool handedOver = false;   // another window runs and was asked to come forward: end now
  int presentRequests = -1;  // the first window's end of the FIFO: readable when asked to come forward
  int lock = -1;             // held until released
};

// Claims the window of `settingsDir`. `wait` bounds how long a later start tries to reach a first
// one that holds the lock but has no reader on the FIFO (between the two at its start, or
// releasing them at its end).
Result<WindowClaim> claimWindow(const std::filesystem::path& settingsDir,
                                std::chrono::milliseconds wait = std::chrono::seconds(5));
// Gives the window up once it has closed, while the process still ends its work: a start from
// then on opens a window of its own rather than ask one that is going. The reader goes first, so a
// later start never finds the lock held with a reader that will not come forward.
void releaseWindow(WindowClaim& claim);

// Reads what the FIFO holds without blocking; answers whether any request came.
bool takePresentRequests(int fd);

}  // namespace q
