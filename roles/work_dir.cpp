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

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace q
