// Media probing and detection's fields of App: one cancel slot per kind of long job.
#pragma once

#include "core/job_slot.h"

namespace q {

struct MediaJobs {
  JobSlot proxy;   // GenerateProxyVideo / CancelProxyVideo (the proxy file as output file)
  JobSlot scene;   // DetectScenes / CancelDetectScenes
  JobSlot shots;   // DetectShots / CancelDetectShots
};

}  // namespace q
