/*
 * Starts outside programs by fork and exec and turns what becomes of them into results and error
 * texts. runProcess prepares argv, environment and pipes, forks, learns over a separate pipe
 * whether exec worked, then runs one poll loop that feeds stdin, drains both outputs, watches the
 * context and the time limit and reaps the child. spawnDetached forks twice instead and waits only
 * until the program has started. Smaller helpers shape a tool's arguments, cut its output to a
 * tail that fits an error text and raise the open file limit.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/beneath.h"
#include "core/child_exec.h"
#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"

extern char** environ;

namespace q {

std::string ProcessResult::describe() const {
  switch (end) {
    case ProcessEnd::Exited:
      return "exit status " + std::to_string(exitCode);
    case ProcessEnd::Signaled:
      // strsignal's text may follow the locale; SIGKILL reads "killed" whatever that is.
      return std::string("signal: ") + (signal == SIGKILL ? "killed" : strsignal(signal));
    case ProcessEnd::Cancelled:
      return "context canceled";
    case ProcessEnd::TimedOut:
      return "context deadline exceeded";
    case ProcessEnd::StartFailed:
      // startErrno stays 0 when no program was given, so the default case answers startError by
      // itself.
      switch (startErrno) {
        case EMFILE:
        case ENFILE:
          return "打开的文件过多: " + startError;
        case ENOMEM:
          return "内存不足: " + startError;
        case EAGAIN:
          return "进程过多: " + startError;
        default:
          return startError;
      }
  }
  return "";
}

// Does not look at ok(): a run that exited with 0 would become a Generic error "exit status 0", so
// ask ok() first.
Error ProcessResult::toError() const {
  ErrorKind k = ErrorKind::Generic;
  if (end == ProcessEnd::Cancelled) k = ErrorKind::Cancelled;
  if (end == ProcessEnd::TimedOut) k = ErrorKind::Timeout;
  return Error(describe(), k);
}

namespace {

// Joins chunks into lines: what follows the last line end stays in buf_ until the next feed, so
// "ab" and then "c\n" arrive as "abc". Empty lines are not reported, which also makes "\r\n" count
// as one line end. cb_ refers to the caller's function object, which must outlive the splitter.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& cb) : cb_(cb) {}
  void feed(std::string_view chunk) {
    if (!cb_) return;
    for (char c : chunk) {
      if (c == '\n' || c == '\r') {
        if (!buf_.empty()) cb_(buf_);
        buf_.clear();
      } else {
        buf_ += c;
        if (buf_.size() > (1u << 20)) {  // a line without end: hand it over in pieces
          cb_(buf_);
          buf_.clear();
        }
      }
    }
  }
  void finish() {
    if (cb_ && !buf_.empty()) cb_(buf_);
    buf_.clear();
  }

 private:
  const std::function<void(std::string_view)>& cb_;
  std::string buf_;
};

// The map holds one entry per name. envUnset is applied before envSet, so a name in both ends up
// set; inherited entries without "=" are dropped.
std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : o.envUnset) env.erase(k);
  for (const auto& [k, v] : o.envSet) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// F_SETFL replaces the status flags as a set, so the current ones are read first and kept.
void setNonBlock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProcessResult runProcess(const ProcessOptions& o) {
  ProcessResult res;
  const auto started = Clock::now();
  if (o.argv.empty()) {
    res.startError = "no program given";
    return res;
  }
  // A context that has already ended starts nothing; its reason picks between TimedOut and
  // Cancelled.
  if (o.ctx && o.ctx->done()) {
    res.end = o.ctx->reason() == Context::Reason::DeadlineExceeded ? ProcessEnd::TimedOut
                                                                   : ProcessEnd::Cancelled;
    return res;
  }

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      (o.stdinData && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
    res.startErrno = errno;
    res.startError = "pipe: " + errnoText(errno);
    // -1 marks a descriptor that was never opened, so whichever pipe failed, only those made
    // before it are closed.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]})
      if (fd >= 0) ::close(fd);
    return res;
  }

  // envStore and argStore own the bytes that envp and argvp point into, so they must stay
  // unchanged until the exec. They are built before the fork because the child may not allocate
  // memory.
  std::vector<std::string> envStore = buildEnv(o);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = toolArgv(o.argv);
  std::vector<char*> argvp;
  for (auto& s : argStore) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  // The child reports a failed start through this pipe; a successful exec closes it.
  int execPipe[2] = {-1, -1};
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    res.startErrno = errno;
    res.startError = "pipe: " + errnoText(errno);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]})
      if (fd >= 0) ::close(fd);
    return res;
  }
  // Taken before the fork: if the parent dies before the child's prctl takes effect, no death
  // signal comes, and the child notices by its changed parent pid instead.
  const pid_t parent = ::getpid();
  const char* workDir = o.workDir.empty() ? nullptr : o.workDir.c_str();
  const int stdinFd = o.stdinData ? inPipe[0] : -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Between fork and exec: async-signal-safe calls only. The child is killed when the thread
    // waiting for it goes, so nothing keeps writing after the program is gone, a kill included.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
    // Copies made by dup2 do not carry O_CLOEXEC: 0, 1 and 2 survive the exec while the original
    // pipe descriptors close by themselves.
    if (in >= 0) ::dup2(in, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // The report: the errno and whether it was exec's own (a missing program) or a step before.
    auto fail = [&](int fromExec) {
      int report[2] = {errno, fromExec};
      (void)!::write(execPipe[1], report, sizeof report);
      ::_exit(127);
    };
    if (workDir != nullptr && ::chdir(workDir) != 0) fail(0);
    // exec resets handlers but passes on ignored signals and the blocked mask, so both are put
    // back here or the program would inherit them.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argvp[0], argvp.data(), envp.data());
    fail(1);
  }
  // Saved at once, since the setpgid and close calls below may change errno.
  int forkErr = pid < 0 ? errno : 0;
  if (pid > 0) ::setpgid(pid, pid);  // also here, so a kill of the group never comes before it
  ::close(execPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (o.stdinData) ::close(inPipe[0]);
  int rc = forkErr;
  bool fromExec = false;
  if (pid > 0) {
    // Blocks until the child has either reported or reached exec. A successful exec closes the
    // last write end and the read gives 0, which leaves rc at 0; this works only because the
    // parent closed its own write end above.
    int report[2] = {0, 0};
    ssize_t r;
    do {
      r = ::read(execPipe[0], report, sizeof report);
    } while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(sizeof report)) {
      rc = report[0];
      fromExec = report[1] != 0;
      // A child that reported a failure is about to exit and is reaped here, as the function
      // returns before the main loop's waitpid.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(execPipe[0]);
  if (rc != 0) {
    res.startErrno = rc;
    // A missing workDir also gives ENOENT, but chdir reports it with fromExec 0, so it does not
    // pass for a missing program.
    res.programMissing = fromExec && (rc == ENOENT || rc == ENOTDIR);
    res.startError = "fork/exec " + o.argv[0] + ": " + errnoText(rc);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (o.stdinData) ::close(inPipe[1]);
    return res;
  }

  // readSide reads until EAGAIN; on a blocking pipe it would hang there and the loop would miss a
  // cancel or the time limit. The child's ends are not affected.
  setNonBlock(outPipe[0]);
  setNonBlock(errPipe[0]);
  int inFd = -1;
  std::size_t inOff = 0;
  if (o.stdinData) {
    inFd = inPipe[1];
    setNonBlock(inFd);
    // With nothing to write, the pipe is closed right away so the child reads end of file instead
    // of waiting.
    if (o.stdinData->empty()) {
      ::close(inFd);
      inFd = -1;
    }
  }

  std::optional<Clock::time_point> deadline;
  // Counted from entry, so the time spent starting the child is part of the limit.
  if (o.timeout) deadline = started + *o.timeout;

  LineSplitter outLines(o.onStdoutLine), errLines(o.onStderrLine);
  int outFd = outPipe[0], errFd = errPipe[0];
  bool exited = false;
  int wstatus = 0;
  ProcessEnd forced = ProcessEnd::Exited;
  bool killed = false;
  std::optional<Clock::time_point> drainUntil;
  char buf[65536];

  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  // Ends only when both outputs are closed and the child is reaped: either can come first, as a
  // child may close its outputs early or leave them open in a grandchild.
  while (outFd >= 0 || errFd >= 0 || !exited) {
    if (!killed) {
      const bool ctxDone = o.ctx && o.ctx->done();
      const bool timeUp = deadline && Clock::now() >= *deadline;
      if ((ctxDone || timeUp) && !exited) {
        // A passed time limit wins over a cancelled context. When timeUp is false, ctxDone must be
        // true, so o.ctx is not null where it is read.
        forced = timeUp || o.ctx->reason() == Context::Reason::DeadlineExceeded
                     ? ProcessEnd::TimedOut
                     : ProcessEnd::Cancelled;
        killGroup();
        killed = true;
      }
    }
    if (!exited) {
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) {
        exited = true;
        // Grandchildren may still hold the pipes: give them a moment, then end the group.
        drainUntil = Clock::now() + std::chrono::milliseconds(killed ? 100 : 500);
      }
    }
    // Checked after the grace time set above: 500 ms after an ordinary end, 100 ms after a kill.
    // Output still to come from grandchildren is given up then.
    if (exited && drainUntil && Clock::now() >= *drainUntil && (outFd >= 0 || errFd >= 0)) {
      ::kill(-pid, SIGKILL);
      break;
    }
    // Unwritten stdin does not keep the loop going once the child has gone and both outputs are
    // closed.
    if (exited && outFd < 0 && errFd < 0) break;

    pollfd fds[3];
    int n = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1;
    if (outFd >= 0) fds[idxOut = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[idxErr = n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[idxIn = n++] = {inFd, POLLOUT, 0};
    // The end of the child does not wake poll, so the 20 ms limit is what brings the loop back to
    // waitpid, the context and the deadline. With no descriptor left to poll, a 5 ms sleep keeps
    // it from spinning.
    int pr = n > 0 ? ::poll(fds, static_cast<nfds_t>(n), 20) : (::usleep(5000), 0);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;

    // A closed write end may show up as POLLHUP without POLLIN, so that is read too; the read of 0
    // bytes then closes the descriptor. fd is a reference, and setting it to -1 takes the stream
    // out of later rounds.
    auto readSide = [&](int& fd, int idx, std::string& keep, bool capture, LineSplitter& lines,
                        bool isOut) {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          std::string_view chunk(buf, static_cast<std::size_t>(r));
          // Only the kept copy is limited: with a limit of 10, 8 bytes kept and a chunk of 5, 2
          // more are kept while the callbacks still get all 5.
          if (capture && keep.size() < o.captureLimit) {
            keep.append(chunk.substr(0, o.captureLimit - keep.size()));
          }
          if (isOut && o.onStdoutChunk) o.onStdoutChunk(chunk);
          lines.feed(chunk);
          continue;
        }
        // EAGAIN means the pipe is empty for now and EINTR is left to the next round; end of file
        // or another error ends the stream.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fd);
          fd = -1;
        }
        break;
      }
    };
    readSide(outFd, idxOut, res.out, o.captureStdout, outLines, true);
    readSide(errFd, idxErr, res.err, o.captureStderr, errLines, false);
    if (idxIn >= 0 && (fds[idxIn].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const std::string& data = *o.stdinData;
      // The pipe may take only part: if it accepts 65,536 of 100,000 bytes, inOff moves there and
      // a later round offers the other 34,464. Closing after the last byte gives the child its end
      // of file.
      ssize_t w = ::write(inFd, data.data() + inOff, data.size() - inOff);
      if (w > 0) inOff += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= data.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  if (inFd >= 0) ::close(inFd);
  // Reached when poll itself failed while the child was running: the outputs are closed by now,
  // and this waits for its end without a limit.
  if (!exited) {
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  // Hands over a last line that had no line end.
  outLines.finish();
  errLines.finish();

  res.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  // Our own kill decides over the wait status, so such a run keeps exitCode -1 and signal 0 rather
  // than showing as Signaled.
  if (killed) {
    res.end = forced;
  } else if (WIFEXITED(wstatus)) {
    res.end = ProcessEnd::Exited;
    res.exitCode = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    res.end = ProcessEnd::Signaled;
    res.signal = WTERMSIG(wstatus);
  }
  return res;
}

// Answers once the exec has worked or failed: the program's process holds the write end of
// errPipe, which gives an errno on failure and end of file when exec closes it.
Status spawnDetached(const std::vector<std::string>& argv, const std::string& workDir) {
  if (argv.empty()) return Status(Error("no program given"));
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Status(Error("pipe: " + errnoText(errno)));
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& s : store) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Status(Error("fork: " + errnoText(e)));
  }
  if (mid == 0) {
    // Intermediate child: new session, then the real child, then leave at once so the real child
    // is adopted by init and never becomes our zombie.
    ::close(errPipe[0]);
    ::setsid();
    pid_t pid = ::fork();
    // The exit code tells the caller whether the second fork worked: 0 for yes, 1 for no.
    if (pid != 0) ::_exit(pid < 0 ? 1 : 0);
    detail::execOnItsOwn(args.data(), workDir, errPipe[1], true);
  }
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t r;
  do {
    r = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (r < 0 && errno == EINTR);
  ::close(errPipe[0]);
  // Looked at before the exit status, because a failed exec happens in the grandchild and leaves
  // the intermediate child's status at 0.
  if (r == static_cast<ssize_t>(sizeof childErr)) {
    return Status(Error("exec " + argv[0] + ": " + errnoText(childErr)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Status(Error("fork: could not start " + argv[0]));
  }
  return Status::OK();
}

std::vector<std::string> toolArgv(const std::vector<std::string>& argv) {
  if (argv.empty()) return argv;
  std::string_view name = argv[0];
  // Only the name used for comparing is shortened: "/opt/bin/ffmpeg.exe" compares as "ffmpeg",
  // while argv[0] is passed on with its path.
  if (const std::size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.remove_suffix(4);
  if (name != "ffmpeg" && name != "ffprobe") return argv;
  // Makes a second pass over the same vector change nothing.
  if (argv.size() > 1 && argv[1] == "-hide_banner") return argv;
  std::vector<std::string> out;
  out.reserve(argv.size() + 1);
  out.push_back(argv[0]);
  out.emplace_back("-hide_banner");
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

std::string toolOutputTail(std::string_view output, std::size_t maxBytes) {
  // A tool names the files it was handed by their descriptor paths: the user knows them otherwise.
  const std::string shown = shownText(std::string(output));
  const std::string_view t = trimAscii(shown);
  if (t.size() <= maxBytes) return std::string(t);
  // With 2,000 bytes and a limit of 1,500 the tail starts at 500. The marker line comes on top of
  // the limit.
  std::size_t from = t.size() - maxBytes;
  // A cut inside a character starts at the next one.
  for (int k = 0; k < 3 && from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80; ++k) ++from;
  return "...(truncated head)\n" + std::string(t.substr(from));
}

void LineTail::add(std::string_view line) {
  if (trimAscii(line).empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  kept_.append(line).push_back('\n');
  // Dropped a line at a time once it holds twice what is shown, so an add costs no more than its line.
  if (kept_.size() > 2 * max_) {
    // With max_ 1,500 the cut comes once more than 3,000 bytes are held: at 3,010, from is 1,510
    // and moves on to the next line start. When the only newline left is the final one, a single
    // long line is cut in its middle.
    std::size_t from = kept_.size() - max_;
    const std::size_t nl = kept_.find('\n', from);
    if (nl != std::string::npos && nl + 1 < kept_.size()) from = nl + 1;
    kept_.erase(0, from);
    cut_ = true;
  }
}

std::string LineTail::text(std::string_view prefix) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string t = toolOutputTail(kept_, max_);
  if (t.empty()) return "";
  // After add() has dropped lines, the rest can be shorter than max_ and toolOutputTail sees
  // nothing to cut; cut_ remembers that the head is gone.
  if (cut_ && t.rfind("...(truncated head)\n", 0) != 0) t = "...(truncated head)\n" + t;
  return std::string(prefix) + t;
}

// Counts bytes only, so unlike toolOutputTail the cut may fall inside a UTF-8 character.
std::string tailBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

std::string headBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n));
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // Folders can carry the execute bit too, hence the check for a regular file; stat follows links,
  // so a link to a program counts.
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::uint64_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // The kernel takes no more than its own ceiling (nr_open, 2^20 by default), even under an
  // unlimited hard limit.
  constexpr rlim_t kCeiling = rlim_t{1} << 20;
  // A soft limit of 1,024 under a hard one of 524,288 becomes 524,288; under an unlimited one it
  // becomes 1,048,576. If setrlimit refuses, the old value is answered, and 0 means the limit
  // could not be read.
  const rlim_t want = rl.rlim_max == RLIM_INFINITY ? kCeiling : rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    const rlim_t was = rl.rlim_cur;
    rl.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) {
      logLine("Process", "open files: " + std::to_string(was) + " -> " + std::to_string(want));
    } else {
      rl.rlim_cur = was;
    }
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace q
