/*
 * Declares the single call that adds the media operations to a registry.
 */
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerMediaOperations(OperationRegistry& reg, App& app);

}  // namespace q
