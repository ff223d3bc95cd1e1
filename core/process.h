// Outside programs. Always an argument vector (never a shell); the child runs in a process group
// of its own and the whole group is killed when the caller's context ends or the time limit
// passes; both output pipes are always drained so a chatty child can never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace q {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program; looked up on PATH when it has no "/"
  std::string workDir;            // empty: the current folder
  std::map<std::string, std::string> envSet;  // added to (or replacing in) the inherited environment
  std::vector<std::string> envUnset;
  ContextPtr ctx;                                  // cancel; may be null
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> stdinData;  // else stdin is /dev/null
  bool captureStdout = true;
  bool captureStderr = true;
  std::size_t captureLimit = 64u << 20;  // bytes kept per stream; the rest is read and dropped
  // Called for each line of output ("\n" or "\r" ends a line), on the runner's thread.
  std::function<void(std::string_view)> onStdoutLine;
  std::function<void(std::string_view)> onStderrLine;
  // Raw chunks of standard output, before line splitting.
  std::function<void(std::string_view)> onStdoutChunk;
};

enum class ProcessEnd {
  Exited,       // exit status in exitCode
  Signaled,     // ended by a signal nobody here sent
  Cancelled,    // the context was cancelled
  TimedOut,     // the time limit (or the context's deadline) passed
  StartFailed,  // could not be started; startError says why
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::StartFailed;
  int exitCode = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string startError;
  int startErrno = 0;  // what the failed start answered
  // The program is not there: the one start failure that sends the user to install it. Want of
  // descriptors, memory or processes is told as such by describe().
  bool programMissing = false;
  std::chrono::milliseconds elapsed{0};

  bool ok() const { return end == ProcessEnd::Exited && exitCode == 0; }
  // "exit status 1", "signal: killed", "context canceled", "context deadline exceeded", or the
  // start error.
  std::string describe() const;
  // An Error with describe() as text and the matching kind.
  Error toError() const;
};

ProcessResult runProcess(const ProcessOptions& opts);

// Starts a program detached (new session, stdio on /dev/null) and does not wait for it; the
// intermediate child is reaped so nothing is left as a zombie.
Status spawnDetached(const std::vector<std::string>& argv, const std::string& workDir = "");

// A child we keep track of after starting it (account browsers): its own session and process
// group, stdio on /dev/null, watched through a pidfd. One waiter thread sees the end with WNOWAIT,
// marks it under the lock and only then reaps, so a signal sent under the same lock can never
// reach a recycled pid.
class TrackedProcess {
 public:
  ~TrackedProcess();
  TrackedProcess(const TrackedProcess&) = delete;
  TrackedProcess& operator=(const TrackedProcess&) = delete;

  int pid() const { return pid_; }
  bool ended() const;
  // Waits up to `d` for the end; true when it has ended.
  bool waitEnded(std::chrono::milliseconds d) const;
  void waitEnded() const;
  // "exit status N" or "signal: ..."; empty while running.
  std::string describeEnd() const;
  int exitCode() const;  // -1 while running or when ended by a signal
  // SIGKILL to the whole process group unless the end has been seen already; true when sent.
  bool killGroup() const;
  // Runs once when the end has been seen (at once when it has been), outside the lock.
  void onEnd(std::function<void()> cb);

 private:
  friend Result<std::shared_ptr<TrackedProcess>> spawnTracked(const std::vector<std::string>&,
                                                              const std::string&);
  TrackedProcess() = default;
  void watch();

  int pid_ = -1;
  int pidfd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
  int status_ = 0;  // wait status
  std::vector<std::function<void()>> onEnd_;
};

// Starts `argv` (argv[0] an absolute path) as a tracked child; the start fails when exec fails.
Result<std::shared_ptr<TrackedProcess>> spawnTracked(const std::vector<std::string>& argv,
                                                     const std::string& workDir = "");

// The argument vector a program is started with: ffmpeg and ffprobe (by file name) are told not
// to print their banner, so what they write is only what they say about this run.
std::vector<std::string> toolArgv(const std::vector<std::string>& argv);

// A tool's output as an error text quotes it: the descriptor paths of places in it written as
// their users know them (shownText), trimmed of blanks and, when longer than `maxBytes`,
// only its last `maxBytes` (where a tool says why it failed) behind "...(truncated head)\n". The
// cut never splits a UTF-8 character.
inline constexpr std::size_t kToolTailBytes = 1500;
std::string toolOutputTail(std::string_view output, std::size_t maxBytes = kToolTailBytes);

// The last lines of an output read line by line (a run whose output is not kept whole), at most
// `maxBytes` of them.
class LineTail {
 public:
  explicit LineTail(std::size_t maxBytes = kToolTailBytes) : max_(maxBytes) {}
  void add(std::string_view line);
  // `prefix` + the lines kept (toolOutputTail of them); "" when there are none.
  std::string text(std::string_view prefix = "") const;

 private:
  mutable std::mutex mu_;
  std::string kept_;
  bool cut_ = false;
  std::size_t max_;
};

// Last `n` bytes of `s`.
std::string tailBytes(std::string_view s, std::size_t n);
std::string headBytes(std::string_view s, std::size_t n);

// Is `p` a regular file we may execute?
bool isExecutableFile(const std::string& p);

// Raises the soft limit of open files to the hard one, once at start (the children started later
// inherit it): desktop sessions often set 1,024, which a long film's many pieces exceed. Answers
// the soft limit now in force.
std::uint64_t raiseOpenFileLimit();

}  // namespace q
