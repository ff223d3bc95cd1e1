// The program's own folders after an interrupted run.
#pragma once

namespace q {

// Called once at start, after the folders are known. Takes this process's share of the lock
// ".running.lock" in the settings folder and keeps it for the process's life. When no other copy
// of the program holds it, the temporaries of killed atomic writes are removed at any age (no
// write of another copy can be under way), else only those older than a minute. The folders: the
// settings folder, the account folders, the montage saves, every project folder and the folders
// right below it; links are never followed. Every later write then removes old temporaries from
// the folder it writes in, inside the program's folder or the settings folder.
void tidyOwnFolders();

}  // namespace q
