// Chunked analysis's fields of App.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"

namespace q {

struct ChunkedAnalysisTask;  // defined by the chunked analysis
struct AnalysisRunTail;      // the tasks of one run, for the next run of its project to wait on

// What the analysis calls of the roles subsystem, set when the analysis operations are registered.
// Until then (programs without the analysis) annotation answers an error and role lines are empty.
struct AnalysisCallees {
  // (context, input film or clip, the output piece (a file of the opened chunk folder), the opened
  // project folder, start seconds, length seconds)
  std::function<Status(const ContextPtr&, const std::string&, const BeneathPath&, const BeneathPath&, double, double)>
      annotateChunkFaces;
  // (project folder) -> role lines
  std::function<std::string(const std::string&)> buildRoleNamesText;

  // Inline: App holds these fields in every program, with or without the analysis linked.
  AnalysisCallees()
      : annotateChunkFaces([](const ContextPtr&, const std::string&, const BeneathPath&, const BeneathPath&, double,
                              double) -> Status { return Error("人脸标注不可用"); }),
        buildRoleNamesText([](const std::string&) { return std::string(); }) {}
};

struct AnalysisJobs {
  CancelFunc chunkCancel;
  std::mutex chunkMu;

  std::mutex analysisMu;
  std::map<std::string, std::shared_ptr<ChunkedAnalysisTask>> analysisTasks;
  std::map<std::string, std::shared_ptr<AnalysisRunTail>> lastRuns;  // under analysisMu

  std::mutex segAnalyzeMu;
  CancelFunc segAnalyzeCancel;
  std::uint64_t segAnalyzeOwner = 0;  // the call whose handle segAnalyzeCancel holds (0: none)
  std::uint64_t segAnalyzeCalls = 0;  // calls numbered from 1

  AnalysisCallees callees;
};

}  // namespace q
