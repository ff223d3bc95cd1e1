// The program's own folders after an interrupted run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/work_record.h"

namespace q {

// What one subsystem's killed jobs may leave in a project folder, removed (given the folder as
// <projects>/<code>).
using ProjectSweep = std::function<void(const std::string& projectDir)>;

// Called once at start, after the folders are known. Takes this process's share of the locks
// ".running.lock" in the settings folder and in the program folder and keeps them for the
// process's life. When no other copy of the program holds either (on this settings folder or on
// this program folder), the temporaries of killed atomic writes are removed at any age, under the
// exclusive locks (a copy starting meanwhile waits); else only those older than a minute. The
// folders: the settings folder, the account folders, the montage saves, every project folder and
// the folders right below it; links are never followed. Every later write then removes old
// temporaries from the folder it writes in, inside the program's folder or the settings folder.
// The only copy also removes, under the same locks, the work items its recorded jobs left (of the
// kinds `workShapes`, core/work_record.h), the files made for tools that a kill left under their
// made names (NewFile) in the same folders, and, in every project folder, what `projectSweeps`
// find; a copy that is not alone leaves all of them, as they may be another copy's work under way.
void tidyOwnFolders(const std::vector<ProjectSweep>& projectSweeps = {}, const std::vector<WorkShape>& workShapes = {});

}  // namespace q
