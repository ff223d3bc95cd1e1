#include "media/operations.h"

#include "shell/app.h"

namespace q {

void registerMediaOperations(OperationRegistry& reg, App& app) {
  (void)reg;
  (void)app;
}

}  // namespace q
