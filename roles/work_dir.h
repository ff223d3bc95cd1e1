// Private work folders of one call: made by mkdtemp (0700) in the system's temporary folder and
// removed with everything in them when the call leaves, by whatever path.
#pragma once

#include <string>
#include <utility>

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

 private:
  std::string path_;
};

}  // namespace q
