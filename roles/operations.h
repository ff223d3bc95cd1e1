/*
 * Declares the function that registers the role operations by name.
 */
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerRolesOperations(OperationRegistry& reg, App& app);

}  // namespace q
