// The long jobs running now, per project, with the last progress each has reported: a page that
// was reloaded shows a job where it is at once instead of at its next report.
//
// A job holds an entry for as long as it runs. The progress events sent meanwhile (those it
// names, carrying its project's code) are kept as the entry's last progress, one payload per
// event name, through the job's own merge when it gives one (a run whose events alternate kinds
// keeps what its next report would not repeat).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace q {

class RunningJobs {
 public:
  // (kept payload of the event so far, possibly null; the new payload) -> the payload to keep
  using Merge = std::function<json(const json& kept, const json& next)>;

  // Registration of one job for its lifetime.
  class Entry {
   public:
    Entry(RunningJobs& jobs, std::string code, std::string kind, std::vector<std::string> events, Merge merge = {});
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    RunningJobs& jobs_;
    std::uint64_t id_;
  };

  // Called with every event sent: kept for the running jobs of the payload's "code" that name it.
  void note(const std::string& event, const json& payload);

  // [{"id", "kind", "startedAt" (ms since the epoch), "progress": {event: last payload}}], oldest
  // first; ids are never reused within the process.
  json ofProject(const std::string& code) const;

  // Told after a job's entry is gone (code, kind, id): a page hears the end of a job it did not
  // start.
  using Ended = std::function<void(const std::string&, const std::string&, std::uint64_t)>;
  void onEnded(Ended f);

 private:
  struct Job {
    std::string code, kind;
    std::vector<std::string> events;
    Merge merge;
    std::int64_t startedAt = 0;
    json progress = json::object();
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Job> jobs_;
  std::uint64_t last_ = 0;
  Ended ended_;
};

}  // namespace q
