/*
 * Declares the single entry point that fills a registry with library operations.
 */
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerLibraryOperations(OperationRegistry& reg, App& app);

}  // namespace q
