// Files of the export and speech tests: reading and writing the ones a test names, what a test
// plants at a file's name to show that nothing waits on it or writes through it (a FIFO, a device,
// a socket, a folder), and a call run on a thread of its own so that one that blocks fails its
// test instead of holding the whole run.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/error.h"
#include "core/files.h"
#include "tests/support/places.h"
#include "tests/support/waits.h"

namespace q::testing {

using q::testing_support::placeOf;

// What a file the test names holds, links followed as a user's file's are.
inline Result<std::string> readText(const std::filesystem::path& file) { return readRegularFile(file, std::size_t{1} << 30); }
// Writes a file the test names in place (its folder must be there).
inline Status writeText(const std::filesystem::path& file, std::string_view text, mode_t mode = 0644) {
  return writeFile(placeOf(file), text, mode);
}

enum class Special { Fifo, Device, Socket, Folder };

inline const std::vector<Special>& allSpecials() {
  static const std::vector<Special> all = {Special::Fifo, Special::Device, Special::Socket, Special::Folder};
  return all;
}

inline const char* specialName(Special k) {
  switch (k) {
    case Special::Fifo: return "a FIFO";
    case Special::Device: return "a device";
    case Special::Socket: return "a socket";
    case Special::Folder: return "a folder";
  }
  return "?";
}

// Makes `kind` at `at` (nothing may stand there). False when this machine does not let the test
// make it: a device needs the right to make one. Sockets stay bound while the planter lives.
class SpecialPlanter {
 public:
  SpecialPlanter() = default;
  SpecialPlanter(const SpecialPlanter&) = delete;
  SpecialPlanter& operator=(const SpecialPlanter&) = delete;
  ~SpecialPlanter() {
    for (int s : sockets_) ::close(s);
  }
  bool plant(Special kind, const std::filesystem::path& at) {
    switch (kind) {
      case Special::Fifo:
        return ::mkfifo(at.c_str(), 0600) == 0;
      case Special::Device:
        return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // as /dev/zero: it never ends
      case Special::Socket: {
        // Bound at a short name (a socket's address is short) and moved to its place.
        char dir[] = "/tmp/q-socket-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return false;
        const std::string bound = std::string(dir) + "/s";
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0) return false;
        sockets_.push_back(s);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", bound.c_str());
        const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::rename(bound.c_str(), at.c_str()) == 0;
        ::unlink(bound.c_str());
        ::rmdir(dir);
        return ok;
      }
      case Special::Folder:
        return std::filesystem::create_directory(at);
    }
    return false;
  }

 private:
  std::vector<int> sockets_;
};

// `call()` run on a thread of its own: its answer when it ends within the work bound, none when it
// is still running then (the thread is left to it: the test has failed).
template <class Call>
auto answerWithinBound(Call call) -> std::optional<decltype(call())> {
  using R = decltype(call());
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  std::thread([promise, call = std::move(call)]() mutable { promise->set_value(call()); }).detach();
  if (answer.wait_for(q::testing_support::kWorkBound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace q::testing
