// What interrupted writes and damaged files leave behind: the temporaries of atomic writes that a
// kill cut short, and stored files that no longer decode, kept before a write replaces them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace q {

namespace fs = std::filesystem;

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

// Moves whatever stands at `path` (a file, a folder, a symlink: never followed) aside as
// "<path>.damaged-<YYYYMMDD-hhmmss>" in local time, or that name with "-2", "-3", ... when it is
// taken; nothing is ever replaced. Returns the new path.
Result<fs::path> setAsideDamaged(const fs::path& path,
                                 std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Keeps `file`, found damaged, as `<name>.damaged-<YYYYMMDD-hhmmss>` beside it (numbered like setAsideDamaged) before a write
// replaces it: a second name for the same bytes, so the file itself stays until the write. Only the
// newest `keep` such copies of the file are kept. Answers the copy's path, empty when none was made.
fs::path keepDamagedAside(const fs::path& file, int keep = 3);

// For stores that replace their file whole: keeps it aside first when it holds something that
// does not decode as JSON.
void keepAsideIfNotJson(const fs::path& file);

}  // namespace q
