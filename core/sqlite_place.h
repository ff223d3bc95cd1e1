// SQLite files reached through a folder this process holds open (core/beneath.h), for the stores.
//
// A store is opened by its descriptor path ("/proc/<pid>/fd/<n>/roles.db"), so a linked root
// works and what was checked is what SQLite uses. The VFS "quimbrel-place" is the system's own
// with two changes: such a name is used as it is (SQLite's own would resolve the folder's link
// back to a name, and refuse it under SQLITE_OPEN_NOFOLLOW), and every file SQLite opens by such
// a name (the database, its journal, its WAL and shared memory) is checked on its own descriptor
// before SQLite uses it: a regular file with one link, never a FIFO or device (opened without
// waiting) and never a file with a second name, which may lie outside the program's folders.
#pragma once

#include <string>

namespace q {

// The VFS's name, registered on the first call.
const char* placeVfsName();

// Why the last open through the VFS on this thread was refused ("" when none was), and forgets it.
std::string takePlaceRefusal();

}  // namespace q
