// Cancel slots of long jobs.
//
// A slot tracks every run of its kind that is still going, each under an owner id of its own:
// a second start never hides the first from its cancel operation, and a finishing run removes
// only its own entry. Each run also carries its own cancelled flag, so a cancel aimed at the
// runs going on at that moment is never cleared by a run that starts afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"

namespace q {

struct Job {
  CancelFunc cancel;
  bool cancelled = false;   // set by the kind's cancel operation
  std::string outputFile;   // a file being written that the cancel deletes (may be empty)
};

struct JobSlot {
  std::mutex mu;
  std::map<std::uint64_t, Job> running;
  std::uint64_t lastOwner = 0;  // owner ids handed out so far
};

// Registration of one running job in its slot, for the job's lifetime.
class JobTicket {
 public:
  JobTicket(JobSlot& slot, CancelFunc cancel, std::string outputFile = "");
  ~JobTicket();
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;

  // Was this run cancelled by the slot's cancel operation?
  bool cancelled() const;
  std::uint64_t owner() const { return owner_; }

 private:
  JobSlot& slot_;
  std::uint64_t owner_;
};

// Marks every run of the slot cancelled and fires their handles outside the lock; answers the
// output files those runs had registered.
std::vector<std::string> cancelSlot(JobSlot& slot);

// How many runs the slot tracks right now.
std::size_t runningJobs(JobSlot& slot);

}  // namespace q
