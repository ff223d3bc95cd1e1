#include "roles/operations.h"

#include "shell/app.h"

namespace q {

void registerRolesOperations(OperationRegistry& reg, App& app) {
  (void)reg;
  (void)app;
}

}  // namespace q
