/*
 * Starts outside tools through runProcess, holds the process-wide media limits and spreads
 * independent work over threads.
 */
#include "media/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "media/limits.h"
#include "shell/globals.h"

namespace q {

// Built on first use and handed out by reference, so a changed limit applies to every later
// reader.
MediaLimits& mediaLimits() {
  static MediaLimits limits;
  return limits;
}

ProcessResult runTool(std::vector<std::string> argv, std::chrono::milliseconds limit,
                      const ContextPtr& ctx, bool captureOut, bool captureErr) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = limit;
  o.ctx = ctx;
  o.captureStdout = captureOut;
  o.captureStderr = captureErr;
  return runProcess(o);
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string statError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return "";
  return "stat " + path + ": " + errnoText(errno);
}

void parallelFor(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  // Zero workers become one, and 8 workers for 3 items become 3, so no thread starts without work.
  workers = std::clamp<std::size_t>(workers, 1, n);
  if (workers == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      // The atomic counter gives each index to exactly one thread, in no fixed order of
      // completion. `fn` must cope with parallel calls and must not throw here: an exception
      // leaving a std::thread ends the program.
      for (std::size_t i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

std::size_t mediaWorkers() { return std::min<std::size_t>(availableProcessors(), 8); }

}  // namespace q
