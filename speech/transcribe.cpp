/*
 * Runs transcription jobs, each with an id, a cancellable context and a thread of its own, and
 * reports them to the page through events. TranscribeVideo stores the job's cancel function in
 * app.speech.transcribeCancels before the thread starts, CancelTranscribeVideo looks it up there,
 * and transcribeMu guards the map. On the thread, the stages extract the sound to a WAV, recognise
 * it and boil the end down to one Outcome. Cleanup keeps a fixed order: map entry, work folder,
 * last event.
 */
#include "speech/transcribe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/thread_start.h"
#include "core/time_text.h"
#include "media/tools.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "speech/ascii_cache.h"
#include "speech/limits.h"
#include "speech/parsers.h"
#include "speech/sherpa.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTranscribeEvent = "transcribe-video-progress";

// Wall-clock time, used here to keep ids and file names apart. The clock can be set back, so it
// doesn't suit measuring how long something took.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How a job ended; its last event is sent only after the job's files and entry are gone, so a
// page (or test) that hears it finds nothing of the job left.
struct Outcome {
  // Failed is the default, so an Outcome that nobody filled in reads as a failure and not as a
  // success.
  enum Kind { Failed, Cancelled, Succeeded } kind = Failed;
  std::string stage, error, text;
  static Outcome failed(std::string stage, std::string error) { return {Failed, std::move(stage), std::move(error), ""}; }
  static Outcome cancelled() { return {Cancelled, "", "", ""}; }
  static Outcome succeeded(std::string text) { return {Succeeded, "", "", std::move(text)}; }
};

// Whatever the kind, the event carries done=true and exactly one of failed, cancelled or success.
// Progress drops back to 0 unless the job succeeded.
json finalEvent(const std::string& id, const Outcome& o) {
  switch (o.kind) {
    case Outcome::Failed:
      return {{"jobId", id}, {"progress", 0}, {"stage", o.stage}, {"error", o.error}, {"done", true}, {"failed", true}};
    case Outcome::Cancelled:
      return {{"jobId", id}, {"progress", 0}, {"stage", "已取消"}, {"done", true}, {"cancelled", true}};
    case Outcome::Succeeded:
      break;
  }
  return {{"jobId", id}, {"progress", 100}, {"stage", "完成"}, {"text", o.text}, {"done", true}, {"success", true}};
}

// The work folder is handed to the caller's record, so it outlives every return below and the
// caller decides when it ends.
Outcome runStages(App& app, const ContextPtr& ctx, const std::string& jobId, const std::string& videoPath,
                  WorkRecord& workFolder) {
  auto progress = [&](int pct, const std::string& stage) {
    app.emit(kTranscribeEvent, {{"jobId", jobId}, {"progress", pct}, {"stage", stage}});
  };
  progress(5, "提取音频中");
  // The job's files live in a folder only this user can enter, recorded so a kill leaves none.
  auto folder = makeTempWork(kTranscribeWork);
  if (!folder.ok()) return Outcome::failed("失败", "音频提取失败: " + folder.error().message());
  workFolder = std::move(*folder);
  const std::string work = workFolder.path().string();
  const std::string wav = (fs::path(work) / ("quimbrel-asr-" + std::to_string(nowNanos()) + ".wav")).string();
  {
    // The time limit hangs on a child context. When extraction fails, ctx->done() therefore tells
    // the user's cancel from a limit that ran out: the first ends as cancelled, the second as a
    // failure.
    auto [ectx, ecancel] = withTimeout(ctx, speechLimits().extractLimit);
    Status s = extractAudioForAsr(ectx, findFFmpeg(), videoPath, wav);
    ecancel();
    if (!s.ok()) {
      if (ctx->done()) return Outcome::cancelled();
      return Outcome::failed("失败", "音频提取失败: " + s.error().message());
    }
    // A cancel can arrive just as extraction succeeds; without this check the recogniser would
    // still be looked up and started.
    if (ctx->done()) return Outcome::cancelled();
  }
  progress(30, "音频提取完成");
  progress(35, "加载识别引擎");
  const std::string program = findSherpaOnnx();
  if (program.empty()) {
    return Outcome::failed("引擎未配置", "未找到 sherpa-onnx-offline.exe，请将其放到程序所在目录或 bin 子目录");
  }
  auto model = findSherpaOnnxModel();
  if (!model.ok()) return Outcome::failed("模型未配置", model.error().message());
  progress(40, "语音识别中");
  // The recogniser opens only pure-ASCII paths: the pieces go to the ASCII cache when the work
  // folder is not.
  std::string piecesBase = work;
  if (!isPureAscii(work)) {
    if (auto cache = getAsciiCacheDir(); cache.ok()) piecesBase = *cache;
  }
  auto [rctx, rcancel] = withTimeout(ctx, speechLimits().recogniseLimit);
  // The recogniser's share of 0 to 1 is mapped onto 40 to 95 percent: 0.5 gives 67.5, cut to 67.
  // 100 is left for the final event.
  auto text = runSherpaOnnxOffline(
      rctx, program, model->dir, model->type,
      [&](const std::string& stage, double share) { progress(static_cast<int>(40 + 55 * share), stage); }, wav,
      piecesBase);
  rcancel();
  if (!text.ok()) {
    if (ctx->done()) return Outcome::cancelled();
    logLine("TranscribeVideo", jobId + " failed: " + text.error().message());
    return Outcome::failed("识别失败", text.error().message());
  }
  return Outcome::succeeded(*text);
}

}  // namespace

