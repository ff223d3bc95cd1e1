/*
 * Analyses a film as a pipeline: one exporter thread cuts pieces in order, worker threads analyse
 * them, and the calling thread commits the results by index and moves the resume point. Tasks and
 * results travel through two bounded queues, while a semaphore limits how many cut pieces hold an
 * export slot. Set-up must settle the start and the plan before a thread starts, because the
 * threads read both without a lock. A pause or cancel comes back to the committing thread as a
 * paused result. A tail counts the threads, so the project's next run can wait until they have
 * left the chunk folder.
 */
#include "analysis/run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "analysis/limits.h"
#include "analysis/piece.h"
#include "analysis/resume_point.h"
#include "analysis/segment.h"
#include "analysis/state.h"
#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/sync.h"
#include "core/thread_start.h"
#include "media/debuglog.h"
#include "media/ffmpeg_paths.h"
#include "media/probe.h"
#include "media/project_film.h"
#include "media/timetext.h"
#include "shell/app.h"
#include "shell/backend.h"

namespace q {

namespace fs = std::filesystem;

void AnalysisRunTail::add() {
  std::lock_guard<std::mutex> lk(mu_);
  ++running_;
}
void AnalysisRunTail::done() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--running_ == 0) cv_.notify_all();
}
void AnalysisRunTail::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}
// The condition is checked before any waiting, so a duration of zero simply asks whether the tasks
// have ended.
bool AnalysisRunTail::waitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return running_ == 0; });
}

