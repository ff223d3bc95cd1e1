// Runs a piece of work in several forked processes at once: two copies of the program on the same
// folders, as the stores must bear.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace q::testing_support {

// Forks `processes` children that each run `work(index)` and exit 0 when it answers true; waits
// for all of them and answers whether every one did.
inline bool inProcesses(int processes, const std::function<bool(int)>& work) {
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

}  // namespace q::testing_support
