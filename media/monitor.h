// Watches the error output of a running tool: lines arrive from the runner's thread, and every
// interval the new ones are handed to `onWake` on a thread of its own. Stopping wakes it once
// more, so no line that arrived before the end is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace q {

class OutputMonitor {
 public:
  using OnWake = std::function<void(const std::vector<std::string>& newLines)>;
  OutputMonitor(std::chrono::milliseconds interval, OnWake onWake);
  ~OutputMonitor();
  OutputMonitor(const OutputMonitor&) = delete;
  OutputMonitor& operator=(const OutputMonitor&) = delete;

  void addLine(std::string_view line);
  // Ends the monitor after one last wake; waits for it.
  void stop();

 private:
  void loop();
  void wake();

  std::chrono::milliseconds interval_;
  OnWake onWake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace q
