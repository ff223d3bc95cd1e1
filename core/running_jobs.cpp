/*
 * Keeps a table of running jobs under one mutex: an Entry adds its row when constructed and
 * removes it when destroyed, note files payloads into the matching rows, and ofProject copies out
 * one project's rows. Ids come from a counter raised under the same lock, so the map's key order
 * is the order of registration. The RunningJobs object must outlive its entries, which hold a
 * reference to it.
 */
#include "core/running_jobs.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace q {

RunningJobs::Entry::Entry(RunningJobs& jobs, std::string code, std::string kind, std::vector<std::string> events,
                          Merge merge)
    : jobs_(jobs) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard<std::mutex> lk(jobs_.mu_);
  id_ = ++jobs_.last_;
  jobs_.jobs_.emplace(id_, Job{std::move(code), std::move(kind), std::move(events), std::move(merge), now});
}

RunningJobs::Entry::~Entry() {
  std::string code, kind;
  Ended ended;
  {
    std::lock_guard<std::mutex> lk(jobs_.mu_);
    auto it = jobs_.jobs_.find(id_);
    if (it == jobs_.jobs_.end()) return;
    code = it->second.code;
    kind = it->second.kind;
    jobs_.jobs_.erase(it);
    // The listener is copied under the lock, so onEnded may replace it while this copy runs.
    ended = jobs_.ended_;
  }
  // outside the lock: the listener sends an event, which is noted here again
  if (ended) ended(code, kind, id_);
}

void RunningJobs::note(const std::string& event, const json& payload) {
  if (!payload.is_object()) return;
  auto c = payload.find("code");
  if (c == payload.end() || !c->is_string()) return;
  const std::string& code = c->get_ref<const std::string&>();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [id, job] : jobs_) {
    if (job.code != code || std::find(job.events.begin(), job.events.end(), event) == job.events.end()) continue;
    // The kept payload is null at the event's first report. The merge runs with mu_ held, so it
    // must not call back into this object.
    const json kept = job.progress.contains(event) ? job.progress[event] : json();
    job.progress[event] = job.merge ? job.merge(kept, payload) : payload;
  }
}

json RunningJobs::ofProject(const std::string& code) const {
  json out = json::array();
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job.code != code) continue;
    out.push_back({{"id", id}, {"kind", job.kind}, {"startedAt", job.startedAt}, {"progress", job.progress}});
  }
  return out;
}

void RunningJobs::onEnded(Ended f) {
  std::lock_guard<std::mutex> lk(mu_);
  ended_ = std::move(f);
}

}  // namespace q
