// Work files and folders that a job makes where no start-up sweep looks (beside the output the
// user chose, in the system's temporary folder) are recorded in the program's folder while the job
// runs: the next start of the only copy of the program finds what a kill left and removes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/beneath.h"

namespace q {

namespace fs = std::filesystem;

enum class WorkItem { File, Folder };

// One job's work item, recorded for as long as this object says. The record is written whole
// before the caller makes the item, so a kill at any moment after leaves it found.
class WorkRecord {
 public:
  WorkRecord() = default;  // records nothing
  // Records `place` (an absolute path; a name ending in "XXXXXX" stands for each name mkdtemp or
  // mkstemp makes of it) in the opened folder `records`. The name must hold `tag`, the job's own
  // id (12 or more of A-Z a-z 0-9 . _ -), and `mark`, what every name of its kind holds: else, or
  // when the record cannot be written, nothing is recorded (logged) and the job goes on.
  WorkRecord(const BeneathPath& records, const fs::path& place, std::string_view mark, std::string_view tag,
             WorkItem kind);
  ~WorkRecord() { end(); }
  WorkRecord(WorkRecord&& o) noexcept;
  WorkRecord& operator=(WorkRecord&& o) noexcept;
  WorkRecord(const WorkRecord&) = delete;
  WorkRecord& operator=(const WorkRecord&) = delete;

  // The item is gone (removed, or renamed to its final name): the record goes.
  void end();
  // The item stays after the job: so does its record, and the next start removes both.
  void keep();
  bool recorded() const { return !name_.empty(); }

 private:
  std::optional<BeneathPath> records_;
  std::string name_;
};

// Whether a record may name `place` (the rule above): a record is the program's own file, yet one
// naming any other place must never remove it.
bool isRecordableWork(const fs::path& place, std::string_view mark, std::string_view tag);

// Removes what the records in `records` name, and then each record: for the start of the only
// copy, when none of its jobs can be under way. Only an item of this user of the recorded kind
// goes (a link in its place goes as a link, a folder with no link followed below it); one of
// another kind or owner stays. A record whose item could not be removed stays for the next start.
// Answers how many items went.
int removeRecordedWork(const BeneathPath& records);

// The folder of the program's folder that holds the records.
inline constexpr const char* kWorkRecordsFolder = ".work-records";

}  // namespace q
