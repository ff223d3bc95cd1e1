// What interrupted writes and damaged files leave behind: the temporaries of atomic writes that a
// kill cut short, and stored files that no longer decode, kept before a write replaces them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

namespace fs = std::filesystem;

class BeneathPath;

// `.<name>.tmp-XXXXXX`, the name atomicWriteFile gives its temporary.
bool isAtomicWriteTemporary(std::string_view fileName);

// Removes the temporaries in `dir` (not below it) that are regular files of this user older than
// `minAge`: a younger one may belong to a write still under way. Answers how many went.
int removeStaleTemporaries(const fs::path& dir, std::chrono::seconds minAge = std::chrono::seconds(60));
// The folders whose left-over temporaries atomicWriteFile removes as it writes there (at most once
// a minute per folder). Unset, it removes none: a folder outside the program's own may hold other
// programs' files of the same pattern.
void setTemporarySweepScope(std::function<bool(const fs::path& dir)> inScope);
void removeStaleTemporariesInScope(const fs::path& dir);

// Whether `fileName` is a name NewFile makes ("<stem>.<32 hex>.part<ext>").
bool isNewFileName(std::string_view fileName);
// Removes the files NewFile made in `dir` that are still under their made names (regular files of
// this user, no link followed): for the start of the only copy, when no tool can be writing one.
int removeLeftNewFiles(const fs::path& dir);

// Copies of a damaged file are named "<path>.damaged-<YYYYMMDD-hhmmss>" in local time for people,
// and numbered for order: the n-th copy of a file ever made carries "-n" (the first none), one
// above every copy there is, so a clock set back never makes a new copy look older than the rest.

// Moves whatever stands at `path` (a file, a folder, a symlink: never followed) aside under the
// next copy name; nothing is ever replaced. Returns the new path.
Result<fs::path> setAsideDamaged(const fs::path& path,
                                 std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Writes `bytes` (what `path` held) under the next copy name beside it, as a file of its own with
// `mode`; the listener is told. Returns the copy's path.
Result<fs::path> copyAsideDamaged(const fs::path& path, std::string_view bytes, mode_t mode,
                                  std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Renames `made` (a whole copy of `file`, in the same folder) to the next copy name of `file`;
// nothing is ever replaced. Only the `keep` newest copies of `file` stay, the new one always among
// them; the listener is told. Returns the copy's path.
Result<fs::path> placeAsideDamaged(const fs::path& file, const fs::path& made, int keep = 3,
                                   std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
// Removes the oldest copies of `file` (by number) beyond the `keep` newest; `spare` never goes.
void pruneDamagedCopies(const fs::path& file, int keep, const fs::path& spare);

// Keeps `file`, found damaged, under the next copy name beside it before a write replaces it: a
// second name for the same bytes, so the file itself stays until the write. Only the `keep` newest
// copies of the file stay, the one just made always among them. Answers the copy's path, empty
// when none was made.
fs::path keepDamagedAside(const fs::path& file, int keep = 3,
                          std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// For stores that replace their file whole: keeps it aside first when it holds something that
// does not decode as JSON.
void keepAsideIfNotJson(const fs::path& file);

// Told of every stored file set aside or kept aside above, so the user can learn where it went.
using SetAsideListener = std::function<void(const fs::path& file, const fs::path& keptAs)>;
void setSetAsideListener(SetAsideListener listener);

// One read of a stored file that the program keeps whole. `text` holds what the file holds when
// `valid` accepts it; a missing file leaves `text` empty; a file `valid` refuses is moved aside
// (`keptAs`, the listener told) and `text` stays empty: a new store begins. Any other failure to
// read is an error, and the file is left as it is: a write must not replace what could not be
// read. The caller holds the file's StoreLock.
struct StoreRead {
  std::optional<std::string> text;
  fs::path keptAs;
};
//
// The file is opened the one way (core/files.h: openToRead): a FIFO, device, socket or folder
// at its name, or a file over `maxBytes`, is an error at once, and the store is left as it is.
inline constexpr std::size_t kStoreMaxBytes = std::size_t{64} << 20;
Result<StoreRead> readStore(const BeneathPath& file, const std::function<bool(std::string_view)>& valid,
                            std::size_t maxBytes = kStoreMaxBytes);
[[deprecated("pass a place")]] Result<StoreRead> readStore(const fs::path& file,
                                                           const std::function<bool(std::string_view)>& valid);
// The same, valid when the text decodes as JSON.
Result<StoreRead> readJsonStore(const BeneathPath& file, std::size_t maxBytes = kStoreMaxBytes);

// What a read answers the page when it found `file` damaged and set it aside as `keptAs` (both as
// the user knows them), in the words of the page's own notice of a set-aside store.
std::string setAsideMessage(const fs::path& file, const fs::path& keptAs);

}  // namespace q
