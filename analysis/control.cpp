#include "analysis/control.h"

#include "analysis/run.h"
#include "analysis/state.h"
#include "core/op_result.h"
#include "core/thread_start.h"
#include "media/probe.h"
#include "shell/app.h"
#include "shell/projects.h"

namespace q {

std::string startChunkedAnalysis(App& app, const std::string& videoPath, const std::string& projectCode,
                                 const std::string& token, const std::string& apiBase, bool fresh) {
  OpResult res;
  if (videoPath.empty() || projectCode.empty()) return res.fail("缺少视频路径或项目标识");
  // The code names the project's folder.
  if (!isValidProjectCode(projectCode)) return res.fail("无效的项目编码");
  auto running = [&app, &projectCode] {
    std::lock_guard<std::mutex> lk(app.analysis.analysisMu);
    return app.analysis.analysisTasks.count(projectCode) != 0;
  };
  if (running()) return res.fail("当前项目已有识别任务正在运行");
  // A file without a picture, or too short for one piece, is refused before the run starts, so
  // the project's stored results and state stay as they were. Other probe failures are the run's
  // to report, as it reads the film again.
  if (auto film = probeFilm(videoPath); !film.ok() && isNoPicture(film.error())) {
    return res.fail(kNoPictureMessage);
  } else if (film.ok() && film->duration > 0 && film->duration <= kAnalysisShortestFilm) {
    return res.fail(filmTooShortMessage(film->duration));
  }
  auto task = std::make_shared<ChunkedAnalysisTask>();
  auto tail = std::make_shared<AnalysisRunTail>();
  std::shared_ptr<AnalysisRunTail> previous;
  {
    auto& jobs = app.analysis;
    std::lock_guard<std::mutex> lk(jobs.analysisMu);
    if (jobs.analysisTasks.count(projectCode) != 0) return res.fail("当前项目已有识别任务正在运行");
    auto [ctx, cancel] = withCancel(background());
    task->ctx = ctx;
    task->cancel = cancel;
    task->shown = std::make_unique<RunningJobs::Entry>(app.running, projectCode, "analysis",
                                                       std::vector<std::string>{"chunked-analysis-progress"},
                                                       keptAnalysisProgress);
    jobs.analysisTasks[projectCode] = task;
    if (auto it = jobs.lastRuns.find(projectCode); it != jobs.lastRuns.end()) previous = it->second;
    jobs.lastRuns[projectCode] = tail;
    tail->add();
  }
  // Everything that waits on the back end (a fresh start's clear included) runs on the run's own
  // thread: the start answers at once, whatever the back end does.
  ChunkedRunArgs args{videoPath, projectCode, token, apiBase, fresh};
  Status started = startThread("analysis run", [&app, args, task, previous, tail] {
    runChunkedAnalysis(app, args, task, previous, tail);
    tail->done();
  });
  if (!started.ok()) {
    // A run that never began holds nothing: the project may start again at once.
    std::unique_ptr<RunningJobs::Entry> shown;
    {
      auto& jobs = app.analysis;
      std::lock_guard<std::mutex> lk(jobs.analysisMu);
      shown = std::move(task->shown);
      if (auto it = jobs.analysisTasks.find(projectCode); it != jobs.analysisTasks.end() && it->second == task)
        jobs.analysisTasks.erase(it);
      if (auto it = jobs.lastRuns.find(projectCode); it != jobs.lastRuns.end() && it->second == tail) {
        if (previous) it->second = previous;
        else jobs.lastRuns.erase(it);
      }
    }
    tail->done();
    task->cancel();
    return res.fail("启动识别任务失败: " + started.error().message());
  }
  res.set("message", "已启动视频分片识别");
  return res.succeed();
}

std::string StartChunkedAnalysis(App& app, const std::string& videoPath, const std::string& projectCode,
                                 const std::string& token, const std::string& apiBase) {
  return startChunkedAnalysis(app, videoPath, projectCode, token, apiBase, true);
}

std::string ResumeChunkedAnalysis(App& app, const std::string& videoPath, const std::string& projectCode,
                                  const std::string& token, const std::string& apiBase) {
  return startChunkedAnalysis(app, videoPath, projectCode, token, apiBase, false);
}

std::string PauseChunkedAnalysis(App& app, const std::string& projectCode) {
  {
    std::lock_guard<std::mutex> lk(app.analysis.analysisMu);
    auto it = app.analysis.analysisTasks.find(projectCode);
    if (it != app.analysis.analysisTasks.end()) {
      it->second->pauseRequested = true;
      if (it->second->cancel) it->second->cancel();
    }
  }
  return R"({"success":true,"message":"已请求终止，正在中止当前片段分析"})";
}

std::string CancelChunkedAnalysis(App& app, const std::string& projectCode) {
  return PauseChunkedAnalysis(app, projectCode);
}

std::string ClearChunkedAnalysisData(App& app, const std::string& projectCode, const std::string& token,
                                     const std::string& apiBase) {
  json out = {{"success", true}, {"error", ""}};
  if (projectCode.empty()) {
    out["success"] = false;
    out["error"] = "缺少项目标识";
    return dumpJson(out);
  }
  // The answer does not depend on the clear: it is sent on a thread of its own within its limit,
  // counted with the project's last run, so that the project's next run starts after it.
  std::shared_ptr<AnalysisRunTail> tail;
  {
    std::lock_guard<std::mutex> lk(app.analysis.analysisMu);
    auto& last = app.analysis.lastRuns[projectCode];
    if (!last) last = std::make_shared<AnalysisRunTail>();
    tail = last;
    tail->add();
  }
  Status started = startThread("analysis clear", [tail, apiBase, token, projectCode] {
    (void)clearSegmentAnalysis(apiBase, token, projectCode);
    tail->done();
  });
  if (!started.ok()) {
    tail->done();
    out["success"] = false;
    out["error"] = "清除识别数据失败: " + started.error().message();
  }
  return dumpJson(out);
}

}  // namespace q
