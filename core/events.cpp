/*
 * Keeps emitted events in one list under a mutex and hands out copies, so readers hold no
 * references into it.
 */
#include "core/events.h"

namespace q {

void RecordingSink::emit(const std::string& name, const json& data) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back({name, data});
  }
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<json> RecordingSink::dataOf(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.data);
  }
  return out;
}

bool RecordingSink::waitFor(const std::string& name, const std::function<bool(const json&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Rescans the whole list on each wake, so an event that came before the call counts too. pred
  // runs with the mutex held and must not call back into this sink.
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& e : events_) {
      if (e.name == name && (!pred || pred(e.data))) return true;
    }
    return false;
  });
}

void RecordingSink::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  events_.clear();
}

}  // namespace q
