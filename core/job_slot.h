// Cancel slots of long jobs.
//
// A slot tracks every run of its kind that is still going, each under an owner id of its own:
// a second start never hides the first from its cancel operation, and a finishing run removes
// only its own entry. Each run also carries its own cancelled flag, so a cancel aimed at the
// runs going on at that moment is never cleared by a run that starts afterwards.
//
// A run that works on something only one run may use at a time (a folder it empties and fills)
// holds it by key: a later run of the same key takes it over, which cancels the earlier runs and
// waits until they have left the slot, so nothing of theirs is written once the new run begins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"

namespace q {

struct Job {
  CancelFunc cancel;
  bool cancelled = false;   // set by the kind's cancel operation, or by a take-over
  bool takenOver = false;   // a later run of the same key has taken its place
  std::string outputFile;   // a file being written that the cancel deletes (may be empty)
  std::string key;          // what the run holds alone (empty: nothing)
};

struct JobSlot {
  std::mutex mu;
  std::condition_variable changed;  // a run joined or left
  std::map<std::uint64_t, Job> running;
  std::uint64_t lastOwner = 0;  // owner ids handed out so far
};

// Registration of one running job in its slot, for the job's lifetime.
class JobTicket {
 public:
  // `key`: what the run holds alone, registered together with the run, so that no later run can
  // come between the two and miss it (empty: nothing).
  JobTicket(JobSlot& slot, CancelFunc cancel, std::string outputFile = "", std::string key = "");
  ~JobTicket();
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;

  // Takes the ticket's key over: every earlier run holding it is marked taken over and cancelled
  // (its handle fired outside the lock), and this returns once all of them have left the slot.
  // A run that is taken over itself meanwhile still waits for the runs before it. Without a key
  // it does nothing.
  void takeOver();
  // Leaves the slot as a run that finished its work, unless it was taken over: then it stays
  // until its ticket ends and answers false (its work is no longer its own to report).
  bool finish();

  // Was this run cancelled by the slot's cancel operation or taken over?
  bool cancelled() const;
  std::uint64_t owner() const { return owner_; }

 private:
  JobSlot& slot_;
  std::uint64_t owner_;
  std::string key_;
};

// Marks every run of the slot cancelled and fires their handles outside the lock; answers the
// output files those runs had registered.
std::vector<std::string> cancelSlot(JobSlot& slot);

// The same for the latest run only (the one registered last), for a kind whose cancel means the
// run just started: the earlier runs go on. Answers its output file, if any.
std::vector<std::string> cancelLatest(JobSlot& slot);

// How many runs the slot tracks right now.
std::size_t runningJobs(JobSlot& slot);

}  // namespace q
