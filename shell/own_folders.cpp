#include "shell/own_folders.h"

#include <system_error>

#include "core/file_recovery.h"
#include "core/files.h"
#include "shell/paths.h"

namespace q {

void tidyOwnFolders() {
  setTemporarySweepScope([](const fs::path& dir) {
    return isInsideDir(dir, appDir(), true) || isInsideDir(dir, configDir(), true);
  });
  const fs::path config = configDir();
  (void)removeStaleTemporaries(config);
  std::error_code ec;
  for (fs::directory_iterator it(config / "users", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) (void)removeStaleTemporaries(it->path());
  }
  (void)removeStaleTemporaries(fs::path(appDir()) / "montage-saves");
}

}  // namespace q
