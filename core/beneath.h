// Files reached below a folder of the program's own without following any link below it.
//
// The folder (the root) may itself be a link: its user may have moved it to another disk. Below
// it no link is followed, and the check and the use are one: every folder on the way is opened
// once (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, else one part at a time with
// O_NOFOLLOW) and the work is done through the descriptor of the last one, so a link swapped in
// after the check leads nowhere.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace q {

namespace fs = std::filesystem;

enum class MakeFolders {
  None,     // nothing is made; a missing part is reported by the use
  Parents,  // every missing folder on the way to the last part
  All,      // those and the last part, as a folder
};

class BeneathPath {
 public:
  BeneathPath() = default;

  // The path to work with: "/proc/<pid>/fd/<n>[/<rest>]", where <n> is the deepest folder this
  // object opened, so what was checked is what is used. Outside programs can be given it as well
  // (they resolve it through this process). Valid only while this object or a copy of it lives:
  // never keep the text apart from it, and never resolve it to a name (canonical) to use that.
  const fs::path& path() const { return use_; }
  // The same place as its user knows it: for answers, messages, records and lock keys.
  const fs::path& shown() const { return shown_; }

  // The last part exists as a real folder and `path()` is that folder's own descriptor.
  bool isFolder() const { return folder_ != nullptr; }
  // The last part exists (a file, or a folder).
  bool exists() const { return exists_; }
  // The descriptor of the folder `path()` goes through (O_PATH; -1 for an empty object).
  int fd() const;
  // The folder that holds the last part (O_PATH), -1 where a folder on the way is missing or this
  // is the root; and the last part's name there ("" for the root).
  int parentFd() const;
  const std::string& name() const { return name_; }
  // The last part opened with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added) by its name
  // in the folder held open, so a link put at the name since the walk is refused (ELOOP), never
  // followed, and a FIFO never waits. -1 with errno otherwise (ENOENT where a folder on the way is
  // missing, EISDIR for the root).
  int openLast(int flags, mode_t mode = 0) const;

  // `rel` below this path, which must be a folder: the same rules from its descriptor.
  Result<BeneathPath> below(const fs::path& rel, MakeFolders make = MakeFolders::None, mode_t mode = 0755) const;
  // Removes the last part: a file or a link itself, or a folder with all it holds, with no link
  // followed on the way. One that is already gone is no error; the root itself is never removed.
  Status remove() const;
  // Removes the entry `name` (one plain name) of this folder the same way, a link planted there
  // included (the link itself goes): for sweeps of what the program's own work left.
  Status removeEntry(const std::string& name) const;

 private:
  friend Result<BeneathPath> pathBeneath(const fs::path& root, const fs::path& rel, MakeFolders make, mode_t mode,
                                         std::string_view scope);
  friend Result<BeneathPath> walkBeneath(std::shared_ptr<const Fd> start, const fs::path& startShown,
                                         const fs::path& rel, MakeFolders make, mode_t mode, std::string_view scope);
  std::shared_ptr<const Fd> at_;      // the folder path() goes through
  std::shared_ptr<const Fd> parent_;  // the folder holding the last part, when it was reached
  std::shared_ptr<const Fd> folder_;  // the last part as a folder
  std::string name_;                  // the last part's name ("" for the root)
  std::string scope_;
  fs::path use_;
  fs::path shown_;
  bool exists_ = false;
};

// `rel` below `root`: relative, never "..", no link in any of its parts (the last included).
// Missing folders are made with `mode` as `make` says; the root itself is made too, unless `make`
// is None (then a missing root answers a place that does not exist, like any missing part). `scope` names the folder in messages ("项目" gives "项目目录中的链接不可使用: ...",
// "非法的项目文件路径: ...").
Result<BeneathPath> pathBeneath(const fs::path& root, const fs::path& rel, MakeFolders make = MakeFolders::None,
                                mode_t mode = 0755, std::string_view scope = "");

// `fd` (a folder or a file this process opened) held until the last copy goes, known meanwhile to
// shownPath and shownText as `shown`: for descriptor paths handed to outside programs.
std::shared_ptr<const Fd> holdDescriptor(int fd, const fs::path& shown);
// "/proc/<pid>/fd/<fd>": the open file itself, for an outside program (it resolves the path
// through this process; valid only while the descriptor stays open).
fs::path descriptorPath(int fd);

// A path() text of a live BeneathPath ("/proc/<pid>/fd/<n>[/...]", this process's own
// descriptor of a folder it opened) as its user knows it: the folder's shown() with the rest
// below. Any other path is answered as it is. For the messages, logs and set-aside reports of the
// file functions, which are handed path() texts.
fs::path shownPath(const fs::path& p);
// `text` (a message, a tool's output) with every path() text of a live BeneathPath in it written
// as its user knows it.
std::string shownText(std::string text);

// The file `parts` (plain names) below the folder open at `dirfd`, opened with `flags` (O_NOFOLLOW
// and O_CLOEXEC added) with no link anywhere on the way and never leaving the folder: in one step
// where the kernel can, else (or with `walk`) one folder at a time. -1 with errno otherwise.
int openFileBeneath(int dirfd, const std::vector<std::string>& parts, int flags, bool walk = false);

// The file `name` of a folder place asked for with MakeFolders::None, for a read or a change:
// none when the folder is not there, so nothing is stored. The file is reached below the folder
// held open, so the lock beside it is always taken there.
Result<std::optional<BeneathPath>> fileIfThere(Result<BeneathPath> folder, const std::string& name);

// The parts of `rel` when it is relative and has no "..", NUL or root; "" and "." are dropped.
// None otherwise.
std::optional<std::vector<std::string>> plainRelativeParts(const fs::path& rel);

}  // namespace q