bool waitForAnalysisIdle(App& app, const std::string& code, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  auto& jobs = app.analysis;
  for (;;) {
    // Copied out as a shared pointer, so that the wait below happens without analysisMu, which a
    // run needs for its stop checks and its clean-up.
    std::shared_ptr<AnalysisRunTail> tail;
    bool registered;
    {
      std::lock_guard<std::mutex> lk(jobs.analysisMu);
      registered = jobs.analysisTasks.count(code) != 0;
      if (auto it = jobs.lastRuns.find(code); it != jobs.lastRuns.end()) tail = it->second;
    }
    if (!registered && (!tail || tail->waitFor(std::chrono::milliseconds(0)))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Once the run is unregistered, only its threads are left and the tail can be waited on
    // directly. While it is registered, the loop asks again every 10 ms.
    if (tail && !registered) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (tail->waitFor(left)) return true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string filmTooShortMessage(double seconds) {
  return "视频时长过短（" + formatFixed(seconds, 2) + " 秒），不足以切出识别片段";
}

json keptAnalysisProgress(const json& kept, const json& next) {
  if (!next.is_object()) return kept;
  // A delta leaves the kept report as it was, so a page that reloads in mid-stream still gets the
  // last full one.
  if (auto s = next.find("status"); s != next.end() && *s == "analyzing_delta") return kept;
  json out = next;
  out.erase("scenes");
  // If kept has totalSegments 6 and next is an "exporting" report without it, the result carries
  // 6. A value that next brings itself wins.
  if (kept.is_object())
    for (const char* key : {"nextStart", "totalTime", "totalSegments"})
      if (!out.contains(key) && kept.contains(key)) out[key] = kept[key];
  return out;
}

namespace {

// Cuts off the fraction and stays within 0 to 100: 250 of 600 gives 41. The negated test also
// turns a NaN whole into 0.
int percent(double part, double whole) {
  if (!(whole > 0)) return 0;
  const double p = std::min(100.0, part / whole * 100);
  return p > 0 ? static_cast<int>(p) : 0;
}


// A piece the exporter hands to the workers, with the export slot it holds.
struct SlotToken {
  explicit SlotToken(Semaphore& s) : slots(s) {}
  void release() {
    // The exchange lets only the first call through. The stop path and the callback given to the
    // piece's processing share one token, and a second release would let the exporter hold more
    // slots than planned.
    if (!released.exchange(true)) slots.release();
  }
  // The semaphore belongs to the Run, which each pipeline thread keeps alive through its own
  // shared pointer.
  Semaphore& slots;
  std::atomic<bool> released{false};
};

// Start and End are seconds of the film, not of the piece. The token is null in the plan; the
// exporter sets it on its own copy when it takes a slot.
struct SegTask {
  int Index = 0;
  double Start = 0, End = 0;
  std::shared_ptr<SlotToken> token;
};

// One run, from set-up to clean-up. Only the thread in go() touches f_, next_, n_, failed_ and
// pending_ once the threads run, so these need no lock. The arguments, the plan and the chunk
// folder are only read from then on, and everything else that crosses threads is a queue, the
// semaphore, an atomic or guarded by analysisMu.
class Run {
 public:
  Run(App& app, ChunkedRunArgs args, std::shared_ptr<ChunkedAnalysisTask> task, std::shared_ptr<AnalysisRunTail> tail)
      : app_(app), a_(std::move(args)), task_(std::move(task)), tail_(std::move(tail)) {
    ctx_ = task_ ? task_->ctx : background();
  }

  void go();

 private:
  void emit(json payload) {
    payload["code"] = a_.projectCode;
    app_.emit("chunked-analysis-progress", payload);
  }
  // Stores the run's position in both places: index is the piece to go on with, next the film
  // second to go on from. Of the back end's answer only a timeout is reported; other errors pass
  // without stopping the run.
  void setState(const std::string& status, long index, double next) {
    // The copy beside the pieces first: a kill between the two leaves it the newer one.
    saveResumePoint(a_.projectCode, index);
    noteSilence("保存识别进度", chunkedStateSet(a_.apiBase, a_.token, a_.projectCode, status, index, next, 0, 0, 0),
                kBackendCallTimeout);
  }
  // A request whose outcome the run does not act on got no answer within its limit: the page's
  // row says so, and the run goes on.
  void noteSilence(const std::string& what, const Status& st, std::chrono::milliseconds limit) {
    if (st.ok() || !st.error().is(ErrorKind::Timeout)) return;
    const std::string why = noAnswerWithin(limit, st.error()).message();
    logRaw("[runChunkedAnalysis] " + what + ": " + why);
    emit({{"status", "backend_silent"}, {"message", what + "：后端" + why + "，继续识别"}});
  }
  // Under analysisMu: is this run's entry still there and not asked to pause?
  bool stopRequested() {
    {
      std::lock_guard<std::mutex> lk(app_.analysis.analysisMu);
      // The pointer is compared, not just the project code: if another run has taken the entry,
      // this one must stop instead of going on under it.
      auto it = app_.analysis.analysisTasks.find(a_.projectCode);
      if (it == app_.analysis.analysisTasks.end() || it->second != task_ || task_->pauseRequested) return true;
    }
    return ctx_->done();
  }
  // Unregisters the run and cancels its context, which also stops threads still at work after an
  // early end. Called only on the thread of go(), so cleaned_ needs no lock; a second call does
  // nothing.
  void cleanUp() {
    if (cleaned_) return;
    cleaned_ = true;
    CancelFunc cancel;
    std::unique_ptr<RunningJobs::Entry> shown;  // ends outside the lock
    {
      std::lock_guard<std::mutex> lk(app_.analysis.analysisMu);
      if (task_) shown = std::move(task_->shown);
      auto it = app_.analysis.analysisTasks.find(a_.projectCode);
      // Erases the entry only while it is this run's own. If it is already gone or replaced, the
      // task's own handle is used below, so the threads get their cancel either way. The cancel
      // comes after the lock is left, as threads it wakes may ask for analysisMu.
      if (it != app_.analysis.analysisTasks.end() && it->second == task_) {
        cancel = it->second->cancel;
        app_.analysis.analysisTasks.erase(it);
      }
    }
    if (cancel) cancel();
    else if (task_ && task_->cancel) task_->cancel();
  }
  // Reports the error and ends the run without writing the resume state, which stays as it was at
  // that moment.
  void setupFailed(const std::string& error) {
    emit({{"error", error}, {"done", true}});
    cleanUp();
  }
  void exporter();
  void worker();
  Status spawn(const char* name, void (Run::*fn)()) {
    // Counted before the start, so that no waiter sees zero while a thread is on its way; a failed
    // start takes the count back. The lambda copies self_ because the thread may outlive go(), for
    // example after a pause.
    tail_->add();
    Status started = startThread(name, [self = self_, fn] {
      ((*self).*fn)();
      self->tail_->done();
    });
    if (!started.ok()) tail_->done();
    return started;
  }
  // Starts the exporter and the workers; false (the run ended with the reason) when the exporter
  // or every worker could not start. Fewer workers than planned only make the run slower.
  bool startPipeline(int workers);
  void commit(ParallelSegResult r);

 public:
  // Points to this very object, so that spawn can hand out copies. The cycle is broken by the
  // reset in runChunkedAnalysis.
  std::shared_ptr<Run> self_;

 private:
  App& app_;
  ChunkedRunArgs a_;
  std::shared_ptr<ChunkedAnalysisTask> task_;
  std::shared_ptr<AnalysisRunTail> tail_;
  ContextPtr ctx_;
  bool cleaned_ = false;

  // Seconds: the film's length, and the point up to which pieces are committed or were done before
  // this run.
  double total_ = 0, f_ = 0;
  // First index of the plan, number of planned pieces, index the commit waits for, and pieces
  // committed so far, failed ones included.
  int a0_ = 0, N_ = 0, next_ = 0, n_ = 0;
  std::vector<int> failed_;
  std::vector<SegTask> plan_;
  BeneathPath chunkDir_;  // opened once: every piece file of the run is reached through it

  std::unique_ptr<BoundedQueue<SegTask>> tasks_;
  std::unique_ptr<Semaphore> slots_;
  std::unique_ptr<BoundedQueue<ParallelSegResult>> results_;
  // Results that arrived ahead of next_, held until the pieces before them are committed.
  std::map<int, ParallelSegResult> pending_;
  std::atomic<int> workersLeft_{0};
  std::atomic<int> cutFailed_{-1};  // the piece the exporter could not cut
};

// Cuts the planned pieces one after the other. Every way out of the loop leads to the close at the
// end, without which idle workers would go on waiting for tasks. A pause is passed on as a result
// with the index of the piece that was not handed over.
void Run::exporter() {
  int c = 0;
  for (const SegTask& planned : plan_) {
    if (stopRequested()) {
      results_->put(ParallelSegResult::paused(planned.Index));
      break;
    }
    // With both slots taken the exporter waits here until a token is released, so cutting cannot
    // run far ahead of the workers. A refused slot is treated as a pause.
    if (!slots_->acquire(ctx_)) {
      results_->put(ParallelSegResult::paused(planned.Index));
      break;
    }
    SegTask t = planned;
    t.token = std::make_shared<SlotToken>(*slots_);
    emit({{"status", "exporting"},
          {"current", t.Index + 1},
          {"progress", percent(c, N_)},
          {"message", "导出第 " + std::to_string(t.Index + 1) + " 段: " + formatSeconds(t.Start) + " - " +
                          formatSeconds(t.End) + " (" + std::to_string(c + 1) + "/" + std::to_string(N_) + ")"}});
    auto raw = chunkFile(chunkDir_, t.Index, "_raw.mp4");
    Status st = raw.ok() ? exportAnalysisChunk(ctx_, a_.videoPath, chunkDir_, chunkName(t.Index, "_raw.mp4"), t.Start,
                                               t.End - t.Start)
                         : Status(raw.error());
    if (!st.ok()) {
      // A cancel makes a running cut fail as well. That is a pause, not a failed piece, so it must
      // be told apart before the error is reported.
      if (ctx_->done()) {
        results_->put(ParallelSegResult::paused(t.Index));
        break;
      }
      const std::string n = std::to_string(t.Index + 1);
      const std::string segError = "导出识别片段失败(段" + n + "): " + st.error().message();
      emit({{"status", "export_error"},
            {"current", t.Index + 1},
            {"segmentIndex", t.Index},
            {"segError", segError},
            {"message", "第 " + n + " 段导出失败，已停止导出后续段落；已导出段落继续识别，剩余部分可稍后续接"}});
      logRaw("[runChunkedAnalysis] 段 " + n + " 导出失败，停止导出（已入队段继续识别）: " + st.error().message());
      // A failed piece for the run's end, while the resume point stays before it: a resume cuts
      // it again.
      cutFailed_ = t.Index;
      // No worker will get this task, so its slot is given back here.
      t.token->release();
      break;
    }
    if (!tasks_->put(t, ctx_)) {
      results_->put(ParallelSegResult::paused(t.Index));
      break;
    }
    ++c;
  }
  tasks_->close();
}

// Takes tasks until the queue is closed and empty, or until the run is asked to stop. Each task
// taken gives exactly one result, paused ones included.
void Run::worker() {
  while (auto t = tasks_->get()) {
    if (stopRequested()) {
      results_->put(ParallelSegResult::paused(t->Index));
      t->token->release();
      break;
    }
    PieceJob job{a_.videoPath, a_.projectCode, a_.token, a_.apiBase, t->Start, t->End, t->Index, chunkDir_};
    // The callback holds its own reference to the token. Once it is called, the exporter may cut
    // another piece even if this one is still being analysed.
    auto token = t->token;
    ParallelSegResult r = processSegmentParallel(
        app_, ctx_, job, [this](json p) { emit(std::move(p)); }, [token] { token->release(); });
    r.Index = t->Index;
    // An error after a cancel is most likely its effect, so it becomes a pause and the piece is
    // not counted as failed. A result without an error is kept as it is.
    if (ctx_->done() && !r.Error.empty()) {
      r.Error.clear();
      r.InsufficientTokens = false;
      r.Paused = true;
    }
    results_->put(std::move(r));
  }
  if (--workersLeft_ == 0) results_->close();  // the last worker out closes the results
}

bool Run::startPipeline(int workers) {
  // Set to the full number before any thread starts. Counting up as they start could reach zero
  // early, when a quick worker ends, and close the results under the others.
  workersLeft_ = workers;
  // Nothing waits on the queues yet: a run without its exporter ends here.
  if (Status st = spawn("analysis exporter", &Run::exporter); !st.ok()) {
    setupFailed("启动识别任务失败: " + st.error().message());
    return false;
  }
  int started = 0;
  Status last;
  for (int w = 0; w < workers; ++w) {
    Status st = spawn("analysis worker", &Run::worker);
    if (st.ok()) ++started;
    else last = st;
  }
  // With 6 planned and 4 started, 2 are subtracted. If those four have already ended, the count
  // goes from 2 to 0 here, and this thread closes the results in place of a worker.
  if (started < workers) {
    logRaw("[runChunkedAnalysis] 只启动了 " + std::to_string(started) + "/" + std::to_string(workers) +
           " 个识别线程: " + last.error().message());
    // The workers that never started are counted out, so the last one to end still closes the
    // results; without any, nobody would.
    if ((workersLeft_ -= workers - started) == 0) results_->close();
  }
  if (started == 0) {
    // The exporter stops at the cancel the clean-up sends, before its next piece.
    setupFailed("启动识别任务失败: " + last.error().message());
    return false;
  }
  return true;
}

// Every return before the end must pass through setupFailed or cleanUp, or the project would stay
// registered as running; startPipeline does this itself when it answers false.
void Run::go() {
  // Set-up. A fresh start clears the stored results twice (the start's clear, then the run's
  // own), both here on the run's thread.
  if (a_.fresh) {
    noteSilence("清除上次的识别结果", clearSegmentAnalysis(a_.apiBase, a_.token, a_.projectCode),
                analysisLimits().clearRequest);
    noteSilence("清除上次的识别结果", clearSegmentAnalysisPhp(a_.apiBase, a_.token, a_.projectCode),
                kBackendCallTimeout);
    setState("", 0, 0);
  }
  const auto input = ffmpegInputPath(a_.videoPath);
  if (!input || !fs::path(a_.videoPath).is_absolute())
    return setupFailed("获取视频时长失败: 视频文件不存在: " + a_.videoPath);
  auto dur = probeVideoDuration(input->arg);
  if (!dur.ok()) return setupFailed("获取视频时长失败: " + dur.error().message());
  total_ = *dur;
  // An infinite length would keep the plan loop below from ending, and a NaN or zero length gives
  // nothing to plan.
  if (!std::isfinite(total_) || total_ <= 0) return setupFailed("获取视频时长失败: 时长无效: " + formatShortest(total_));

  if (!a_.fresh) {
    // The recalibrated point is preferred, the stored state is the fallback. If neither can be had
    // the run ends, since starting at 0 would analyse finished pieces again.
    if (auto st = chunkedStateRecalibrate(a_.apiBase, a_.token, a_.projectCode, 600)) {
      const long ci = (*st)["currentIndex"].get<long>();
      a0_ = ci > 0 ? static_cast<int>(ci) : 0;
      if (ci > 0) logRaw("[runChunkedAnalysis] recalibrate 校准 chunkIndex: 0 -> " + std::to_string(a0_));
      const double ns = (*st)["nextStartSec"].get<double>();
      f_ = ns > 0 ? ns : 0;
    } else {
      json state = chunkedStateGet(a_.apiBase, a_.token, a_.projectCode);
      if (!(state.contains("success") && state["success"].is_boolean() && state["success"].get<bool>())) {
        std::string e = state.contains("error") && state["error"].is_string() ? state["error"].get<std::string>() : "";
        if (e.empty()) e = "后端状态接口异常";
        return setupFailed("无法获取视频识别进度（recalibrate 与 chunkedState 均失败: " + e + "），请检查网络后重试");
      }
      f_ = state["nextStartSec"].get<double>();
      a0_ = static_cast<int>(state["currentIndex"].get<long>());
      logRaw("[runChunkedAnalysis] recalibrate 失败，回退 chunked_states: nextStartSec=" + f3(f_) +
             " currentIndex=" + std::to_string(a0_));
    }
    // A stored point outside the film would plan nothing sensible.
    f_ = std::clamp(std::isfinite(f_) ? f_ : 0.0, 0.0, total_);
    // The index that belongs to an offset, rounded up for whole seconds: 1200 gives floor(1799 /
    // 600) = 2, and 1250 gives floor(1849 / 600) = 3. An offset below one second gives 0, which
    // the next line lifts to 1.
    const int E = static_cast<int>(std::floor((kAnalysisChunkSeconds + f_ - 1) / kAnalysisChunkSeconds));
    const int expected = std::max(1, E);
    // The offset is trusted over the index. Offset 1200 with index 0 becomes index 2, offset 1200
    // with index 5 also becomes 2, and offset 0 with index 3 becomes 0. An index from 1 up to the
    // expected one is left alone.
    if (f_ > 0 && a0_ < 1) {
      a0_ = expected;
      logRaw("[runChunkedAnalysis] 兜底估算 chunkIndex=" + std::to_string(a0_) + " (nextStartSec=" + f3(f_) +
             ", chunkSeconds=600)");
    } else if (f_ > 0 && a0_ > expected) {
      logRaw("[runChunkedAnalysis] 防溢出校准 chunkIndex: " + std::to_string(a0_) + " -> " + std::to_string(expected) +
             " (nextStartSec=" + f3(f_) + ", chunkSeconds=600, expectedByTime=" + std::to_string(expected) + ")");
      a0_ = expected;
    } else if (f_ == 0 && a0_ > 0) {
      logRaw("[runChunkedAnalysis] 状态不一致：nextStart=0 但 chunkIndex=" + std::to_string(a0_) +
             "，重置 chunkIndex=0（从头开始）");
      a0_ = 0;
    }
    logRaw("[runChunkedAnalysis] 续跑起点: nextStartSec=" + f3(f_) + "s chunkIndex=" + std::to_string(a0_) +
           "（视频总时长 " + f3(total_) + "s）");
  }

  auto chunkDir = chunkDirOf(a_.projectCode);
  if (!chunkDir.ok()) return setupFailed(chunkDir.error().message());
  chunkDir_ = *chunkDir;

  emit({{"status", "running"},
        {"progress", percent(f_, total_)},
        {"current", a0_},
        {"totalTime", formatSeconds(total_)},
        {"nextStart", formatSeconds(f_)}});

  // A film of 1500 s from 0 gives 0-600, 600-1200 and 1200-1500. One of 1200.3 s gives only two
  // pieces, as a rest of at most half a second is dropped. Indexes run on from a0_ without gaps,
  // which commit relies on to find a piece in the plan.
  for (double D = f_; D < total_ - kAnalysisShortestFilm;) {
    const double end = D + std::min(kAnalysisChunkSeconds, total_ - D);
    plan_.push_back({a0_ + static_cast<int>(plan_.size()), D, end, nullptr});
    D = end;
  }
  N_ = static_cast<int>(plan_.size());
  next_ = a0_;
  // Nothing analysed and nothing to cut: the film itself is too short, which is no finished run.
  if (N_ == 0 && f_ <= 0) return setupFailed(filmTooShortMessage(total_));
  // A resume whose offset already lies at the film's end has nothing left to cut and is a finished
  // run.
  if (N_ == 0) {
    setState("done", a0_, total_);
    emit({{"done", true}, {"progress", 100}, {"message", "视频分片识别完成"}});
    return cleanUp();
  }
  emit({{"status", "running"},
        {"current", a0_},
        {"totalTime", formatSeconds(total_)},
        {"nextStart", formatSeconds(f_)},
        {"totalSegments", N_},
        {"parallel", 6},
        {"pipeline", true}});

  tasks_ = std::make_unique<BoundedQueue<SegTask>>(6);
  slots_ = std::make_unique<Semaphore>(2);
  // Each planned index gives at most one result, from the exporter or from a worker. With N_
  // places a put therefore never has to wait, even when go() has already returned and nobody
  // reads.
  results_ = std::make_unique<BoundedQueue<ParallelSegResult>>(static_cast<std::size_t>(N_));
  // A film of two pieces gets two workers. On false the error is already reported and the clean-up
  // done.
  if (!startPipeline(std::min(N_, 6))) return;

  // Commit, strictly by index.
  while (auto r = results_->get()) {
    const double g = total_ > 0 ? f_ / total_ * 100 : 0;
    // Pauses and missing tokens are acted on as they arrive, ahead of the piece order. Results
    // still waiting in pending_ are dropped, and f_ stays at the end of the last committed piece,
    // so a resume goes over that part again.
    if (r->Paused) {
      setState("paused", r->Index, f_);
      emit({{"paused", true}, {"nextStart", formatSeconds(f_)}, {"progress", std::min(100, std::max(0, static_cast<int>(g)))}});
      return cleanUp();
    }
    if (r->InsufficientTokens) {
      setState("insufficient_tokens", r->Index, f_);
      emit({{"error", r->Error},
            {"insufficient_tokens", true},
            {"done", true},
            {"message", "Tokens余额不足，已停止视频识别"}});
      return cleanUp();
    }
    const int idx = r->Index;
    // If results come as 2, 0, 1 and next_ is 0, piece 2 waits, 0 is committed alone, and the
    // arrival of 1 commits both 1 and 2.
    pending_.emplace(idx, std::move(*r));
    while (true) {
      auto it = pending_.find(next_);
      if (it == pending_.end()) break;
      ParallelSegResult res = std::move(it->second);
      pending_.erase(it);
      commit(std::move(res));
      ++next_;
    }
  }

  // Every worker has ended.
  if (total_ - f_ > 300) {
    setState("paused", next_, f_);
    emit({{"paused", true},
          {"done", false},
          {"nextStart", formatSeconds(f_)},
          {"progress", percent(f_, total_)},
          {"message", "已识别到 " + formatSeconds(f_) + "（剩余 " + formatSeconds(total_ - f_) + " 未识别），可点击继续识别剩余部分"}});
    logRaw("[runChunkedAnalysis] 安全校验：savedNextStart=" + f3(f_) + " < totalSeconds=" + f3(total_) + " (剩余 " +
           formatFixed(total_ - f_, 0) + "s > 5min)，标记为 paused 可继续");
  } else {
    setState("done", next_, f_);
    if (cutFailed_ >= 0) failed_.push_back(cutFailed_);
    std::sort(failed_.begin(), failed_.end());
    if (!failed_.empty()) {
      std::string names;
      // The message counts pieces from 1, the event's list from 0: indexes 1 and 4 are shown as 2
      // and 5.
      for (int i : failed_) names += (names.empty() ? "" : "、") + std::to_string(i + 1);
      emit({{"done", true},
            {"progress", 100},
            {"failed_segments", failed_},
            {"message", "视频分片识别完成，但第 " + names + " 段识别失败，可在识别结果页重试失败段落"}});
    } else {
      emit({{"done", true}, {"progress", 100}, {"message", "视频分片识别完成"}});
    }
  }
  cleanUp();
}

// Takes results strictly in index order. Success and failure both move f_ to the piece's end and
// the resume index past it, so a failed piece does not hold up the rest and is left to a retry
// from the results page.
void Run::commit(ParallelSegResult r) {
  const int idx = r.Index;
  // The plan starts at a0_: when a resume begins at 3, piece 5 is plan_[2].
  const SegTask& planned = plan_[static_cast<std::size_t>(idx - a0_)];
  ++n_;
  // Share of this run's pieces, not of the film: the second of four reports 50, wherever the run
  // began.
  const int prog = percent(n_, N_);
  auto failPiece = [&](const std::string& error) {
    failed_.push_back(idx);
    f_ = planned.End;
    setState("running", idx + 1, f_);
    const std::string n = std::to_string(idx + 1);
    emit({{"status", "chunk_error"},
          {"current", idx + 1},
          {"segmentIndex", idx},
          {"segError", error},
          {"nextStart", formatSeconds(f_)},
          {"progress", prog},
          {"message", "第 " + n + " 段识别失败: " + error + "（其余段落继续识别，完成后可在识别结果页重试该段）"}});
    logRaw("[runChunkedAnalysis] 段 " + n + " 失败，任务继续: " + error);
  };
  if (!r.Error.empty()) return failPiece(r.Error);

  // The conditional makes a temporary, which the reference keeps alive to the end of the function.
  // A piece with no scenes, or an empty list, stores no analysis and still counts as done.
  const json& scenes = r.Parsed.contains("scenes") ? r.Parsed["scenes"] : json();
  if (scenes.is_array()) {
    int k = 0;
    for (const auto& sc : scenes) {
      auto text = [&](const char* key) {
        return sc.is_object() && sc.contains(key) && sc[key].is_string() ? sc[key].get<std::string>() : std::string();
      };
      if (sc.is_object())
        tsDebugLogText("[TIMESTAMP_DEBUG] runChunkedAnalysis commit segIndex=" + std::to_string(idx) + " scenes[" +
                       std::to_string(k) + "]: start_time=" + text("start_time") + " end_time=" + text("end_time"));
      ++k;
    }
    if (!scenes.empty()) {
      // A piece the back end did not store is a failed piece, never one the resume point passes
      // as analysed.
      Status saved = saveSegmentAnalysis(a_.apiBase, a_.token, a_.projectCode, idx, r.Parsed, false);
      if (!saved.ok()) return failPiece(saved.error().message());
    }
  }
  // The outcome of storing a violation is not checked and does not fail the piece.
  for (const auto& v : r.ViolationRanges) {
    (void)saveViolationAnalysis(a_.apiBase, a_.token, a_.projectCode, idx, v.Raw, v.Err, formatSeconds(v.Start),
                                formatSeconds(v.End), v.Context);
    app_.emit("segments-updated", {{"code", a_.projectCode}});
  }
  // Moved only after the piece is stored: a kill in between makes a resume analyse it again
  // instead of passing over it.
  f_ = planned.End;
  setState("running", idx + 1, f_);
  const int count = r.Scenes.is_array() ? static_cast<int>(r.Scenes.size()) : 0;
  const bool violation = !r.ViolationRanges.empty();
  json ev = {{"status", "chunk_done"},  {"current", idx + 1},         {"segmentIndex", idx},
             {"scenes", r.Scenes},      {"sceneCount", count},        {"rawSceneCount", count},
             {"nextStart", formatSeconds(f_)}, {"progress", prog},   {"violation", violation},
             {"violationFinal", violation}};
  // The event has room for one context, so the first non-empty one is sent.
  for (const auto& v : r.ViolationRanges)
    if (!v.Context.empty()) {
      ev["violation_context"] = v.Context;
      break;
    }
  emit(std::move(ev));
}

}  // namespace

void runChunkedAnalysis(App& app, const ChunkedRunArgs& args, std::shared_ptr<ChunkedAnalysisTask> task,
                        std::shared_ptr<AnalysisRunTail> previous, std::shared_ptr<AnalysisRunTail> tail) {
  // Workers of the project's last run may still be finishing a step in its chunk folder.
  if (previous) previous->wait();
  auto run = std::make_shared<Run>(app, args, std::move(task), tail);
  // Must be set before go(), since spawn copies it into each thread. After the reset below, the
  // last thread to end frees the Run.
  run->self_ = run;
  run->go();
  run->self_.reset();
}

}  // namespace q
