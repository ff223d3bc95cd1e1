// Roles and faces' fields of App.
#pragma once

#include "core/job_slot.h"

namespace q {

struct RoleJobs {
  // The cancellable role steps running now (frame sampling, frames with faces, face grouping),
  // each under its own id: a step that ends clears only its own entry, and CancelRoleExtraction
  // cancels the latest of them (steps of other projects started before it go on). The frame steps hold their project's frame folder: a second one of
  // the same project takes the first over (it ends cancelled before the second starts).
  JobSlot roleExtract;
};

}  // namespace q
