// Media probing and detection's fields of App: one slot per kind of long job.
//
// A slot tracks every run of its kind that is still going, each under an owner id of its own:
// a second start never hides the first from its cancel operation, and a finishing run removes
// only its own entry. Each run also carries its own cancelled flag, so a cancel aimed at the
// runs going on at that moment is never cleared by a run that starts afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/context.h"

namespace q {

struct MediaJob {
  CancelFunc cancel;
  bool cancelled = false;   // set by the kind's cancel operation
  std::string outputFile;   // the file being written (proxy only), deleted on cancel
};

struct MediaJobSlot {
  std::mutex mu;
  std::map<std::uint64_t, MediaJob> running;
  std::uint64_t lastOwner = 0;  // owner ids handed out so far
};

struct MediaJobs {
  MediaJobSlot proxy;   // GenerateProxyVideo / CancelProxyVideo
  MediaJobSlot scene;   // DetectScenes / CancelDetectScenes
  MediaJobSlot shots;   // DetectShots / CancelDetectShots
};

}  // namespace q
