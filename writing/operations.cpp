#include "writing/operations.h"

#include "shell/app.h"

namespace q {

void registerWritingOperations(OperationRegistry& reg, App& app) {
  (void)reg;
  (void)app;
}

}  // namespace q
