#include "library/operations.h"

#include "shell/app.h"

namespace q {

void registerLibraryOperations(OperationRegistry& reg, App& app) {
  (void)reg;
  (void)app;
}

}  // namespace q
