// Media probing and detection's fields of App: one slot per kind of long job.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/context.h"

namespace q {

struct MediaJobs {
  CancelFunc proxyCancel;
  std::string proxyOutputFile;
  std::mutex proxyMu;

  CancelFunc sceneCancel;
  bool sceneCancelled = false;
  std::mutex sceneMu;

  CancelFunc shotsCancel;
  bool shotsCancelled = false;
  std::mutex shotsMu;

  // Which start owns each slot, so a finishing job clears only its own handle.
  std::uint64_t proxyOwner = 0, sceneOwner = 0, shotsOwner = 0;
};

}  // namespace q
