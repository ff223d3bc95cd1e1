#include "platform/single_window.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"

namespace q {

namespace {

// The reading end, made anew when what stands at the name is not a FIFO. Opened for reading and
// writing so that it never reports an end when a later start closes its side.
Result<int> openRequests(const fs::path& fifo) {
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode) && ::unlink(fifo.c_str()) != 0)
    return Error("cannot replace " + fifo.string() + ": " + errnoText(errno));
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST)
    return Error("cannot make " + fifo.string() + ": " + errnoText(errno));
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error("cannot open " + fifo.string() + ": " + errnoText(errno));
  return fd;
}

// Asks the first window to come forward; false while it has no reader (ENXIO) or no FIFO yet.
bool askFirst(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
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
      auto fd = openRequests(fifo);
      if (!fd.ok()) {
        ::close(lockFd);
        return fd.error();
      }
      WindowClaim first;
      first.presentRequests = *fd;
      first.lock = lockFd;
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
      return Error("another window holds " + lockFile.string() + " but does not answer");
    }
    // The first one is between its lock and its FIFO, or on its way out: try both again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
