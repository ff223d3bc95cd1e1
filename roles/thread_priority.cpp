/*
 * Reads and lowers the calling thread's nice value on Linux; elsewhere the reading is 0 and
 * lowering does nothing.
 */
#include "roles/thread_priority.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace q {

int examineNiceSteps() {
  const char* v = std::getenv("QUIMBREL_TEST_EXAMINE_NICE");
  if (v == nullptr || *v == '\0') return kExamineNiceSteps;
  int n = 0;
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  // The whole text must be a number in range: "5" gives 5, while "5x" and "20" fall back to the
  // default.
  if (ec != std::errc() || p != end || n < 0 || n > 19) return kExamineNiceSteps;
  return n;
}

#if defined(__linux__)
namespace {
// On Linux a nice value belongs to a thread, named by its thread id.
id_t threadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }
}  // namespace

int thisThreadNice() {
  // -1 is also a valid nice value, so only errno tells a failure.
  errno = 0;
  const int n = ::getpriority(PRIO_PROCESS, threadId());
  return errno == 0 ? n : 0;
}

void lowerThisThreadPriority(int steps) {
  if (steps <= 0) return;
  // From nice 5, 19 steps would give 24, capped to 19.
  const int target = std::min(19, thisThreadNice() + steps);
  (void)::setpriority(PRIO_PROCESS, threadId(), target);
}
#else
int thisThreadNice() { return 0; }
void lowerThisThreadPriority(int) {}
#endif

}  // namespace q
