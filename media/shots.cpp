/*
 * Finds a film's cuts with one ffmpeg scene-filter run, sends log, progress and result events
 * meanwhile, and keeps the shot list as JSON in the project folder so that it can be read back
 * later. Detection goes from input checks and a length probe through the run to parsing ffmpeg's
 * error output, then to the result event, the save and the answer. Detection and cancelling meet
 * only in the job slot app.media.shots; detection and reading back share only the stored file.
 * Answers are JSON text, failures included.
 */
#include "media/shots.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/job_slot.h"
#include "media/ffmpeg_paths.h"
#include "media/limits.h"
#include "media/monitor.h"
#include "media/place_output.h"
#include "media/probe.h"
#include "media/run.h"
#include "shell/projects.h"
#include "media/scenes.h"
#include "media/timetext.h"
#include "media/tools.h"
#include "shell/app.h"

namespace q {

namespace {

constexpr const char* kShotsFile = "detected_shots.json";
// A few hundred bytes a shot: the JSON stores' bound holds any film's, and a save past it is
// refused, so nothing saved stops a later read.
constexpr std::size_t kShotsMaxBytes = kStoreMaxBytes;

// Local wall-clock time with no zone in the text, so stamps written under different zones can't be
// compared. A four-digit year gives 19 characters, well inside the buffer.
std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Returns a sentence for the user on success and failure alike. The caller passes it on as saveMsg
// and doesn't branch on it, so a failed save never fails the detection.
std::string saveShots(const std::string& projectDir, const std::string& code, const std::vector<SceneSegment>& shots) {
  if (projectDir.empty()) return "未提供项目目录，未保存到文件";
  // Parents: the project folder is opened (made when missing), so the write goes through it.
  auto place = projectPlace(projectDir, kShotsFile, MakeFolders::Parents);
  if (!place.ok()) return std::string("写入 ") + kShotsFile + " 失败: " + place.error().message();
  ordered_json doc;
  doc["createdAt"] = localNow();
  doc["engine"] = "ffmpeg-scene-detect";
  doc["projectCode"] = code;
  doc["shots"] = scenesJson(shots);
  doc["totalShots"] = shots.size();
  std::string text;
  try {
    // The replace handler turns invalid UTF-8, which the project code might carry, into
    // replacement characters; the default handler would throw and lose the save.
    text = doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::string("序列化分镜结果失败: ") + e.what();
  }
  // Checked before the write, so an oversized result leaves an earlier stored list in place.
  if (text.size() > kShotsMaxBytes)
    return std::string("写入 ") + kShotsFile + " 失败: 文件过大（上限 " + sizeText(kShotsMaxBytes) + "）: " +
           place->shown().string();
  // Written beside a name and renamed over it: a link planted at the name is replaced, not followed.
  auto st = atomicWriteFile(*place, text, 0644);
  if (!st.ok()) return std::string("写入 ") + kShotsFile + " 失败: " + shownText(st.error().message());
  return "已保存到 " + place->shown().string();
}

}  // namespace

std::string DetectShots(App& app, const std::string& videoPath, const std::string& projectDir,
                        const std::string& code) {
  json result{{"success", false}, {"error", ""}, {"engine", "FFmpeg-scene-detect"}};
  if (videoPath.empty()) {
    result["error"] = "缺少视频路径";
    return dumpJson(result);
  }
  const auto input = filmInput(videoPath, "视频文件不存在或不是普通文件: " + videoPath);
  if (!input.ok()) {
    result["error"] = input.error().message();
    return dumpJson(result);
  }
  // A file without a picture has no shots: refused before anything runs or is written.
  auto film = probeFilm(*input);
  // Only a missing picture stops the job here. Another probe error goes on with an unknown length.
  if (!film.ok() && isNoPicture(film.error())) {
    result["error"] = kNoPictureMessage;
    return dumpJson(result);
  }
  // 0 stands for "length unknown": it turns progress events off and makes the end time come from
  // ffmpeg's statistics below. A length of 1e12 seconds or more counts as unknown too.
  const double duration = film.ok() && film->duration < 1e12 ? film->duration : 0.0;

  auto [ctx, cancel] = withTimeout(app.jobParent(), mediaLimits().shotsJob);
  JobTicket ticket(app.media.shots, cancel);
  auto log = [&](const std::string& line) { app.emit("detect-shots-log", json{{"code", code}, {"line", line}}); };
  log("【分镜切分】ffmpeg scene detect 开始，视频总时长: " + formatFixed(duration, 2) + " 秒");

  std::optional<int> lastSent;
  std::optional<double> lastTime;  // the last "time=" seen so far
  OutputMonitor monitor(mediaLimits().monitorInterval, [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (!trimAscii(l).empty()) log(trimCopy(l));
      if (auto t = lastStatsTime(l)) lastTime = t;
    }
    // With a length of 200 s, time 50.5 gives 25.25 and sends 25; time 51 gives 25.5, again 25,
    // and sends nothing. A time past the probed length is capped at 100.
    if (duration > 0 && lastTime && *lastTime > 0) {
      const int p = static_cast<int>(std::min(100.0, *lastTime / duration * 100));
      if (!lastSent || *lastSent != p) {
        lastSent = p;
        app.emit("detect-shots-progress", json{{"code", code}, {"progress", p}});
      }
    }
  });
  ProcessOptions o;
  // select passes only frames whose scene score is above 0.4, so each pts_time that showinfo
  // prints to stderr is a cut. The null output discards the frames.
  o.argv = {findFFmpeg(), "-i", input->arg, "-filter:v", "select='gt(scene,0.4)',showinfo", "-f", "null", "-"};
  o.ctx = ctx;
  o.captureStdout = false;
  o.onStderrLine = [&](std::string_view line) { monitor.addLine(line); };
  ProcessResult r = runProcess(o);
  cancel();
  // The monitor's callback writes lastSent and lastTime by reference, so it is stopped before the
  // function goes on to its final events and returns.
  monitor.stop();

