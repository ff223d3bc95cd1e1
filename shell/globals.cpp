/*
 * Creates process-wide regexes and semaphores as function-local statics, so each caller shares one
 * instance. initProcessValues touches them at start, so the patterns are compiled before the first
 * real use.
 */
#include "shell/globals.h"

#include "core/process.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace q {

std::size_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // Reached when the affinity call fails; the library may answer 0 for unknown, which becomes 1.
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

const Regex& sentencePieceRegex() {
  static const Regex r("[^，。！？；、,.!?;:：]*[，。！？；、,.!?;:：]?");
  return r;
}

const Regex& punctuationRegex() {
  static const Regex r("[\\p{P}\\x{3001}-\\x{303F}\\x{FF00}-\\x{FFEF}]");
  return r;
}

Semaphore& faceAnnotateSemaphore() {
  static Semaphore s(2);
  return s;
}

Semaphore& faceAnnotateEmbedSemaphore() {
  static Semaphore s(2);
  return s;
}

Semaphore& faceAnnotateFrameSemaphore() {
  // Leaves one processor free within the bounds: 1 gives 1, 4 gives 3, 16 gives 6.
  static Semaphore s(std::min<std::size_t>(std::max<std::size_t>(availableProcessors() - 1, 1), 6));
  return s;
}

void initProcessValues() {
  (void)raiseOpenFileLimit();
  (void)sentencePieceRegex();
  (void)punctuationRegex();
  (void)faceAnnotateSemaphore();
  (void)faceAnnotateEmbedSemaphore();
  (void)faceAnnotateFrameSemaphore();
}

}  // namespace q
