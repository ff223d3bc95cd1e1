// Named events from native code to the page, each with one JSON value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace q {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe from any thread; events from one thread arrive in the order they were sent.
  virtual void emit(const std::string& name, const json& data) = 0;
};

class NullSink final : public EventSink {
 public:
  void emit(const std::string&, const json&) override {}
};

struct RecordedEvent {
  std::string name;
  json data;
};

// Keeps every event for tests to look at.
class RecordingSink final : public EventSink {
 public:
  void emit(const std::string& name, const json& data) override;
  std::vector<RecordedEvent> events() const;
  std::vector<json> dataOf(const std::string& name) const;
  // Waits until an event named `name` whose data satisfies `pred` has arrived.
  bool waitFor(const std::string& name, const std::function<bool(const json&)>& pred,
               std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace q
