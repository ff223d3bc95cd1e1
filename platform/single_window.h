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
  // Another copy holds the lock but its channel took no request within the wait: end without a
  // window all the same, since a second one would share its stores.
  bool heldElsewhere = false;
  int presentRequests = -1;  // the first window's end of the FIFO: readable when asked to come forward
  int lock = -1;             // held until released
  std::filesystem::path fifo;
};

// Claims the window of `settingsDir`. `wait` bounds how long a later start tries to reach a first
// one that holds the lock but has no reader on the FIFO (between the two at its start, releasing
// them at its end, or with its channel broken until it makes it again). A first copy that cannot
// make its FIFO keeps the lock all the same (keepRequestChannel tries again).
Result<WindowClaim> claimWindow(const std::filesystem::path& settingsDir,
                                std::chrono::milliseconds wait = std::chrono::seconds(5));
// For the copy holding the lock, now and then: when the name no longer holds its FIFO (removed,
// or a file or folder in its place) what stands there is set aside or removed and a new FIFO
// made. Answers the descriptor to read requests from now (-1 when none could be made).
int keepRequestChannel(WindowClaim& claim);
// Gives the window up once it has closed, while the process still ends its work: a start from
// then on opens a window of its own rather than ask one that is going. The reader goes first, so a
// later start never finds the lock held with a reader that will not come forward.
void releaseWindow(WindowClaim& claim);

// Reads what the FIFO holds without blocking; answers whether any request came.
bool takePresentRequests(int fd);

}  // namespace q
