/*
 * Finds the scene cuts of a film and answers with JSON text. DetectScenes checks the film and
 * hands it to the scenedetect program when that is installed, else to ffmpeg's scene filter. Both
 * engines hold a JobTicket in app.media.scene, the slot through which CancelDetectScenes reaches
 * them, and both send events while the tool runs. `result` starts as a failure and is passed along
 * by value; finish alone marks it successful, after sending the scenes in the closing event.
 */
#include "media/scenes.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/job_slot.h"
#include "media/ffmpeg_paths.h"
#include "media/limits.h"
#include "media/monitor.h"
#include "media/output_parsers.h"
#include "media/probe.h"
#include "media/timetext.h"
#include "media/tools.h"
#include "shell/app.h"

namespace q {

namespace {

// The failure text of an engine: the exit error and the tool's own words (or the exit error
// again when it said nothing).
std::string failureText(const std::string& prefix, const ProcessResult& r, const std::string& detailLabel) {
  const std::string exitText = r.describe();
  std::string detail = toolOutputTail(r.err);
  if (detail.empty()) detail = exitText;
  return prefix + exitText + "\n" + detailLabel + detail;
}

std::string notAFilm(const std::string& videoPath) { return "源视频文件不存在或不是普通文件: " + videoPath; }

// The film for the scene detector program, which takes a plain path (no protocol text): the
// absolute path of an existing regular file, else why not (filmInput's words).
Result<std::string> detectorFilmPath(const std::string& videoPath) {
  // filmInput serves only as the check here. Its argument may carry the "file:" prefix, so the
  // plain path is built again from videoPath.
  if (auto film = filmInput(videoPath, notAFilm(videoPath)); !film.ok()) return film.error();
  std::error_code ec;
  const auto abs = std::filesystem::absolute(videoPath, ec);
  if (ec) return Error(notAFilm(videoPath));
  // Normalising works on the text alone: "/a/./b/../c.mp4" becomes "/a/c.mp4".
  return abs.lexically_normal().string();
}

}  // namespace

void emitSceneResult(const App& app, const std::string& code, const std::vector<SceneSegment>& scenes) {
  app.emit("detect-scenes-progress",
           json{{"code", code}, {"progress", 100}, {"scenes", json(scenesJson(scenes))}, {"completed", true}});
}

namespace {

// Tells the page twice, by an event and by the returned answer, both marked "cancelled" so that it
// can be told from a failure.
std::string cancelledAnswer(const App& app, const std::string& code, json& result) {
  app.emit("detect-scenes-progress", json{{"code", code}, {"progress", 0}, {"cancelled", true}});
  result["success"] = false;
  result["cancelled"] = true;
  result["error"] = "用户取消了任务";
  return dumpJson(result);
}

// An empty scene list is still a success, with totalScenes 0.
std::string finish(const App& app, const std::string& code, json& result, const std::vector<SceneSegment>& scenes) {
  emitSceneResult(app, code, scenes);
  result["success"] = true;
  result["totalScenes"] = scenes.size();
  return answerWithScenes(result, "scenes", scenes);
}

}  // namespace

std::string runPySceneDetect(App& app, const std::string& program, const std::string& videoPath,
                             const std::string& code, json result) {
  result["engine"] = "PySceneDetect";
  const auto film = detectorFilmPath(videoPath);
  if (!film.ok()) {
    result["error"] = film.error().message();
    return dumpJson(result);
  }
  // The run ends at the sceneJob limit, when the app's job parent ends, or when the ticket's
  // cancel is called from the slot.
  auto [ctx, cancel] = withTimeout(app.jobParent(), mediaLimits().sceneJob);
  JobTicket ticket(app.media.scene, cancel);

  // The monitor's callback refers to these two, so they are declared before it and outlive it.
  std::optional<int> lastSent;
  std::string progressLine;
  OutputMonitor monitor(mediaLimits().monitorInterval, [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (!isBlank(l)) app.emit("detect-scenes-log", json{{"code", code}, {"line", trimCopy(l)}});
      std::string_view t = trimAscii(l);
      // Only the last percentage line of a batch is kept: 41%, 42% and 43% arriving together send
      // one event, for 43. The line survives into later batches, and lastSent keeps it from being
      // sent again.
      if (t.find('%') != std::string_view::npos && pySceneDetectProgress(t)) progressLine = std::string(t);
    }
    if (progressLine.empty()) return;
    auto p = pySceneDetectProgress(progressLine);
    if (p && (!lastSent || *lastSent != *p)) {
      lastSent = *p;
      app.emit("detect-scenes-progress", json{{"code", code}, {"progress", *p}});
    }
  });

