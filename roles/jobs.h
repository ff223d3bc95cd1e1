// Roles and faces' fields of App.
#pragma once

#include <mutex>

#include "core/context.h"

namespace q {

struct RoleJobs {
  std::mutex roleExtractMu;
  CancelFunc roleExtractCancel;
  bool roleExtractActive = false;
};

}  // namespace q
