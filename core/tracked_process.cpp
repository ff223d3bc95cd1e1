#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/child_exec.h"
#include "core/files.h"
#include "core/process.h"
#include "core/thread_start.h"

namespace q {

namespace {

#ifndef P_PIDFD
constexpr idtype_t kPidfd = static_cast<idtype_t>(3);
#else
constexpr idtype_t kPidfd = P_PIDFD;
#endif

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<std::shared_ptr<TrackedProcess>> spawnTracked(const std::vector<std::string>& argv,
                                                     const std::string& workDir) {
  if (argv.empty()) return Error("no program given");
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& s : store) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Error("fork: " + errnoText(e));
  }
  if (pid == 0) {
    ::close(errPipe[0]);
    ::setsid();
    detail::execOnItsOwn(args.data(), workDir, errPipe[1], false);
  }
  ::close(errPipe[1]);
  // The pidfd is taken before anyone can reap the child: it cannot be another process.
  int pidfd = pidfdOpen(pid);
  const int pidfdErr = errno;
  int childErr = 0;
  ssize_t r;
  do {
    r = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (r < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (r == static_cast<ssize_t>(sizeof childErr) || pidfd < 0) {
    if (pidfd < 0) ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    if (r == static_cast<ssize_t>(sizeof childErr)) return Error("exec " + argv[0] + ": " + errnoText(childErr));
    return Error("pidfd_open: " + errnoText(pidfdErr));
  }
  std::shared_ptr<TrackedProcess> p(new TrackedProcess());
  p->pid_ = pid;
  p->pidfd_ = pidfd;
  // The waiter keeps the record alive until the end has been seen and reaped. Without one
  // nobody would reap the child: it is ended here and the start fails.
  if (Status watching = startThread("process watch", [p] { p->watch(); }); !watching.ok()) {
    ::kill(-pid, SIGKILL);  // its own group, since setsid
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error("watch " + argv[0] + ": " + watching.error().message());
  }
  return p;
}

void TrackedProcess::watch() {
  pollfd pfd{pidfd_, POLLIN, 0};
  while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(kPidfd, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    if (rc == 0) {
      status_ = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : (info.si_status & 0x7f);
    }
    cbs.swap(onEnd_);
  }
  cv_.notify_all();
  // Only now, with the end marked under the lock, may the pid be given back to the system.
  do {
    rc = ::waitid(kPidfd, static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  for (auto& cb : cbs) cb();
}

TrackedProcess::~TrackedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool TrackedProcess::ended() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ended_;
}

bool TrackedProcess::waitEnded(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return ended_; });
}

void TrackedProcess::waitEnded() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return ended_; });
}

std::string TrackedProcess::describeEnd() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!ended_) return "";
  if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
  const int sig = WTERMSIG(status_);
  return std::string("signal: ") + (sig == SIGKILL ? "killed" : strsignal(sig));
}

int TrackedProcess::exitCode() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!ended_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

bool TrackedProcess::killGroup() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_) return false;
  // The leader is not reaped while ended_ is false, so its pid (and group id) is still ours.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return true;
}

void TrackedProcess::onEnd(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!ended_) {
      onEnd_.push_back(std::move(cb));
      return;
    }
  }
  cb();
}

}  // namespace q
