// Native -> page deliveries. Events (from any thread) and call replies are queued and handed to
// the GTK main thread once per main-loop turn, in the order they were queued.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace q {

class PageQueue final : public EventSink, public std::enable_shared_from_this<PageQueue> {
 public:
  // Runs on the main thread with the events queued since the last turn, each [name, [args...]].
  using SendEvents = std::function<void(json&& batch)>;

  static std::shared_ptr<PageQueue> create(SendEvents send);

  // A native event: its listeners get the one value.
  void emit(const std::string& name, const json& data) override;
  // A page event: its listeners get the page's arguments.
  void emitPageEvent(const std::string& name, const json& args);
  // Runs `reply` on the main thread after every event queued before it has been sent.
  void postReply(std::function<void()> reply);
  // From the main thread when the window is gone: everything queued or queued later is dropped.
  void close();

  // How many main-loop turns have delivered something (for tests).
  int turns() const;

 private:
  explicit PageQueue(SendEvents send) : send_(std::move(send)) {}
  struct Item {
    json event;                   // [name, args] unless this is a reply
    std::function<void()> reply;  // set for a reply
  };
  void push(Item item);
  void flush();
  static int onIdle(void* self);

  SendEvents send_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
  unsigned sourceId_ = 0;
  bool closed_ = false;
  int turns_ = 0;
};

}  // namespace q
