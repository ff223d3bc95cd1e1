// File helpers: whole-file atomic writes, per-path locks for read-modify-write files, and the
// guards that keep names from the page or stored records from escaping their folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace q {

namespace fs = std::filesystem;

// Writes to a temporary file in the same folder, fsyncs it, renames it over `path` and fsyncs the
// folder. `mode` is the final file mode. A failed fsync fails the write.
Status atomicWriteFile(const fs::path& path, std::string_view data, mode_t mode);
// Plain whole-file write (truncate) with `mode` for a newly created file.
Status writeFile(const fs::path& path, std::string_view data, mode_t mode);
// A missing file (or folder on the way) is an error of kind NotFound; any other failure is not.
Result<std::string> readFile(const fs::path& path);
// The whole of a file named from outside (the page, a record), which must be a regular file of
// at most `maxBytes`: links are followed, and the opened descriptor is checked before anything is
// read, so a folder, device, FIFO or socket ("不是普通文件: <path>") or a file over the cap
// ("文件过大（上限 N MB）: <path>") is refused without reading; one that grows past the cap while
// it is read is refused too. Opening never waits (a FIFO with no writer is refused at once). A
// missing file is an error of kind NotFound.
Result<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes);
// mkdir -p with `mode` for every folder it creates.
Status makeDirs(const fs::path& dir, mode_t mode);

// A process-wide mutex per normalised path.
std::mutex& pathLock(const fs::path& path);

// Holds a stored file for one read-modify-write: the process-wide mutex of its path and an flock
// on ".<name>.lock" beside it, so that another copy of the program waits too. Where there is no
// folder yet only the mutex is held (the write then fails on its own, or makes the folder and
// nothing else can have been there). A lock file that is there to take but cannot be opened or
// locked (no lock service on a network home, no access, no descriptors left) is logged and
// status() says why: a write must then be refused, as another copy would be unguarded.
class StoreLock {
 public:
  explicit StoreLock(const fs::path& store);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // OK when a write may go ahead.
  const Status& status() const { return status_; }

 private:
  std::unique_lock<std::mutex> held_;
  int fd_ = -1;
  Status status_;
};

// One plain file name: not empty, not "." or "..", no "/", "\" or NUL.
bool isBareFileName(std::string_view name);
// `p` lies inside `root` (or is root itself when allowEqual), compared by path components after
// making both absolute and resolving what exists of them.
bool isInsideDir(const fs::path& p, const fs::path& root, bool allowEqual = false);

// The system's text for errno `e`.
std::string errnoText(int e);

}  // namespace q