  // The ticket is asked rather than ctx, because the cancel() above ends ctx after a normal run as
  // well.
  if (ticket.cancelled()) {
    app.emit("detect-shots-progress", json{{"code", code}, {"progress", 0}, {"cancelled", true}});
    result["cancelled"] = true;
    result["error"] = "用户取消了任务";
    return dumpJson(result);
  }
  if (r.end == ProcessEnd::StartFailed) {
    result["error"] = "启动 ffmpeg 失败: " + r.describe();
    return dumpJson(result);
  }
  // A failed run that still printed cuts goes on with those. A clean run without cuts is no error
  // either: it succeeds with zero shots.
  if (!r.ok() && r.err.find("pts_time:") == std::string::npos) {
    result["error"] = "ffmpeg 场景检测失败: " + r.describe() + "\n详细: " + toolOutputTail(r.err);
    return dumpJson(result);
  }
  // Without a known length the last shot ends where ffmpeg's statistics stopped.
  double end = duration;
  if (end <= 0) end = lastStatsTime(r.err).value_or(0);
  // The stretch before the first cut is left out: cuts at 12 and 30 in a 50 s film give two shots,
  // 12 to 30 and 30 to 50. The count therefore equals the number of cuts, as the log line says.
  const auto shots = parseFFmpegShowInfo(r.err, end);
  log("【分镜切分】检测到 " + std::to_string(shots.size()) + " 个场景切换点");
  // Sent before the save, so the page gets the shots even when writing fails. Converting to json
  // sorts each shot's keys; the returned answer keeps their set order.
  app.emit("detect-shots-result", json{{"code", code}, {"shots", json(scenesJson(shots))}, {"totalShots", shots.size()}});

  const std::string saveMsg = saveShots(projectDir, code, shots);
  log("[SAVE] " + saveMsg);
  result["success"] = true;
  result["totalShots"] = shots.size();
  result["saveMsg"] = saveMsg;
  return answerWithScenes(result, "shots", shots);
}

// Nothing stored yet is a success with an empty list; a file that can't be read or parsed is a
// failure. The page can thus tell "not detected" from "broken".
std::string GetDetectedShots(const std::string& projectDir) {
  json result{{"success", false}, {"shots", json::array()}, {"totalShots", 0}};
  auto fail = [&](const std::string& why) {
    result["error"] = why;
    return dumpJson(result);
  };
  if (projectDir.empty()) return fail("缺少项目目录");
  auto place = projectPlace(projectDir, kShotsFile);
  // Without a projects folder nothing was stored.
  if (!place.ok() && place.error().is(ErrorKind::NotFound)) {
    result["success"] = true;
    return dumpJson(result);
  }
  if (!place.ok()) return fail(std::string("读取 ") + kShotsFile + " 失败: " + place.error().message());
  // A file that was not there when its folders were opened is not read by its name afterwards.
  if (!place->exists()) {
    result["success"] = true;
    return dumpJson(result);
  }
  auto text = readFile(*place, kShotsMaxBytes);
  // The file may vanish between the exists() check and this read, which counts as nothing stored.
  if (!text.ok() && text.error().is(ErrorKind::NotFound)) {
    result["success"] = true;
    return dumpJson(result);
  }
  if (!text.ok()) return fail(std::string("读取 ") + kShotsFile + " 失败: " + shownText(text.error().message()));
  std::string perr;
  auto doc = parseOrderedJson(*text, &perr);
  if (!doc || !doc->is_object()) {
    // Valid JSON of another type, such as an array, leaves perr without a parse message, so one is
    // made here.
    if (doc) perr = std::string("cannot unmarshal ") + doc->type_name() + " into object";
    return fail(std::string("解析 ") + kShotsFile + " 失败: " + perr);
  }
  ordered_json shots = ordered_json::array();
  // A missing or non-array "shots" gives an empty list, still with success. The total is counted
  // from the list, not taken from the stored totalShots.
  if (auto it = doc->find("shots"); it != doc->end() && it->is_array()) shots = *it;
  ordered_json out = ordered_json::object();
  out["shots"] = shots;
  out["success"] = true;
  out["totalShots"] = shots.size();
  return dumpJson(out);
}

// Blocks the caller for cancelWait after signalling the slot, and gives the same answer whether or
// not a job was running.
std::string CancelDetectShots(App& app) {
  cancelSlot(app.media.shots);
  std::this_thread::sleep_for(mediaLimits().cancelWait);
  return R"({"success":true,"message":"已取消分镜切分"})";
}

}  // namespace q
