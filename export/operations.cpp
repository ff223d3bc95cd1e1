#include "export/operations.h"

#include "shell/app.h"

namespace q {

void registerExportOperations(OperationRegistry& reg, App& app) {
  (void)reg;
  (void)app;
}

}  // namespace q
