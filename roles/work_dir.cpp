/*
 * Makes temporary work folders and reopens folders as places that files can be reached through.
 */
#include "roles/work_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "shell/paths.h"

namespace q {

namespace fs = std::filesystem;

Result<WorkDir> makeWorkDir(const WorkShape& shape) {
  auto made = makeTempWork(shape);
  if (!made.ok()) return made.error();
  return WorkDir(std::move(*made));
}

Result<BeneathPath> WorkDir::place() const {
  if (path_.empty()) return Error("临时目录未创建");
  auto p = pathBeneath(path_, {});
  if (!p.ok()) return p.error();
  // The folder may have gone since it was made, so having its path is not enough.
  if (!p->isFolder()) return Error("临时目录不存在: " + path_);
  return p;
}

Result<BeneathPath> folderHolding(const BeneathPath& place) {
  // A negative descriptor means no parent folder is held to reopen.
  if (place.parentFd() < 0) return Error("目录不存在: " + place.shown().parent_path().string(), ErrorKind::NotFound);
  return pathBeneath(descriptorPath(place.parentFd()), {});
}

}  // namespace q
