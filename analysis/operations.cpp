#include "analysis/operations.h"

#include "shell/app.h"

namespace q {

void registerAnalysisOperations(OperationRegistry& reg, App& app) {
  (void)reg;
  (void)app;
}

}  // namespace q
