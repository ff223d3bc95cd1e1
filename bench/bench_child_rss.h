// Resident memory of this process's descendants (the ffmpeg children), sampled every 20 ms:
// the largest sum over all of them, or the largest single one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace q::bench {

// A background thread walks /proc, finds the processes that descend from this one and keeps the
// highest reading until it is stopped. Each start() needs its own stopMb() before the next start()
// or destruction, because replacing or destroying a std::thread that is still joinable ends the
// program. The peak and the stop flag are atomic because the caller and the sampling thread share
// them.
class ChildRss {
 public:
  enum class Measure { Sum, Largest };
  explicit ChildRss(Measure m = Measure::Sum) : measure_(m) {}

  void start() {
    peak_ = 0;
    stop_ = false;
    th_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), sample());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  double stopMb() {
    stop_ = true;
    th_.join();
    return static_cast<double>(peak_.load()) / (1024.0 * 1024.0);
  }

 private:
  long long sample() const {
    std::map<int, std::pair<int, long long>> procs;  // pid -> (ppid, rss bytes)
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name[0] < '0' || name[0] > '9') continue;
      std::ifstream in(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The program name stands in parentheses and may itself hold spaces or ')', so splitting
      // starts after the last one. A process that ended since the listing gives no text, hence no
      // ')', and is skipped.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      std::vector<std::string> f;
      while (rest >> field) f.push_back(field);
      if (f.size() < 22) continue;  // state is f[0], ppid f[1], rss f[21]
      procs[std::atoi(name.c_str())] = {std::atoi(f[1].c_str()), std::atoll(f[21].c_str()) * ::sysconf(_SC_PAGESIZE)};
    }
    long long total = 0;
    for (const auto& [pid, v] : procs) {
      int p = v.first;
      // The climb starts at the parent, so this process is not counted itself; a child's child
      // matches on the second hop.
      for (int hops = 0; hops < 8 && p > 1; ++hops) {
        if (p == ::getpid()) {
          total = measure_ == Measure::Sum ? total + v.second : std::max(total, v.second);
          break;
        }
        auto it = procs.find(p);
        if (it == procs.end()) break;
        p = it->second.first;
      }
    }
    return total;
  }

  Measure measure_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread th_;
};

}  // namespace q::bench
