// Files a tool writes in a folder opened beneath the program's own folders (a BeneathPath): the
// output goes to a name of this job's own in that folder and takes its name only by a rename, so
// a link planted at the name is replaced, never followed; and the texts that leave (messages, a
// tool's error output) name the place as its user knows it, never the descriptor path.
#pragma once

#include <filesystem>
#include <string>

#include "core/beneath.h"
#include "core/error.h"

namespace q {

class PendingOutput {
 public:
  // `folder` must be an opened folder (isFolder()); `name` a bare file name. The name written to
  // is "<stem>.<job>.part<extension>", unique in this process.
  PendingOutput(const BeneathPath& folder, const std::string& name);
  ~PendingOutput();  // removes the file written to unless it was committed
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Where the tool writes (through the folder's descriptor), and that place as shown.
  const std::filesystem::path& path() const { return use_; }
  std::filesystem::path shown() const;
  // Renames the written file onto `name` in the same folder (replacing a file or link there).
  Status commit();
  // Removes the written file now.
  void discard();

 private:
  BeneathPath folder_;
  std::string name_, temp_;
  std::filesystem::path use_;
  bool done_ = false;
};


}  // namespace q
