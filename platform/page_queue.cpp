/*
 * Collects events and replies under a mutex and delivers them from a GLib idle callback on the
 * main loop. The first push after a flush schedules one source, and later pushes join it until
 * flush takes the whole list. Sending and replying happen outside the lock, so those callbacks may
 * queue more, which then waits for another turn. After close, pushes are ignored.
 */
#include "platform/page_queue.h"

#include <glib.h>

namespace q {

std::shared_ptr<PageQueue> PageQueue::create(SendEvents send) {
  return std::shared_ptr<PageQueue>(new PageQueue(std::move(send)));
}

void PageQueue::emit(const std::string& name, const json& data) {
  push({json::array({name, json::array({data})}), nullptr});
}

void PageQueue::emitPageEvent(const std::string& name, const json& args) {
  // An array is passed on as the argument list; a single value such as 5 is wrapped as [5].
  push({json::array({name, args.is_array() ? args : json::array({args})}), nullptr});
}

void PageQueue::postReply(std::function<void()> reply) { push({nullptr, std::move(reply)}); }

void PageQueue::push(Item item) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  items_.push_back(std::move(item));
  if (sourceId_ == 0) {
    // The idle source holds the queue alive until it has run.
    auto* self = new std::shared_ptr<PageQueue>(shared_from_this());
    // The id is stored while the lock is held, so a flush starting at once on the main thread
    // cannot reset it too early.
    sourceId_ = g_idle_add_full(
        G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&PageQueue::onIdle), self,
        [](gpointer p) { delete static_cast<std::shared_ptr<PageQueue>*>(p); });
  }
}

int PageQueue::onIdle(void* p) {
  auto& self = *static_cast<std::shared_ptr<PageQueue>*>(p);
  self->flush();
  return G_SOURCE_REMOVE;
}

void PageQueue::flush() {
  std::vector<Item> items;
  {
    std::lock_guard<std::mutex> lk(mu_);
    sourceId_ = 0;
    if (closed_) return;
    items.swap(items_);
    ++turns_;
  }
  json batch = json::array();
  for (auto& item : items) {
    if (!item.reply) {
      batch.push_back(std::move(item.event));
      continue;
    }
    // Sends the earlier events before the reply: e1, e2, reply, e3 gives the batch [e1, e2], the
    // reply, then [e3].
    if (!batch.empty()) {
      send_(std::move(batch));
      batch = json::array();
    }
    item.reply();
  }
  if (!batch.empty()) send_(std::move(batch));
}

void PageQueue::close() {
  unsigned id = 0;
  // Declared outside the locked block, so the dropped items are destroyed after the mutex is
  // released.
  std::vector<Item> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    dropped.swap(items_);
    std::swap(id, sourceId_);
  }
  if (id != 0) g_source_remove(id);
}

int PageQueue::turns() const {
  std::lock_guard<std::mutex> lk(mu_);
  return turns_;
}

}  // namespace q
