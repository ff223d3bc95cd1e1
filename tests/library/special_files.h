// What may stand at a store's name instead of its file (a FIFO, a device, a socket, a folder), made
// by a test, and the checks that a call on such a store answered at once and left its lock free.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/waits.h"

namespace q::testing {

enum class Special { Fifo, Device, Socket, Folder };

struct SpecialKind {
  Special kind;
  const char* name;
};

inline const std::vector<SpecialKind>& specialKinds() {
  static const std::vector<SpecialKind> kinds = {
      {Special::Fifo, "a FIFO"}, {Special::Device, "a device"}, {Special::Socket, "a socket"}, {Special::Folder, "a folder"}};
  return kinds;
}

// Makes `kind` at `at` (its folder must exist). False where this machine does not let the test
// (a device node needs the right to make one): that row is skipped.
inline bool makeSpecial(Special kind, const std::filesystem::path& at) {
  switch (kind) {
    case Special::Fifo:
      return ::mkfifo(at.c_str(), 0600) == 0;
    case Special::Device:
      return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // as /dev/zero: never ends
    case Special::Socket: {
      // Bound at a short name (a socket's path has a small limit) and moved into place.
      const std::string shortName = "/tmp/qs-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(std::hash<std::string>{}(at.string()) % 1000000);
      ::unlink(shortName.c_str());
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return false;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", shortName.c_str());
      const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);  // the name stays, a socket nobody listens on
      return bound && ::rename(shortName.c_str(), at.c_str()) == 0;
    }
    case Special::Folder:
      return ::mkdir(at.c_str(), 0700) == 0;
  }
  return false;
}

// Removes what makeSpecial made (and whatever a call left inside a folder).
inline void removeSpecial(const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::remove_all(at, ec);
}

// `call`'s answer, on a thread of its own: none when it has not answered within the work bound (a
// call that waits on a FIFO, or reads a device, for ever). The thread is then left to its fate.
inline std::optional<std::string> answerOf(std::function<std::string()> call) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (answer.wait_for(testing_support::kWorkBound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Nobody holds the lock file beside `store` (".<name>.lock"): another copy of the program could
// take it at once.
inline bool storeLockFree(const std::filesystem::path& store) {
  const auto lock = store.parent_path() / ("." + store.filename().string() + ".lock");
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace q::testing
