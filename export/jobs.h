// Video export's fields of App: crop, montage and clip jobs share one map of cancel handles.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/context.h"

namespace q {

struct ExportJobs {
  std::mutex cropMu;
  std::map<std::string, CancelFunc> cropCancels;
};

}  // namespace q
