// A plain file copy, shared with the analysis re-runs and the speech model caches.
#pragma once

#include <string>

#include "core/error.h"

namespace q {

// Copies the bytes of `source` into `target` (created or truncated, mode 0666 before the umask)
// through one 64 KiB buffer. The target's times are those of the copy. A target that is the
// source itself (same device and inode, a hard link included) is refused: truncating it would
// destroy the source.
Status copyFile(const std::string& source, const std::string& target);
// The rest of the open file `in` written to `out`, both opened by the caller; the names are for
// the messages.
Status copyBytes(int in, int out, const std::string& source, const std::string& target);

}  // namespace q
