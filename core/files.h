// File helpers: whole-file atomic writes, per-path locks for read-modify-write files, and the
// guards that keep names from the page or stored records from escaping their folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <sys/stat.h>

#include "core/error.h"
#include "core/fd.h"

namespace q {

namespace fs = std::filesystem;

class BeneathPath;

// ---- Files of the program's own folders and of projects: always a place (core/beneath.h). ----

// A file opened the one way: through the folder held open, O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
// on the last name (a link put there is refused, a FIFO never waits), then fstat on that
// descriptor, so what is checked is what is used.
struct OpenedFile {
  Fd fd;
  struct stat st {};
};
// To read: a regular file of at most `maxBytes`, else refused at once naming the file
// ("不是普通文件: <file>" for a FIFO, device, socket or folder; "文件过大（上限 N MB）: <file>").
// A missing file is an error of kind NotFound.
Result<OpenedFile> openToRead(const BeneathPath& file, std::size_t maxBytes);
// The whole file, read from that descriptor; one that grows past the cap while it is read is
// refused too.
Result<std::string> readFile(const BeneathPath& file, std::size_t maxBytes);
// To write in place: made with `mode` when missing; an existing one must be a regular file with
// one link ("文件有多个硬链接，不能在原处写入: <file>": a second name may lie outside the
// program's folders). `truncate` empties it.
Result<OpenedFile> openToWrite(const BeneathPath& file, mode_t mode, bool truncate);
// The whole file written in place (openToWrite, truncated).
Status writeFile(const BeneathPath& file, std::string_view data, mode_t mode);
// Writes a temporary file in the same folder, fsyncs it, renames it over the name and fsyncs the
// folder, all through the folder held open. `mode` is the final file mode. A failed fsync fails
// the write. Whatever stood at the name (a link, a file with other names) is replaced, never
// written through.
Status atomicWriteFile(const BeneathPath& file, std::string_view data, mode_t mode);

// An empty file ".<name>.tmp-XXXXXX" made in the opened folder with `mode`, as atomicWriteFile
// makes its temporary (so the sweeps of killed writes remove one a kill left): for a caller that
// fills it another way (SQLite's backup) and renames it when whole. Answers the name made.
Result<std::string> makeAtomicTemporary(const BeneathPath& folder, const std::string& name, mode_t mode);

// A file this process makes for a tool, in an opened folder under a name nobody can guess
// ("<stem>.<32 hex>.part<ext>" of `name`), created O_CREAT | O_EXCL | O_NOFOLLOW, so no link can be
// waiting at the name the tool is handed. Removed when the object goes, unless committed.
class NewFile {
 public:
  NewFile() = default;
  static Result<NewFile> make(const BeneathPath& folder, const std::string& name, mode_t mode = 0644);
  ~NewFile();
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The name made, as a tool is given it (through the folder's descriptor), and as shown.
  const fs::path& path() const { return use_; }
  fs::path shown() const;
  const std::string& madeName() const { return made_; }
  int fd() const { return fd_.get(); }
  // Writes `data` whole through the descriptor (and fsyncs it).
  Status write(std::string_view data);
  // Renames the file made onto `name` (a bare name) in the same folder, once it is checked to
  // still be the file made; then the object no longer removes it.
  Status commit(const std::string& name);
  void remove();

 private:
  std::shared_ptr<const Fd> folder_;
  fs::path folderShown_;
  Fd fd_;
  std::string made_;
  fs::path use_;
};

// ---- Files named by a user (a film, a picture they chose): links followed, as they chose. ----

// The whole of a file named from outside (the page, a record), which must be a regular file of
// at most `maxBytes`: links are followed, and the opened descriptor is checked before anything is
// read, so a folder, device, FIFO or socket ("不是普通文件: <path>") or a file over the cap
// ("文件过大（上限 N MB）: <path>") is refused without reading; one that grows past the cap while
// it is read is refused too. Opening never waits (a FIFO with no writer is refused at once). A
// missing file is an error of kind NotFound.
Result<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes);
// The same file opened and checked, for a caller that reads it itself or hands it on.
Result<OpenedFile> openRegularFile(const fs::path& path, std::size_t maxBytes);

// "20 MB", "1.5 MB", "64 KB" or "1000 字节".
std::string sizeText(std::size_t bytes);
// mkdir -p with `mode` for every folder it creates.
Status makeDirs(const fs::path& dir, mode_t mode);

// A file handed to an outside program to read: opened here the one way and checked on its own
// descriptor (a regular file; a FIFO never waits), then handed on as that descriptor's path, so
// the program reads the very file that was checked, whatever is put at its name since. Valid
// while this object or a copy lives: keep it until the program has ended.
class ToolInput {
 public:
  ToolInput() = default;
  // "/proc/<pid>/fd/<n>"; shownText writes it as shown().
  const std::string& path() const { return path_; }
  const fs::path& shown() const { return shown_; }
  const struct stat& stat() const { return st_; }
  int fd() const { return fd_ ? fd_->get() : -1; }

 private:
  friend Result<ToolInput> toolInput(OpenedFile file, const fs::path& shown);
  std::shared_ptr<const Fd> fd_;
  std::string path_;
  fs::path shown_;
  struct stat st_ {};
};
// A file of a place (no link at its name) or one a user named (links followed, as they chose).
// `maxBytes` bounds it where its kind has a bound.
Result<ToolInput> toolInput(const BeneathPath& file, std::size_t maxBytes = ~std::size_t{0} >> 1);
Result<ToolInput> toolInput(const fs::path& userFile, std::size_t maxBytes = ~std::size_t{0} >> 1);
Result<ToolInput> toolInput(OpenedFile file, const fs::path& shown);

// A process-wide mutex per normalised path.
std::mutex& pathLock(const fs::path& path);
// A process-wide mutex per file of a place: the device and inode of the folder holding it and its
// name, so every spelling of the folder (a linked root, its resolved form) shares it.
std::mutex& placeLock(const BeneathPath& file);

// Holds a stored file for one read-modify-write: the process-wide mutex of the file (its folder's
// device and inode, and its name) and an flock on ".<name>.lock" beside it (opened the one way: a
// FIFO or device there is refused, never waited on), so that another copy of the program waits too. Where there is no
// folder yet only the mutex is held (the write then fails on its own, or makes the folder and
// nothing else can have been there). A lock file that is there to take but cannot be opened or
// locked (no lock service on a network home, no access, no descriptors left) is logged and
// status() says why: a write must then be refused, as another copy would be unguarded.
class StoreLock {
 public:
  explicit StoreLock(const BeneathPath& store);
  [[deprecated("pass a place")]] explicit StoreLock(const fs::path& store);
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

// ---- Text forms, while callers move to places: each opens its folder as a place first. ----
inline constexpr std::size_t kLegacyReadMaxBytes = std::size_t{1} << 30;
Result<BeneathPath> legacyPlace(const fs::path& path);
[[deprecated("pass a place")]] Status atomicWriteFile(const fs::path& path, std::string_view data, mode_t mode);
[[deprecated("pass a place")]] Status writeFile(const fs::path& path, std::string_view data, mode_t mode);
[[deprecated("pass a place")]] Result<std::string> readFile(const fs::path& path);

// One plain file name: not empty, not "." or "..", no "/", "\" or NUL.
bool isBareFileName(std::string_view name);
// `p` lies inside `root` (or is root itself when allowEqual), compared by path components after
// making both absolute and resolving what exists of them.
bool isInsideDir(const fs::path& p, const fs::path& root, bool allowEqual = false);

// The system's text for errno `e`.
std::string errnoText(int e);

}  // namespace q
