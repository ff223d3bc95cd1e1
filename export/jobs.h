// Video export's fields of App: crop, montage and clip jobs share one map of cancel handles and
// one map of the outputs they are writing.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/context.h"

namespace q {

struct ExportJobs {
  std::mutex cropMu;
  std::map<std::string, CancelFunc> cropCancels;
  // Normalised absolute output path -> the running job writing it; one job per output file.
  std::map<std::string, std::string> runningOutputs;
};

}  // namespace q