// The process id keeps ids apart when two running copies read the same nanosecond.
std::string newTranscribeJobId() {
  return "transcribe-" + std::to_string(nowNanos()) + "-" + std::to_string(::getpid());
}

std::string TranscribeVideo(App& app, const std::string& videoPath) {
  const std::string id = newTranscribeJobId();
  if (videoPath.empty()) {
    app.emit(kTranscribeEvent, {{"jobId", id}, {"error", "请先选择视频文件"}, {"done", true}, {"failed", true}});
    return id;
  }
  struct stat st {};
  if (::stat(videoPath.c_str(), &st) != 0) {
    app.emit(kTranscribeEvent, {{"jobId", id},
                      {"error", "视频文件不存在: stat " + videoPath + ": " + std::string(std::strerror(errno))},
                      {"done", true},
                      {"failed", true}});
    return id;
  }
  app.emit(kTranscribeEvent, {{"jobId", id}, {"progress", 0}, {"stage", "准备中"}, {"startedAt", localTimeText()}});
  auto [ctx, cancel] = withCancel(background());
  {
    // The entry must be in the map before the thread starts. A very short job could otherwise
    // erase its id first, and the late insert would leave an entry for a job that has ended.
    std::lock_guard<std::mutex> lk(app.speech.transcribeMu);
    app.speech.transcribeCancels[id] = cancel;
  }
  // app is captured by reference and must outlive the thread; the context, id and path are copied
  // because this function returns while the job runs.
  Status started =
      startThread("transcription", [&app, ctx = ctx, id, videoPath] { runTranscribeVideo(app, ctx, id, videoPath); });
  // No thread means runTranscribeVideo won't clean up, so the entry is removed and the final event
  // sent from here.
  if (!started.ok()) {
    {
      std::lock_guard<std::mutex> lk(app.speech.transcribeMu);
      app.speech.transcribeCancels.erase(id);
    }
    cancel();
    app.emit(kTranscribeEvent, finalEvent(id, Outcome::failed("失败", "启动识别任务失败: " + started.error().message())));
  }
  return id;
}

std::string CancelTranscribeVideo(App& app, const std::string& jobId) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(app.speech.transcribeMu);
    auto it = app.speech.transcribeCancels.find(jobId);
    // Copied under the lock but called after it is released: the job needs the same mutex to erase
    // its entry, and the wait below would hold it up.
    if (it != app.speech.transcribeCancels.end()) cancel = it->second;
  }
  if (!cancel) return R"({"success":false,"message":"未找到对应的识别任务"})";
  cancel();
  // Gives the job a moment to wind down while the caller waits. The answer says that the cancel
  // was asked for, not that the job has ended.
  std::this_thread::sleep_for(speechLimits().transcribeCancelWait);
  return R"({"success":true,"message":"已请求取消识别任务"})";
}

void runTranscribeVideo(App& app, const ContextPtr& ctx, const std::string& jobId, const std::string& videoPath) {
  WorkRecord work;
  const Outcome outcome = runStages(app, ctx, jobId, videoPath, work);
  {
    std::lock_guard<std::mutex> lk(app.speech.transcribeMu);
    app.speech.transcribeCancels.erase(jobId);
  }
  // Ended by hand, since waiting for the end of the scope would come after the event. It also runs
  // when no folder could be made and the record is still empty.
  work.end();
  app.emit(kTranscribeEvent, finalEvent(jobId, outcome));
}

}  // namespace q
