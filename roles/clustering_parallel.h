// Work spread over a few threads for the face clustering. Items are handed out one at a time in
// index order, so callers put the biggest items first; results go into per-item slots and are
// combined afterwards in a fixed order, which keeps the outcome independent of the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace q::clustering {

// Threads that live for one clustering call, so its many short parallel steps do not each start
// threads of their own. The calling thread works as worker 0.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int w = 1; w < threads; ++w) pool_.emplace_back([this, w] { loop(static_cast<std::size_t>(w)); });
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : pool_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return pool_.size() + 1; }

  // f(item, worker) for every item in [0, n).
  void run(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f) {
    if (n == 0) return;
    if (pool_.empty() || n == 1) {
      for (std::size_t i = 0; i < n; ++i) f(i, 0);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      job_ = &f;
      n_ = n;
      next_.store(0, std::memory_order_relaxed);
      failure_ = nullptr;
      busy_ = pool_.size();
      ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [this] { return busy_ == 0; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void work(std::size_t w) {
    try {
      for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) (*job_)(i, w);
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!failure_) failure_ = std::current_exception();
      next_.store(n_, std::memory_order_relaxed);
    }
  }
  void loop(std::size_t w) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        wake_.wait(lk, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
      }
      work(w);
      std::lock_guard<std::mutex> lk(mu_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> pool_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  std::exception_ptr failure_;
  bool quit_ = false;
};

// f(item, worker) for every item in [0, n), on the pool when there is one, otherwise on the
// calling thread.
template <class F>
void parallelFor(WorkerPool* pool, std::size_t n, F&& f) {
  if (pool == nullptr || pool->size() == 1) {
    for (std::size_t i = 0; i < n; ++i) f(i, std::size_t{0});
    return;
  }
  const std::function<void(std::size_t, std::size_t)> job = std::ref(f);
  pool->run(n, job);
}

inline std::size_t workerCount(const WorkerPool* pool) { return pool == nullptr ? 1 : pool->size(); }

}  // namespace q::clustering
