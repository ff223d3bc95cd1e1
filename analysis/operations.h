/*
 * Declares the one call that registers the analysis operations.
 */
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerAnalysisOperations(OperationRegistry& reg, App& app);

}  // namespace q
