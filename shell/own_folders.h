// The program's own folders after an interrupted run.
#pragma once

namespace q {

// Removes what killed writes left in the settings folder, the account folders and the montage
// saves, and lets every later write remove them from the folder it writes in, inside the program's
// folder (projects included) or the settings folder. Called once at start, after the folders are
// known.
void tidyOwnFolders();

}  // namespace q
