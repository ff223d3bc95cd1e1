#include "platform/single_window.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/log.h"

namespace q {

namespace {

bool isFifoAt(const fs::path& fifo, int fd) {
  struct stat at {}, held {};
  return fd >= 0 && ::lstat(fifo.c_str(), &at) == 0 && S_ISFIFO(at.st_mode) && ::fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// The reading end, made anew when what stands at the name is not a FIFO (a folder there is set
// aside). Opened for reading and writing so that it never reports an end when a later start
// closes its side.
Result<int> openRequests(const fs::path& fifo) {
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      if (::rmdir(fifo.c_str()) != 0) {
        auto aside = setAsideDamaged(fifo);
        if (!aside.ok()) return Error("cannot replace " + fifo.string() + ": " + aside.error().message());
      }
    } else if (::unlink(fifo.c_str()) != 0) {
      return Error("cannot replace " + fifo.string() + ": " + errnoText(errno));
    }
  }
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST)
    return Error("cannot make " + fifo.string() + ": " + errnoText(errno));
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error("cannot open " + fifo.string() + ": " + errnoText(errno));
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !S_ISFIFO(held.st_mode)) {
    ::close(fd);
    return Error("not a FIFO: " + fifo.string());
  }
  return fd;
}

// Asks the first window to come forward; false while the name holds no FIFO with a reader
// (ENXIO), so a file or folder in its place never counts as an answer.
bool askFirst(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // A full FIFO already holds requests enough.
  (void)!::write(fd, "1", 1);
  ::close(fd);
  return true;
}

}  // namespace

Result<WindowClaim> claimWindow(const fs::path& settingsDir, std::chrono::milliseconds wait) {
  if (Status s = makeDirs(settingsDir, 0700); !s.ok()) return s.error();
  const fs::path lockFile = settingsDir / ".window.lock";
  const fs::path fifo = settingsDir / ".window.fifo";
  const int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return Error("cannot open " + lockFile.string() + ": " + errnoText(errno));
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      WindowClaim first;
      first.lock = lockFd;
      first.fifo = fifo;
      // Without its channel this is still the one window: later starts find the lock and stay
      // away, and the channel is made again later.
      auto fd = openRequests(fifo);
      if (fd.ok()) first.presentRequests = *fd;
      else logLine("Window", "no channel for later starts yet: " + fd.error().message());
      return first;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int e = errno;
      ::close(lockFd);
      return Error("cannot lock " + lockFile.string() + ": " + errnoText(e));
    }
    if (askFirst(fifo)) {
      ::close(lockFd);
      WindowClaim later;
      later.handedOver = true;
      return later;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(lockFd);
      WindowClaim later;
      later.heldElsewhere = true;
      return later;
    }
    // The first one is between its lock and its FIFO, on its way out, or making its channel
    // again: try both again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int keepRequestChannel(WindowClaim& claim) {
  if (claim.lock < 0 || claim.fifo.empty()) return claim.presentRequests;
  if (isFifoAt(claim.fifo, claim.presentRequests)) return claim.presentRequests;
  auto fd = openRequests(claim.fifo);
  if (!fd.ok()) {
    logLine("Window", "cannot make the channel for later starts again: " + fd.error().message());
    return claim.presentRequests;
  }
  logLine("Window", "the channel for later starts was gone: made it again");
  if (claim.presentRequests >= 0) ::close(claim.presentRequests);
  claim.presentRequests = *fd;
  return claim.presentRequests;
}

void releaseWindow(WindowClaim& claim) {
  for (int* fd : {&claim.presentRequests, &claim.lock}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool takePresentRequests(int fd) {
  char buf[256];
  bool any = false;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) any = true;
  return any;
}

}  // namespace q
