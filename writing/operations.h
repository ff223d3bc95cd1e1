/*
 * Declares the call that adds the writing operations to a registry.
 */
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerWritingOperations(OperationRegistry& reg, App& app);

}  // namespace q
