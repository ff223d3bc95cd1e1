// Registration of one running job in its slot (see jobs.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/jobs.h"

namespace q {

class JobTicket {
 public:
  JobTicket(MediaJobSlot& slot, CancelFunc cancel, std::string outputFile = "");
  ~JobTicket();
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;

  // Was this run cancelled by the slot's cancel operation?
  bool cancelled() const;
  std::uint64_t owner() const { return owner_; }

 private:
  MediaJobSlot& slot_;
  std::uint64_t owner_;
};

// Marks every run of the slot cancelled and fires their handles outside the lock; answers the
// output files those runs had registered.
std::vector<std::string> cancelSlot(MediaJobSlot& slot);

// How many runs the slot tracks right now (tests).
std::size_t runningJobs(MediaJobSlot& slot);

}  // namespace q
