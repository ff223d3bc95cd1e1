// The last steps of a forked child that runs on its own: stdio on /dev/null, the working folder,
// no blocked signals, then the program. Only async-signal-safe calls: it runs between fork and
// exec. A failure's errno goes down `errFd` (close-on-exec, so a successful exec closes it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace q::detail {

[[noreturn]] inline void execOnItsOwn(char* const* args, const std::string& workDir, int errFd, bool searchPath) {
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
  }
  if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
    int e = errno;
    (void)!::write(errFd, &e, sizeof e);
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (searchPath) ::execvp(args[0], args);
  else ::execv(args[0], args);
  int e = errno;
  (void)!::write(errFd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace q::detail
