// Chunked analysis's fields of App.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"

namespace q {

struct ChunkedAnalysisTask;  // defined by the chunked analysis

struct AnalysisJobs {
  CancelFunc chunkCancel;
  std::mutex chunkMu;

  std::mutex analysisMu;
  std::map<std::string, std::shared_ptr<ChunkedAnalysisTask>> analysisTasks;

  std::mutex segAnalyzeMu;
  CancelFunc segAnalyzeCancel;
};

}  // namespace q
