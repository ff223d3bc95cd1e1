// Small helpers for starting the outside tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/process.h"

namespace q {

// Runs `argv` with a time limit (and `ctx` when given); both outputs captured.
ProcessResult runTool(std::vector<std::string> argv, std::chrono::milliseconds limit,
                      const ContextPtr& ctx = nullptr, bool captureOut = true, bool captureErr = true);

// The last element of a path ("file name without folders").
std::string baseName(const std::string& path);

// Empty when `path` has a readable status, else the reason ("stat <path>: <why>").
std::string statError(const std::string& path);

// Runs fn(i) for every i in [0, n) on up to `workers` threads and returns when all are done.
void parallelFor(std::size_t n, std::size_t workers, const std::function<void(std::size_t)>& fn);

// Worker count for the independent ffmpeg runs of one probe: the processors this process may
// use, at most 8.
std::size_t mediaWorkers();

}  // namespace q
