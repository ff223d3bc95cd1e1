// Registration of the page operations, one function per subsystem folder.
#pragma once

#include <vector>

#include "core/registry.h"
#include "shell/own_folders.h"

namespace q {

class App;

void registerShellOperations(OperationRegistry& reg, App& app);
// Every subsystem's operations.
void registerAllOperations(OperationRegistry& reg, App& app);
// What each subsystem's killed jobs may leave in a project folder, for tidyOwnFolders at start.
std::vector<ProjectSweep> projectLeftoverSweeps();
// The kinds of work item the jobs make outside the folders the start sweeps by name.
std::vector<WorkShape> workShapes();

}  // namespace q
