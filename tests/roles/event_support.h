// Events in the roles tests: a window context for App with a sink of the test's, and a sink that
// acts once at the first event of a name.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/events.h"
#include "shell/app.h"

namespace q::testing {

inline void useSink(App& app, std::shared_ptr<EventSink> sink) {
  auto wc = std::make_shared<WindowContext>();
  wc->events = std::move(sink);
  app.setWindowContext(wc);
}

// Records everything and runs `fn` once, on the emitting thread, at the first event named `name`
// whose data `pred` accepts (any data without one).
class CancelOnEvent final : public EventSink {
 public:
  CancelOnEvent(std::string name, std::function<void()> fn, std::function<bool(const json&)> pred = {})
      : name_(std::move(name)), fn_(std::move(fn)), pred_(std::move(pred)) {}
  void emit(const std::string& name, const json& data) override {
    recorded.emit(name, data);
    if (name == name_ && (!pred_ || pred_(data)) && !fired_.exchange(true)) fn_();
  }
  RecordingSink recorded;

 private:
  std::string name_;
  std::function<void()> fn_;
  std::function<bool(const json&)> pred_;
  std::atomic<bool> fired_{false};
};

}  // namespace q::testing
