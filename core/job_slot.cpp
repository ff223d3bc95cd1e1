#include "core/job_slot.h"

#include <utility>

namespace q {

JobTicket::JobTicket(JobSlot& slot, CancelFunc cancel, std::string outputFile) : slot_(slot) {
  std::lock_guard<std::mutex> lk(slot_.mu);
  owner_ = ++slot_.lastOwner;
  Job job;
  job.cancel = std::move(cancel);
  job.outputFile = std::move(outputFile);
  slot_.running.emplace(owner_, std::move(job));
}

JobTicket::~JobTicket() {
  std::lock_guard<std::mutex> lk(slot_.mu);
  slot_.running.erase(owner_);
}

bool JobTicket::cancelled() const {
  std::lock_guard<std::mutex> lk(slot_.mu);
  auto it = slot_.running.find(owner_);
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

std::size_t runningJobs(JobSlot& slot) {
  std::lock_guard<std::mutex> lk(slot.mu);
  return slot.running.size();
}

}  // namespace q
