/*
 * Declares the function that registers the export operations by name.
 */
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerExportOperations(OperationRegistry& reg, App& app);

}  // namespace q
