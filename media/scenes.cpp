#include "media/scenes.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/job_ticket.h"
#include "media/limits.h"
#include "media/monitor.h"
#include "media/probe.h"
#include "media/timetext.h"
#include "media/tools.h"
#include "shell/app.h"

namespace q {

namespace {

bool isBlank(std::string_view s) { return trimAscii(s).empty(); }

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

SceneSegment makeScene(int i, double start, double end) {
  SceneSegment s;
  s.Index = i;
  s.LocalSceneIndex = i;
  s.Start = formatSeconds(start);
  s.End = formatSeconds(end);
  s.Duration = formatSeconds(end - start);
  return s;
}

// The failure text of an engine: the exit error and the tool's own words (or the exit error
// again when it said nothing).
std::string failureText(const std::string& prefix, const ProcessResult& r, const std::string& detailLabel) {
  const std::string exitText = r.describe();
  std::string detail = trimCopy(r.err);
  if (detail.empty()) detail = exitText;
  return prefix + exitText + "\n" + detailLabel + detail;
}

}  // namespace

ordered_json SceneSegment::toJson() const {
  ordered_json j;
  j["index"] = Index;
  j["segmentIndex"] = SegmentIndex;
  j["localSceneIndex"] = LocalSceneIndex;
  j["start"] = Start;
  j["end"] = End;
  j["duration"] = Duration;
  return j;
}

ordered_json scenesJson(const std::vector<SceneSegment>& scenes) {
  ordered_json a = ordered_json::array();
  for (const auto& s : scenes) a.push_back(s.toJson());
  return a;
}

std::string answerWithScenes(const json& base, const std::string& key, const std::vector<SceneSegment>& scenes) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : base.items()) out[k] = v;  // base keeps its sorted order
  out[key] = scenesJson(scenes);
  return dumpJson(out);
}

std::vector<SceneSegment> parsePySceneDetectOutput(std::string_view text) {
  std::vector<SceneSegment> out;
  bool inTable = false;
  for (std::string_view line : splitLines(text)) {
    std::string_view row = trimAscii(line);
    while (!row.empty() && (row.front() == '|' || row.front() == ' ' || row.front() == '\t')) row.remove_prefix(1);
    const std::string key = lower(row);
    if (key.rfind("scene", 0) == 0 && key.find("start") != std::string::npos && key.find("end") != std::string::npos) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (row.empty() || row.find("---") != std::string_view::npos) continue;
    std::string flat(row);
    for (auto& c : flat) {
      if (c == '|' || c == '\t') c = ' ';
    }
    auto fields = splitFields(flat);
    if (fields.size() <= 3) continue;
    auto n = parseInt64(fields[0]);
    if (!n || *n > INT32_MAX || *n < INT32_MIN) continue;
    std::string start, end;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].find(':') == std::string_view::npos || fields[i].size() <= 6) continue;
      if (start.empty()) {
        start = fields[i];
      } else {
        end = fields[i];
        break;
      }
    }
    if (start.empty() || end.empty()) continue;
    SceneSegment s;
    s.Index = static_cast<int>(*n);
    s.LocalSceneIndex = static_cast<int>(*n) - 1;
    s.Start = start;
    s.End = end;
    const double a = parseTimeToSeconds(start), b = parseTimeToSeconds(end);
    if (b > a) s.Duration = formatSeconds(b - a);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<int> pySceneDetectProgress(std::string_view line) {
  std::string_view t = trimAscii(line);
  const std::size_t pct = t.find('%');
  if (pct == std::string_view::npos) return std::nullopt;
  if (t.find("Progress:") == std::string_view::npos && t.find("progress:") == std::string_view::npos &&
      t.find("frame") == std::string_view::npos && t.find("Frame") == std::string_view::npos) {
    return std::nullopt;
  }
  auto fields = splitFields(t.substr(0, pct));
  if (fields.size() < 2) return std::nullopt;
  auto v = parseDouble(fields.back());
  if (!v || !(*v > -1e9 && *v < 1e9)) return std::nullopt;
  return static_cast<int>(*v);
}

std::vector<double> parseShowInfoCuts(std::string_view text) {
  std::vector<double> cuts;
  static constexpr std::string_view kTag = "pts_time:";
  for (std::string_view line : splitLines(text)) {
    const std::size_t at = line.find(kTag);
    if (at == std::string_view::npos) continue;
    auto fields = splitFields(line.substr(at + kTag.size()));
    if (fields.empty()) continue;
    if (auto v = parseDouble(fields[0])) cuts.push_back(*v);
  }
  return cuts;
}

std::vector<SceneSegment> parseFFmpegShowInfo(std::string_view text, double duration) {
  const auto cuts = parseShowInfoCuts(text);
  std::vector<SceneSegment> out;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const double start = cuts[i];
    double end = i + 1 < cuts.size() ? cuts[i + 1] : duration;
    if (end < start) end = start;  // unknown or short duration: never a negative span
    out.push_back(makeScene(static_cast<int>(i), start, end));
  }
  return out;
}