  ProcessOptions o;
  o.argv = {program, "-i", *film, "-v", "info", "detect-content", "-t", "45", "-m", "3s", "list-scenes"};
  // Python buffers what it writes to a pipe; without this, lines could arrive in late blocks and
  // the progress would stand still.
  o.envSet["PYTHONUNBUFFERED"] = "1";
  o.ctx = ctx;
  o.onStderrLine = [&](std::string_view line) { monitor.addLine(line); };
  ProcessResult r = runProcess(o);
  cancel();
  monitor.stop();

  // The ticket is asked, not the context: cancel() above has already ended the context on every
  // path, including a normal finish. It comes before the exit checks because a stopped tool also
  // looks like a failed one.
  if (ticket.cancelled()) return cancelledAnswer(app, code, result);
  if (r.end == ProcessEnd::StartFailed) {
    result["error"] = "启动 PySceneDetect 失败: " + r.describe();
    return dumpJson(result);
  }
  if (!r.ok()) {
    result["error"] = failureText("PySceneDetect 分析失败: ", r, "详细: ");
    return dumpJson(result);
  }

  auto dump = [&](const std::string& tag, const std::string& text) {
    for (std::string_view l : splitLines(text)) {
      if (!isBlank(l)) app.emit("detect-scenes-log", json{{"code", code}, {"line", tag + std::string(l)}});
    }
  };
  app.emit("detect-scenes-log", json{{"code", code}, {"line", "===== STDOUT RAW ====="}});
  dump("[STDOUT] ", r.out);
  app.emit("detect-scenes-log", json{{"code", code}, {"line", "===== STDERR RAW ====="}});
  dump("[STDERR] ", r.err);
  app.emit("detect-scenes-log", json{{"code", code}, {"line", "===== END RAW ====="}});

  // The scene table is looked for in standard output first, and in the error output only when that
  // yields no scenes.
  auto scenes = parsePySceneDetectOutput(r.out);
  if (scenes.empty()) scenes = parsePySceneDetectOutput(r.err);
  return finish(app, code, result, scenes);
}

