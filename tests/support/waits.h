// How the native tests wait for what they check: for a state, asked again and again, within one
// bound for real work.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/context.h"

namespace q::testing_support {

// How long a test waits for real work to show (a process ending, a file, a count of threads): the
// browser tests' work bound (WORK_MS in tests/e2e/support.mjs), so that a loaded machine slows a
// test without failing it. The native tests' ctest time limit is longer.
inline constexpr std::chrono::milliseconds kWorkBound = std::chrono::minutes(10);

// Asks `done` every few milliseconds until it answers true or `bound` has passed; answers its
// last answer.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds bound = kWorkBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether `pid` has ended: gone, or a zombie (an ended child of an exited parent may linger until
// it is reaped).
inline bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// Whether `pid` ends within the work bound.
inline bool processGone(pid_t pid) {
  return eventually([pid] { return processEnded(pid); });
}

// The threads this process runs now, itself included.
inline int threadsRunning() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Whether a child of this process named `comm` runs (an ended one waiting to be reaped counts as
// gone).
inline bool childRunning(const std::string& comm) {
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z" && line.substr(open + 1, close - open - 1) == comm) return true;
  }
  return false;
}

// Whether a process runs `program` (its command line names it: the program itself, or the script
// a shell runs).
inline bool programRunning(const std::filesystem::path& program) {
  const std::string word = program.string() + '\0';
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(word) != std::string::npos) return true;
  }
  return false;
}

// The threads this process runs before a call whose end workEnded() is to wait for. The process's
// one deadline thread, started on first use and kept, is started first, so that it does not
// count as the call's.
inline int threadsBeforeWork() {
  (void)withTimeout(background(), std::chrono::hours(1));
  return threadsRunning();
}

// Whether what a call started has ended, within the work bound: no child named `tool` runs and
// the process is back to the `threads` it ran before the call (threadsBeforeWork()). After that nothing of the call is
// left that could still write.
inline bool workEnded(const std::string& tool, int threads) {
  return eventually([&] { return !childRunning(tool) && threadsRunning() <= threads; });
}

}  // namespace q::testing_support