std::vector<SceneSegment> ffmpegSceneList(std::string_view text, double duration) {
  auto cuts = parseShowInfoCuts(text);
  if (cuts.empty() || cuts.front() > 0) cuts.insert(cuts.begin(), 0.0);
  std::vector<SceneSegment> out;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const double start = cuts[i];
    double end = i + 1 < cuts.size() ? cuts[i + 1] : duration;
    if (end < start) end = start;
    if (cuts.size() == 1 && end <= start) break;  // no cut and no known length: nothing to list
    out.push_back(makeScene(static_cast<int>(i), start, end));
  }
  return out;
}

void emitSceneResult(const App& app, const std::string& code, const std::vector<SceneSegment>& scenes) {
  app.emit("detect-scenes-progress",
           json{{"code", code}, {"progress", 100}, {"scenes", json(scenesJson(scenes))}, {"completed", true}});
}

namespace {

std::string cancelledAnswer(const App& app, const std::string& code, json& result) {
  app.emit("detect-scenes-progress", json{{"code", code}, {"progress", 0}, {"cancelled", true}});
  result["success"] = false;
  result["cancelled"] = true;
  result["error"] = "用户取消了任务";
  return dumpJson(result);
}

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
  auto [ctx, cancel] = withTimeout(app.jobParent(), mediaLimits().sceneJob);
  JobTicket ticket(app.media.scene, cancel);

  std::optional<int> lastSent;
  std::string progressLine;
  OutputMonitor monitor(mediaLimits().monitorInterval, [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (!isBlank(l)) app.emit("detect-scenes-log", json{{"code", code}, {"line", trimCopy(l)}});
      std::string_view t = trimAscii(l);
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
  o.argv = {program, "-i", videoPath, "-v", "info", "detect-content", "-t", "45", "-m", "3s", "list-scenes"};
  o.envSet["PYTHONUNBUFFERED"] = "1";
  o.ctx = ctx;
  o.onStderrLine = [&](std::string_view line) { monitor.addLine(line); };
  ProcessResult r = runProcess(o);
  cancel();
  monitor.stop();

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

  auto scenes = parsePySceneDetectOutput(r.out);
  if (scenes.empty()) scenes = parsePySceneDetectOutput(r.err);
  return finish(app, code, result, scenes);
}

std::string runFFmpegSceneDetect(App& app, const std::string& videoPath, const std::string& code, json result) {
  result["engine"] = "FFmpeg";
  const double duration = [&] {
    auto d = probeVideoDuration(videoPath);
    return d.ok() && *d > 0 && *d < 1e12 ? *d : 0.0;
  }();
  auto [ctx, cancel] = withTimeout(app.jobParent(), mediaLimits().sceneJob);
  JobTicket ticket(app.media.scene, cancel);

  std::mutex outMu;
  double lastOut = 0;  // encoded time seen last, the end of the film when its length is unknown
  ProcessOptions o;
  o.argv = {findFFmpeg(), "-y", "-hwaccel", "auto", "-threads", "0", "-i", videoPath, "-filter:v",
            "scale=trunc(iw/2)*2:trunc(ih/2)*2,select='gt(scene,0.5)',showinfo", "-vsync", "vfr", "-f", "null", "-",
            "-progress", "pipe:1", "-nostats"};
  o.ctx = ctx;
  o.captureStdout = false;
  o.onStdoutLine = [&](std::string_view line) {
    if (ctx->done()) return;
    std::string_view t = trimAscii(line);
    if (t.rfind("out_time_ms=", 0) != 0) return;
    auto v = parseInt64(t.substr(12));
    if (!v) return;
    const double secs = static_cast<double>(*v) / 1e6;
    {
      std::lock_guard<std::mutex> lk(outMu);
      if (secs > lastOut) lastOut = secs;
    }
    int progress = 0;
    if (duration > 0) progress = static_cast<int>(std::min(100.0, secs / duration * 100));
    if (progress < 0) progress = 0;
    app.emit("detect-scenes-progress", json{{"code", code}, {"progress", progress}});
  };
  ProcessResult r = runProcess(o);
  cancel();

  if (ticket.cancelled()) return cancelledAnswer(app, code, result);
  if (r.end == ProcessEnd::StartFailed) {
    result["error"] = "启动 FFmpeg 失败: " + r.describe();
    return dumpJson(result);
  }
  if (!r.ok()) {
    result["error"] = failureText("FFmpeg 场景检测失败: ", r, "详细: ");
    return dumpJson(result);
  }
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
  struct stat st {};
  if (::stat(videoPath.c_str(), &st) != 0 && errno == ENOENT) {
    result["error"] = "源视频文件不存在";
    return dumpJson(result);
  }
  const std::string program = findScenedetect();
  struct stat pst {};
  if (!program.empty() && ::stat(program.c_str(), &pst) == 0) {
    return runPySceneDetect(app, program, videoPath, code, std::move(result));
  }
  logRaw("[DetectScenes] scenedetect not found, using FFmpeg fallback");
  return runFFmpegSceneDetect(app, videoPath, code, std::move(result));
}

std::string CancelDetectScenes(App& app) {
  cancelSlot(app.media.scene);
  std::this_thread::sleep_for(mediaLimits().cancelWait);
  return R"({"success":true,"message":"已取消场景检测"})";
}

}  // namespace q
