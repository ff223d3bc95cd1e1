// Voice and speech's fields of App.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/context.h"

namespace q {

struct SpeechJobs {
  std::mutex transcribeMu;
  std::map<std::string, CancelFunc> transcribeCancels;
};

}  // namespace q
