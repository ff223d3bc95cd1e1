// The chunked analysis of a project's film: the plan of 600-second pieces, one exporter, up to six
// workers and the commit strictly in piece order, with the resume state kept by the back end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/running_jobs.h"

namespace q {

class App;

struct ChunkedAnalysisTask {
  bool pauseRequested = false;  // under analysisMu
  ContextPtr ctx;
  CancelFunc cancel;
  // The run among the project's running jobs, from its start until its clean-up (under analysisMu).
  std::unique_ptr<RunningJobs::Entry> shown;
};

// What a reloaded page is told of a running analysis: its last report but a streamed delta, with
// the run's position, length and piece count kept from the reports that carried them.
json keptAnalysisProgress(const json& kept, const json& next);

// Counts the tasks of one run still going (coordinator, exporter, workers, closer).
struct AnalysisRunTail {
  void add();
  void done();
  void wait();
  bool waitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

struct ChunkedRunArgs {
  std::string videoPath, projectCode, token, apiBase;
  bool fresh = false;
};

// The run's body; `previous` (may be null) is the project's last run, waited for first. Counted
// in `tail` until it ends.
void runChunkedAnalysis(App& app, const ChunkedRunArgs& args, std::shared_ptr<ChunkedAnalysisTask> task,
                        std::shared_ptr<AnalysisRunTail> previous, std::shared_ptr<AnalysisRunTail> tail);

// Until the project has no registered run and the last run's tasks have all ended (tests and
// shut-down); false when `d` passed first.
bool waitForAnalysisIdle(App& app, const std::string& projectCode, std::chrono::milliseconds d);

constexpr double kAnalysisChunkSeconds = 600;
// A film no longer than this gives no piece.
constexpr double kAnalysisShortestFilm = 0.5;
// "视频时长过短（0.50 秒），不足以切出识别片段".
std::string filmTooShortMessage(double seconds);

}  // namespace q
