// Files a tool writes in a folder opened beneath the program's own folders (a BeneathPath): the
// output goes to a file this job made in that folder under a name nobody can guess (core/files.h:
// NewFile) and takes its name only by a rename, so a link planted at either name is replaced,
// never followed; and the texts that leave (messages, a
// tool's error output) name the place as its user knows it, never the descriptor path.
#pragma once

#include <filesystem>
#include <string>

#include "core/beneath.h"
#include "core/error.h"
#include "core/files.h"

namespace q {

class PendingOutput {
 public:
  // `folder` must be an opened folder (isFolder()); `name` a bare file name. The file written to
  // is made at once, "<stem>.<32 hex>.part<extension>"; where it cannot be made, the tool's run
  // fails and commit() says why.
  PendingOutput(const BeneathPath& folder, const std::string& name);
  ~PendingOutput();  // removes the file written to unless it was committed
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Where the tool writes (through the folder's descriptor), and that place as shown.
  const std::filesystem::path& path() const;
  std::filesystem::path shown() const;
  // Renames the written file onto `name` in the same folder (replacing a file or link there).
  Status commit();
  // Removes the written file now.
  void discard();

 private:
  NewFile file_;
  std::string name_, error_;
  std::filesystem::path shownFolder_, use_;
  bool done_ = false;
};


}  // namespace q