std::string runFFmpegSceneDetect(App& app, const std::string& videoPath, const std::string& code, json result) {
  result["engine"] = "FFmpeg";
  const auto input = filmInput(videoPath, notAFilm(videoPath));
  if (!input.ok()) {
    result["error"] = input.error().message();
    return dumpJson(result);
  }
  // An unknown or absurd length becomes 0, which also covers NaN since it fails both comparisons.
  // Detection still runs; the end of the film is then taken from lastOut.
  const double duration = [&] {
    auto d = probeVideoDuration(videoPath);
    return d.ok() && *d > 0 && *d < 1e12 ? *d : 0.0;
  }();
  auto [ctx, cancel] = withTimeout(app.jobParent(), mediaLimits().sceneJob);
  JobTicket ticket(app.media.scene, cancel);

  std::mutex outMu;
  double lastOut = 0;  // encoded time seen last, the end of the film when its length is unknown
  ProcessOptions o;
  // The scale rounds both sides down to even numbers, 853 to 852. `select` passes only frames
  // whose scene score exceeds 0.5, and showinfo writes those to the error output, from which
  // ffmpegSceneList reads the cuts. The null muxer discards the frames, leaving standard output to
  // the progress lines.
  o.argv = {findFFmpeg(), "-y", "-hwaccel", "auto", "-threads", "0", "-i", input->arg, "-filter:v",
            "scale=trunc(iw/2)*2:trunc(ih/2)*2,select='gt(scene,0.5)',showinfo", "-vsync", "vfr", "-f", "null", "-",
            "-progress", "pipe:1", "-nostats"};
  o.ctx = ctx;
  o.captureStdout = false;
  o.onStdoutLine = [&](std::string_view line) {
    // Lines still in the pipe after the job has ended must not send further progress.
    if (ctx->done()) return;
    auto at = progressOutTimeSeconds(line);
    if (!at) return;
    const double secs = *at;
    {
      // Guards lastOut, which is written in the output callback and read by the function after the
      // run.
      std::lock_guard<std::mutex> lk(outMu);
      if (secs > lastOut) lastOut = secs;
    }
    const int progress = progressPercent(secs, duration);
    app.emit("detect-scenes-progress", json{{"code", code}, {"progress", progress}});
  };
  ProcessResult r = runProcess(o);
  cancel();

  if (ticket.cancelled()) return cancelledAnswer(app, code, result);
  if (r.end == ProcessEnd::StartFailed) {
    // A start error beginning with "pipe:" means the output pipe could not be made, so it gets its
    // own wording.
    result["error"] = (r.startError.rfind("pipe:", 0) == 0 ? "创建输出管道失败: " : "启动 FFmpeg 失败: ") + r.describe();
    return dumpJson(result);
  }
  if (!r.ok()) {
    result["error"] = failureText("FFmpeg 场景检测失败: ", r, "详细: ");
    return dumpJson(result);
  }
  // With no known length, the last encoded time closes the final scene: if progress stopped at
  // 61.2 seconds, 61.2 is passed as the end.
  double end = duration;
  if (end <= 0) {
    std::lock_guard<std::mutex> lk(outMu);
    end = lastOut;
  }
  return finish(app, code, result, ffmpegSceneList(r.err, end));
}

std::string DetectScenes(App& app, const std::string& videoPath, const std::string&, const std::string& code) {
  json result{{"success", false}, {"scenes", json::array()}, {"totalScenes", 0}, {"error", ""}, {"engine", ""}};
  if (videoPath.empty()) {
    result["error"] = "源视频路径为空";
    return dumpJson(result);
  }
  // Refused before either engine starts: a URL or "concat:" text would be opened as a protocol.
  const auto film = detectorFilmPath(videoPath);
  if (!film.ok()) {
    result["error"] = film.error().message();
    return dumpJson(result);
  }
  // A file without a picture has no scenes: neither engine is started on it.
  if (auto picture = probePicture(*film); !picture.ok() && isNoPicture(picture.error())) {
    result["error"] = kNoPictureMessage;
    return dumpJson(result);
  }
  const std::string program = findScenedetect();
  struct stat pst {};
  // A name from findScenedetect is not enough: the file must exist now, or ffmpeg takes over.
  if (!program.empty() && ::stat(program.c_str(), &pst) == 0) {
    return runPySceneDetect(app, program, *film, code, std::move(result));
  }
  logRaw("[DetectScenes] scenedetect not found, using FFmpeg fallback");
  return runFFmpegSceneDetect(app, *film, code, std::move(result));
}

// The wait gives the stopped tool time to end before the page goes on. Success is answered even
// when nothing was running; the cancelled run reports itself through cancelledAnswer.
std::string CancelDetectScenes(App& app) {
  cancelSlot(app.media.scene);
  std::this_thread::sleep_for(mediaLimits().cancelWait);
  return R"({"success":true,"message":"已取消场景检测"})";
}

}  // namespace q
