#include "roles/work_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"

namespace q {

namespace fs = std::filesystem;

Result<std::string> makeWorkDir(const std::string& pattern) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return Error(ec.message());
  std::string name = pattern;
  if (!name.empty() && name.back() == '*') name.pop_back();
  std::string tmpl = (base / (name + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp " + tmpl + ": " + errnoText(errno));
  return tmpl;
}

Result<BeneathPath> WorkDir::place() const {
  if (path_.empty()) return Error("临时目录未创建");
  auto p = pathBeneath(path_, {});
  if (!p.ok()) return p.error();
  if (!p->isFolder()) return Error("临时目录不存在: " + path_);
  return p;
}

Result<BeneathPath> folderHolding(const BeneathPath& place) {
  if (place.parentFd() < 0) return Error("目录不存在: " + place.shown().parent_path().string(), ErrorKind::NotFound);
  return pathBeneath(descriptorPath(place.parentFd()), {});
}

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace q
