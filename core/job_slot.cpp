/*
 * Keeps track of running jobs so that they can be cancelled or replaced by a later run. A
 * JobTicket enters its job in the slot's map when built and removes it in finish() or at the
 * latest in its destructor; cancelSlot, cancelLatest and takeOver set flags on those entries. The
 * slot's mutex guards the map and the flags, and cancel handles are called only after it is
 * released.
 */
#include "core/job_slot.h"

#include <algorithm>
#include <utility>

namespace q {

JobTicket::JobTicket(JobSlot& slot, CancelFunc cancel, std::string outputFile, std::string key)
    : slot_(slot), key_(std::move(key)) {
  {
    std::lock_guard<std::mutex> lk(slot_.mu);
    // Ids rise under the lock, so the map's key order is the order of registration; takeOver and
    // cancelLatest both rely on that.
    owner_ = ++slot_.lastOwner;
    Job job;
    job.cancel = std::move(cancel);
    job.outputFile = std::move(outputFile);
    job.key = key_;
    slot_.running.emplace(owner_, std::move(job));
  }
  slot_.changed.notify_all();
}

JobTicket::~JobTicket() {
  {
    std::lock_guard<std::mutex> lk(slot_.mu);
    // Does nothing when finish() has already removed the entry.
    slot_.running.erase(owner_);
  }
  slot_.changed.notify_all();
}

void JobTicket::takeOver() {
  const std::string& key = key_;
  if (key.empty()) return;
  // Handles are copied under the lock and called after it, so one that locks the slot itself
  // cannot deadlock.
  std::vector<CancelFunc> fire;
  {
    std::lock_guard<std::mutex> lk(slot_.mu);
    for (auto& [id, job] : slot_.running) {
      // With owners 1, 2 and 3 on one key, owner 2 marks only owner 1.
      if (id >= owner_ || job.key != key) continue;
      job.takenOver = true;
      job.cancelled = true;
      if (job.cancel) fire.push_back(job.cancel);
    }
  }
  // Marked under the lock finish() takes: an earlier run either finished before this or learns
  // it was taken over.
  slot_.changed.notify_all();
  for (auto& f : fire) f();

  // Only earlier runs are waited for, so a chain of take-overs never waits in a circle.
  std::unique_lock<std::mutex> lk(slot_.mu);
  // Needs the earlier tickets to end on other threads: a thread still holding an unfinished one
  // with this key would wait for itself.
  slot_.changed.wait(lk, [&] {
    return std::none_of(slot_.running.begin(), slot_.running.end(),
                        [&](const auto& e) { return e.first < owner_ && e.second.key == key; });
  });
}

bool JobTicket::finish() {
  {
    std::lock_guard<std::mutex> lk(slot_.mu);
    auto it = slot_.running.find(owner_);
    // A missing entry means an earlier finish() succeeded, so a repeated call answers true again.
    if (it == slot_.running.end()) return true;
    // The entry stays, which keeps the later run waiting in takeOver() until this ticket is
    // destroyed.
    if (it->second.takenOver) return false;
    slot_.running.erase(it);
  }
  slot_.changed.notify_all();
  return true;
}

bool JobTicket::cancelled() const {
  std::lock_guard<std::mutex> lk(slot_.mu);
  auto it = slot_.running.find(owner_);
  // Once finish() has removed the entry this answers false, even if the run had been cancelled
  // before.
  return it != slot_.running.end() && it->second.cancelled;
}

std::vector<std::string> cancelSlot(JobSlot& slot) {
  std::vector<CancelFunc> fire;
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> lk(slot.mu);
    for (auto& [id, job] : slot.running) {
      job.cancelled = true;
      if (job.cancel) fire.push_back(job.cancel);
      if (!job.outputFile.empty()) files.push_back(job.outputFile);
    }
  }
  for (auto& f : fire) f();
  return files;
}

std::vector<std::string> cancelLatest(JobSlot& slot) {
  CancelFunc fire;
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> lk(slot.mu);
    if (slot.running.empty()) return files;
    // The last map entry has the highest owner id, so it is the run registered last.
    Job& job = slot.running.rbegin()->second;
    job.cancelled = true;
    fire = job.cancel;
    if (!job.outputFile.empty()) files.push_back(job.outputFile);
  }
  if (fire) fire();
  return files;
}

std::size_t runningJobs(JobSlot& slot) {
  std::lock_guard<std::mutex> lk(slot.mu);
  return slot.running.size();
}

}  // namespace q
