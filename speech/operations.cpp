#include "speech/operations.h"

#include "shell/app.h"

namespace q {

void registerSpeechOperations(OperationRegistry& reg, App& app) {
  (void)reg;
  (void)app;
}

}  // namespace q
