// Registration of the page operations, one function per subsystem folder.
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerShellOperations(OperationRegistry& reg, App& app);
// Every subsystem's operations.
void registerAllOperations(OperationRegistry& reg, App& app);

}  // namespace q
