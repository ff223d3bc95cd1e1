/*
 * Declares the one call that registers the speech operations by name.
 */
#pragma once

#include "core/registry.h"

namespace q {

class App;

void registerSpeechOperations(OperationRegistry& reg, App& app);

}  // namespace q
