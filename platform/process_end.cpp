/*
 * Leaves through _exit, which skips atexit handlers and stdio flushing, so the C++ and C streams
 * are flushed by hand first.
 */
#include "platform/process_end.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#define QUIMBREL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIMBREL_LEAK_CHECK 1
#endif
#endif
#ifdef QUIMBREL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace q {

void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#ifdef QUIMBREL_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace q
