// Work folders: a call's private one, made by mkdtemp (0700) in the system's temporary folder and
// removed with everything in them when the call leaves, by whatever path; and the folder a place
// lies in, for work files made beside it.
#pragma once

#include <string>
#include <utility>

#include "core/beneath.h"
#include "core/error.h"

namespace q {

// `pattern` ends in "*", which becomes random characters ("cast_avatar_*").
Result<std::string> makeWorkDir(const std::string& pattern);

class WorkDir {
 public:
  WorkDir() = default;
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  WorkDir& operator=(WorkDir&& o) noexcept {
    std::swap(path_, o.path_);
    return *this;
  }
  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // The folder as a place, for files made in it (NewFile) and read back (readFile).
  Result<BeneathPath> place() const;

 private:
  std::string path_;
};

// The folder that holds the file or folder `place`, opened anew through the descriptor the place
// holds (never by a name), so it is the very folder the place was reached through; shown as its
// user knows it.
Result<BeneathPath> folderHolding(const BeneathPath& place);

}  // namespace q
