// Starting a detached thread for a job, with the failure as an answer rather than an exception.
//
// A thread may fail to start (the process or the user has no thread left, EAGAIN, or no memory).
// Whoever registered the job before the start undoes that registration when this fails, so a job
// that never ran holds nothing: no slot, no cancel handle, no "running" mark.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace q {

// Runs `work` on a detached thread of its own. `name` says what the thread is for (in the log,
// and for RefusedThreadStarts); an error tells why no thread could be started, and `work` then
// never runs.
Status startThread(const char* name, std::function<void()> work);

// For tests: while one lives, the starts of threads named `name` fail as they do when the system
// has no thread to give (EAGAIN), once `allowed` of them have started. One at a time.
class RefusedThreadStarts {
 public:
  explicit RefusedThreadStarts(std::string name, int allowed = 0);
  ~RefusedThreadStarts();
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
  // How many starts were refused so far.
  int refused() const;
};

}  // namespace q
