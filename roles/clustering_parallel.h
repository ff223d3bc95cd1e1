// Work spread over a few threads for the face clustering. Items are handed out one at a time in
// index order, so callers put the biggest items first; results go into per-item slots and are
// combined afterwards in a fixed order, which keeps the outcome independent of the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace q::clustering {

// f(item, worker) for every item in [0, n); worker is in [0, workers used).
template <class F>
void parallelFor(std::size_t n, int threads, F&& f) {
  const std::size_t workers = std::min<std::size_t>(n, threads < 1 ? 1 : static_cast<std::size_t>(threads));
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) f(i, std::size_t{0});
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureMu;
  auto work = [&](std::size_t w) {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) f(i, w);
    } catch (...) {
      std::lock_guard<std::mutex> lk(failureMu);
      if (!failure) failure = std::current_exception();
      next.store(n, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

inline std::size_t workerCount(std::size_t n, int threads) {
  return std::max<std::size_t>(1, std::min<std::size_t>(n, threads < 1 ? 1 : static_cast<std::size_t>(threads)));
}

}  // namespace q::clustering
