// Showing folders in the user's file manager. Only folders are handed to the opener: a file is
// shown through its folder, so a path can never make the opener run a program by association.
#pragma once

#include <string>

#include "core/error.h"

namespace q {

// Opens the folder at `path` (a file: its folder). Started, not waited for.
Status openFolder(const std::string& path);
// Shows the file selected in its folder when the file manager offers that over D-Bus, else opens
// its folder.
Status revealFile(const std::string& path);

// Programs used (tests put stand-ins here): the opener (default "xdg-open") and the D-Bus call
// tool (default "gdbus"; empty: never ask the file manager over D-Bus).
void setOpenerProgramsForTesting(const std::string& opener, const std::string& dbusCall);

}  // namespace q
