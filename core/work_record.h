// Work files and folders that a job makes where no start-up sweep looks (beside the output the
// user chose, in the system's temporary folder) are recorded in the program's folder while the job
// runs: the next start of the only copy of the program finds what a kill left and removes it.
//
// A record can only ever remove the program's own work. Each kind of item has a fixed place and
// name shape written in the code of the job that makes it (a WorkShape); the record's own file
// name carries its tag; the record knows the records folder it was written in (a copied or
// restored program folder holds records of another); and the sweep removes an item only when its
// place and name fit its kind's shape for the record's tag and it is the very file or folder the
// job made (its device and inode, recorded once made). A record that fits no kind is moved aside
// once with a log line, and nothing it names is touched.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/error.h"

namespace q {

namespace fs = std::filesystem;

enum class WorkItem { File, Folder };

// Where a kind of work item lies and how its name is made.
struct WorkShape {
  enum class At {
    BesideOutput,  // "<output's name>.<tag><mark><ext>" beside the output the job was started with
    TempFolder,    // "<mark><tag>-XXXXXX<extension>" in a temporary folder of the system
  };
  std::string kind;  // stored in the record: one name per kind
  At at = At::BesideOutput;
  std::string mark;
  // BesideOutput: the extension when the output has none ("" keeps none); TempFolder: the file's.
  std::string extension;
  WorkItem item = WorkItem::File;
};

// The temporary folders of the system a TempFolder item may lie in (TMPDIR's, /var/tmp, /tmp).
std::vector<fs::path> systemTemporaryFolders();
// A tag of a job's own: 12 to 128 of A-Z a-z 0-9 . _ -.
bool isWorkTag(std::string_view tag);
// A fresh tag for a job that has no id of its own.
std::string newWorkTag();

// One job's work item, made and recorded for as long as this object lives: the record is written
// whole before the item is made and again with the item's device and inode once it is, so a kill
// at any moment after leaves it found.
class WorkRecord {
 public:
  WorkRecord() = default;
  // Makes the item of `shape` for `where` (BesideOutput: the output; TempFolder: the folder it is
  // made in, one of systemTemporaryFolders()) and `tag`: an empty file (O_EXCL, no link followed)
  // or a private folder. It is recorded in `records` when that is given and `tag` is a job's own;
  // a record that cannot be written is logged and the item made all the same. An item that cannot
  // be made is an error.
  static Result<WorkRecord> make(const BeneathPath* records, const WorkShape& shape, const fs::path& where,
                                 std::string_view tag);
  // The item, if it is still the one made, goes (a folder with all in it, no link followed), and
  // then its record.
  ~WorkRecord() { end(); }
  WorkRecord(WorkRecord&& o) noexcept;
  WorkRecord& operator=(WorkRecord&& o) noexcept;
  WorkRecord(const WorkRecord&) = delete;
  WorkRecord& operator=(const WorkRecord&) = delete;

  // The item made, as the job names it.
  const fs::path& path() const { return path_; }
  // Something else was renamed onto the item's name (a tool's own temporary): that file is the
  // item from now on.
  Status refresh();
  // What the destructor does, now.
  void end();
  // The item stays after the job, and so does its record: the next start removes both.
  void keep();
  bool recorded() const { return !name_.empty(); }

 private:
  Status write() const;
  std::optional<BeneathPath> records_;
  std::optional<BeneathPath> folder_;  // the folder the item lies in, held
  std::string name_;                   // of the record
  std::string kind_, tag_, itemName_;
  fs::path where_, path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool made_ = false;
  WorkItem item_ = WorkItem::File;
};

// Removes what the records in `records` name, and then each record: for the start of the only
// copy, when none of its jobs can be under way. An item goes only when it fits its kind in
// `shapes` and is the item recorded (device, inode, kind and owner); a link in its place is never
// followed. A record that fits no kind, was written in another records folder, or cannot be read
// as one is moved to "set-aside/" of the records folder with a log line (the newest few kept).
// Answers how many items went.
int removeRecordedWork(const BeneathPath& records, const std::vector<WorkShape>& shapes);

// The folder of the program's folder that holds the records, and the one below it for records
// set aside.
inline constexpr const char* kWorkRecordsFolder = ".work-records";
inline constexpr const char* kSetAsideRecordsFolder = "set-aside";

}  // namespace q
