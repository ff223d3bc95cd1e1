// Runs a piece of work in several forked processes at once: two copies of the program on the same
// folders, as the stores must bear.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/waits.h"

namespace q::testing_support {

// Whether this process runs on its own thread, waiting a while for threads that are ending (a
// joined thread may still be listed for a moment).
inline bool aloneInProcess(std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  return eventually([] { return threadsRunning() <= 1; }, patience);
}

// Forks `processes` children that each run `work(index)` and exit 0 when it answers true; waits
// for all of them and answers whether every one did.
//
// Only a process without other threads is forked: a child starts with every lock another thread
// held at that moment (the allocator's among them) and would wait for it forever. A test that
// runs servers or workers stops them first.
inline bool inProcesses(int processes, const std::function<bool(int)>& work) {
  if (!aloneInProcess()) {
    ADD_FAILURE() << "not forked: " << threadsRunning() - 1 << " other thread(s) still run in this process";
    return false;
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work(i) ? 0 : 1);
    if (pid < 0) break;
    kids.push_back(pid);
  }
  bool ok = static_cast<int>(kids.size()) == processes;
  for (pid_t pid : kids) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}

// Runs `work` where the files `unreadable` cannot be read: they are made mode 000, and since root
// reads every file anyway, a test run as root runs `work` in a child with the user and group of
// nobody (after giving `tree` to nobody). Answers what `work` answered; the modes are put back.
inline bool withUnreadable(const std::filesystem::path& tree, const std::vector<std::filesystem::path>& unreadable,
                           const std::function<bool()>& work) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::perms>> before;
  for (const auto& f : unreadable) {
    before.emplace_back(f, std::filesystem::status(f).permissions());
    std::filesystem::permissions(f, std::filesystem::perms::none);
  }
  bool ok = false;
  if (::geteuid() != 0) {
    ok = work();
  } else {
    constexpr uid_t kNobody = 65534;
    std::error_code ec;
    (void)::chown(tree.c_str(), kNobody, kNobody);
    for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
      (void)::lchown(it->path().c_str(), kNobody, kNobody);
    ok = inProcesses(1, [&](int) { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && work(); });
    (void)::chown(tree.c_str(), 0, 0);
    for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
      (void)::lchown(it->path().c_str(), 0, 0);
  }
  for (const auto& [f, p] : before) std::filesystem::permissions(f, p);
  return ok;
}

}  // namespace q::testing_support
