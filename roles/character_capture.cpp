/*
 * Takes one still from the film at the moment a character is seen and uploads it, answering with a
 * JSON object of result, error text and debug values. CaptureCharacterFrame works in a fixed
 * order: project checks, up to three back end lookups under one deadline (film path, its fallback,
 * start of the piece), the time sum, the ffmpeg grab, the frame file, the upload. lookUp tells a
 * stalled back end, which ends the call, from other lookup failures, which the call can outlive.
 * Trace gathers log lines on the way, and the closing step removes the frame and writes those
 * lines as one block.
 */
#include "roles/character_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/beneath.h"
#include "core/files.h"
#include "core/http.h"
#include "core/log.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/run.h"
#include "media/stills.h"
#include "media/timetext.h"
#include "media/tools.h"
#include "roles/backend_post.h"
#include "roles/frame_files.h"
#include "roles/frame_match.h"
#include "roles/role_names.h"
#include "shell/backend.h"
#include "shell/images.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

std::chrono::milliseconds kCaptureFrameTimeout{30000};
std::chrono::milliseconds kCaptureBackendWait{15000};

namespace {

constexpr const char* kCaptureLog = "character_capture.log";

// Local wall time as HH:MM:SS.mmm, for example 09:05:07.042. Seconds and milliseconds come from
// the same `now`, so the two parts cannot disagree at a second's edge.
std::string clockText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return formatPadded(tm.tm_hour, 2) + ":" + formatPadded(tm.tm_min, 2) + ":" + formatPadded(tm.tm_sec, 2) + "." +
         formatPadded(ms, 3);
}

// Lines go to the process log at once but to the log file in one block at the end, so a call that
// is killed halfway has its lines in the process log alone.
class Trace {
 public:
  void line(const std::string& text) {
    lines_.push_back("[" + clockText() + "] " + text);
    logRaw("[CaptureCharacterFrame] " + text);
  }
  // One write per call, so blocks of calls running together never interleave. The file is
  // reached through the folder its place opened, and a link at its name is not written through.
  void appendTo(const BeneathPath& file) const {
    std::string block;
    for (std::size_t i = 0; i < lines_.size(); ++i) block += (i ? "\n" : "") + lines_[i];
    block += "\n----\n";
    const int fd = ::open(file.path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Tracing is best effort: a log that cannot be opened, or a write that fails, leaves the
    // call's answer as it is.
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, block.data(), block.size());
    ::close(fd);
  }

 private:
  std::vector<std::string> lines_;
};

std::string boolText(bool b) { return b ? "true" : "false"; }

// Just a JSON boolean true counts; 1 or "true" does not. find() on a value that is no object gives
// end(), so the order of the tests does no harm.
bool envelopeOk(const json& j) {
  auto it = j.find("success");
  return j.is_object() && it != j.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into `j`, so the parsed answer must outlive it; null when "data" is missing or
// no object.
const json* dataObject(const json& j) {
  auto it = j.find("data");
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

// Blank text counts as empty, but other text comes back untrimmed; the film path is trimmed later,
// into filmTrim.
std::string nonBlank(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  const std::string v = it->get<std::string>();
  return trimCopy(v).empty() ? "" : v;
}

// One lookup of the back end under what is left of the call's wait: any HTTP status whose body
// is a JSON object answers. A lookup that ran out of time says so: the back end stalled.
struct Lookup {
  // Starts as an empty object, which is also what a body of JSON null leaves: a reply without a
  // success flag rather than an error.
  Result<json> answer = json::object();
  bool stalled = false;
};

Lookup lookUp(const std::string& apiBase, const std::string& token, const std::string& path,
              std::chrono::steady_clock::time_point deadline) {
  Lookup out;
  // Measured on the steady clock, so a change of the system time cannot stretch or cut the wait.
  // The cast drops fractions: 0.4 ms left becomes 0 and counts as out of time, with no request
  // sent.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    out.stalled = true;
    out.answer = Error("request failed: no time left", ErrorKind::Timeout);
    return out;
  }
  PostResult r = sendBackendJSON("GET", apiBase, path, token, std::nullopt, left);
  // A request that could not even be built is no sign of a stalled back end, so `stalled` stays
  // false and the caller goes on without this answer.
  if (r.buildFailed) {
    out.answer = Error("create request: " + r.error.message());
    return out;
  }
  if (!r.ok()) {
    // Timeouts alone mark a stall. Another transport error, such as a refused connection, is
    // reported in `answer` and leaves the caller free to go on.
    out.stalled = r.error.is(ErrorKind::Timeout);
    out.answer = Error::wrap("request failed: ", r.error);
    return out;
  }
  std::string perr;
  auto parsed = parseJson(r.response.body, &perr);
  if (!parsed) {
    out.answer = Error("parse response: " + perr + " (body: " + quoteBody(r.response.body) + ")");
  } else if (!parsed->is_null() && !parsed->is_object()) {
    out.answer = Error(std::string("parse response: cannot unmarshal ") + parsed->type_name() + " into object (body: " +
                       quoteBody(r.response.body) + ")");
  } else if (parsed->is_object()) {
    out.answer = std::move(*parsed);
  }
  return out;
}

// Drops the query string from the path shown, and names the whole budget rather than the time this
// lookup had left: 15000 ms reads "15.0".
std::string stallMessage(const std::string& path) {
  const std::string shown = path.substr(0, path.find('?'));
  return "后端服务无响应（" + formatFixed(static_cast<double>(kCaptureBackendWait.count()) / 1000.0, 1) +
         " 秒内未应答）: " + shown;
}

}  // namespace

json CaptureCharacterFrame(const std::string& projectCode, int segmentIndex, const std::string& appearTime,
                           const std::string& token, const std::string& apiBase) {
  json out = {{"success", false}, {"url", ""}, {"error", ""}};
  out["debug"] = {{"project_code", projectCode}, {"segment_index", segmentIndex}, {"appear_time", appearTime},
                  {"api_base", apiBase},         {"has_token", !token.empty()}};
  Trace trace;
  // The trimmed code is used for folders and queries; the debug block and the first trace line
  // keep the text as it was passed.
  const std::string code = trimCopy(projectCode);
  // Until the project is known the block goes to the projects folder itself.
  std::optional<BeneathPath> logFile;
  if (auto own = pathBeneath(projectsDir(), kCaptureLog, MakeFolders::Parents, 0755, "项目"); own.ok())
    logFile = std::move(*own);
  std::optional<BeneathPath> frameFile;

  // Each return of this function goes through here, directly or by way of fail(). A new early
  // return must do the same, or the frame file stays on disk and the trace is lost. The frame is
  // kept only when TORVANEX_KEEP_FRAMES is exactly "1".
  auto finish = [&]() -> json {
    if (frameFile) {
      const char* keep = std::getenv("TORVANEX_KEEP_FRAMES");
      if (!(keep && std::string(keep) == "1")) (void)frameFile->remove();
    }
    if (logFile) trace.appendTo(*logFile);
    return out;
  };
  // Two texts on purpose: the first goes to the trace, the second to the caller. "success" is
  // still false from the start, so it needs no setting here.
  auto fail = [&](const std::string& traceLine, const std::string& message) {
    trace.line(traceLine);
    out["error"] = message;
    return finish();
  };

  trace.line("=== 开始: project=" + projectCode + " segment=" + std::to_string(segmentIndex) + " appear=" + appearTime +
             " apiBase=" + apiBase + " token存在=" + boolText(!token.empty()) + " ===");
  if (code.empty()) return fail("❌ 缺少项目标识", "缺少项目标识");
  // The code names a folder: anything but a bare name stays out of the file system.
  if (!isValidProjectCode(code)) return fail("❌ 无效的项目编码", "无效的项目编码");
  // Checked before the log moves into the project, so a refused project is still traced in the
  // projects folder's log.
  auto checkedDir = projectPlaceOf(code);
  if (!checkedDir.ok()) return fail("❌ " + checkedDir.error().message(), checkedDir.error().message());
  // The project's own log once the project check passes it (the folder made when missing); a
  // linked one is left alone.
  if (auto log = projectPlaceOf(code, kCaptureLog, MakeFolders::Parents); log.ok()) logFile = std::move(*log);
  if (trimCopy(appearTime).empty()) return fail("❌ 缺少人物出现时间", "缺少人物出现时间");
  const std::string q = escapeQueryValue(code);

  // Every wait of the call on the back end ends by one deadline; a lookup that runs out of time
  // ends the call at once, since the back end that stalled would hold the next one as well.
  const auto deadline = std::chrono::steady_clock::now() + kCaptureBackendWait;
  auto stalled = [&](const std::string& path, const Lookup& l) {
    const std::string m = stallMessage(path);
    return fail("❌ " + m + ": " + l.answer.error().message(), m);
  };

  std::string film;
  const std::string settingPath = "/desktop/project/setting?project_code=" + q + "&key=video_path";
  const Lookup settingLookup = lookUp(apiBase, token, settingPath, deadline);
  if (settingLookup.stalled) return stalled(settingPath, settingLookup);
  const Result<json>& setting = settingLookup.answer;
  // A failed query is not fatal here: `film` stays empty and the project's file_info is tried
  // next.
  if (!setting.ok()) trace.line("⚠️  查询 project_settings video_path 失败: " + setting.error().message());
  else if (envelopeOk(*setting))
    if (const json* d = dataObject(*setting); d && d->contains("value") && (*d)["value"].is_string())
      film = trimCopy((*d)["value"].get<std::string>());
  if (film.empty()) {
    trace.line("⚠️  project_settings 中 video_path 为空，尝试从项目 file_info 兜底获取");
    const std::string detailPath = "/desktop/project/detail?project_code=" + q;
    const Lookup detailLookup = lookUp(apiBase, token, detailPath, deadline);
    if (detailLookup.stalled) return stalled(detailPath, detailLookup);
    const Result<json>& detail = detailLookup.answer;
    if (!detail.ok()) {
      trace.line("⚠️  查询项目详情失败: " + detail.error().message());
    } else if (envelopeOk(*detail)) {
      const json* d = dataObject(*detail);
      const json* p = d && d->contains("project") && (*d)["project"].is_object() ? &(*d)["project"] : nullptr;
      std::string info = p ? nonBlank(*p, "file_info") : "";
      // file_info is JSON held inside a JSON string, so it is parsed a second time. Text that does
      // not parse leaves `film` empty and ends in the "path not set" error below.
      auto fi = info.empty() ? std::nullopt : parseJson(info);
      if (fi && fi->is_object()) {
        // "video_path" wins over "path"; the latter is read only when the former is missing, blank
        // or not text.
        if (std::string v = nonBlank(*fi, "video_path"); !v.empty()) {
          film = v;
          trace.line("✅ 从项目 file_info.video_path 兜底获取到视频路径: " + quotedText(v));
        } else if (std::string v2 = nonBlank(*fi, "path"); !v2.empty()) {
          film = v2;
          trace.line("✅ 从项目 file_info.path 兜底获取到视频路径: " + quotedText(v2));
        }
      }
    }
  }
  if (film.empty())
    return fail("❌ 原始视频路径未设置（project_settings 和 file_info 均未找到）", "原始视频路径未设置（请先在桌面端设置原始视频路径）");

  // Stays empty when the lookup fails or no piece matches; the capture then goes on with the
  // character's time taken as it stands.
  std::string pieceStart;
  const std::string segsPath = "/desktop/video/analysis/segments?project_code=" + q;
  const Lookup segsLookup = lookUp(apiBase, token, segsPath, deadline);
  if (segsLookup.stalled) return stalled(segsPath, segsLookup);
  const Result<json>& segs = segsLookup.answer;
  if (segs.ok() && envelopeOk(*segs)) {
    const json* d = dataObject(*segs);
    if (d && d->contains("segments") && (*d)["segments"].is_array()) {
      for (const auto& s : (*d)["segments"]) {
        // The first piece with this index decides, even if it has no start_time text, since the
        // loop ends there.
        if (!s.is_object() || intVal(s, "index") != segmentIndex) continue;
        if (s.contains("start_time") && s["start_time"].is_string()) pieceStart = s["start_time"].get<std::string>();
        break;
      }
    }
  }

  std::string appear = trimCopy(appearTime);
  // Keeps what stands before the first space, tab or bracket: "01:05 (left)" and "01:05(left)"
  // both become "01:05".
  if (const std::size_t cut = appear.find_first_of(" \t("); cut != std::string::npos) appear.resize(cut);
  bool numbers = true;
  const double appearSec = parseTimestampSeconds(appear, &numbers);
  // A time with a part that is no number is refused: read as 0 it would give a wrong still.
  if (appearSec < 0 || !numbers) return fail("❌ 无法解析时间戳: " + quotedText(appear), "无法解析时间戳: " + quotedText(appear));

  const double start = std::max(0.0, parseTimestampSeconds(pieceStart));
  // Decides whether the time counts from the piece or from the film. With a piece starting at 120
  // s, a time of 5 s lies before 119 and is taken as relative: offset 120, still at 5 + 120 + 1.5
  // = 126.5 s. A time of 130 s is taken as absolute: offset 0, still at 131.5 s. The second of
  // slack keeps 119.5 absolute, so a rounded start does not double the time.
  const double offset = start > 0 && appearSec < start - 1 ? start : 0;
  const std::string filmTrim = trimCopy(film);
  trace.line("✅ 项目数据库已查询");
  trace.line("原始视频路径: " + quotedText(filmTrim));
  trace.line("相对秒数: appearSecRelative=" + formatFixed(appearSec, 3));

  auto input = ffmpegInputPath(filmTrim);
  if (!input) {
    // An empty statError means the path exists, so the refusal is put down to its kind, such as a
    // folder.
    std::string why = statError(filmTrim);
    if (why.empty()) why = "not a regular file: " + filmTrim;
    return fail("❌ 原始视频文件不存在: " + why, "原始视频不存在: " + why);
  }
  trace.line("✅ 原始视频存在");
  const double t = std::max(0.0, appearSec + offset + 1.5);
  trace.line("段落起点: " + quotedText(pieceStart) + " → " + formatFixed(offset, 3) + "s；原片绝对秒数: " + formatFixed(t, 3) + "s");

  // Taken before anything is made: a film without a picture, or a moment without one, leaves
  // no folder or file behind.
  const std::string ffmpeg = findFFmpeg();
  trace.line("ffmpeg 路径: " + quotedText(ffmpeg));
  out["debug"]["ffmpeg_path"] = ffmpeg;
  // The bare name is left to the PATH search, so there is no file to check. A missing file at a
  // full path is just a warning; the grab below gives the real verdict.
  if (ffmpeg != "ffmpeg") {
    if (std::string why = statError(ffmpeg); !why.empty())
      trace.line("⚠️  ffmpeg 不在该路径: " + why + "（将尝试 PATH 中的 ffmpeg）");
  }
  trace.line("截帧时刻: " + formatFixed(t, 3) + "s");
  StillOptions shot;
  shot.codec = "mjpeg";
  // On ffmpeg's JPEG scale a lower number means better quality, so 2 gives a large, fine picture.
  shot.encoderArgs = {"-q:v", "2"};
  shot.limit = kCaptureFrameTimeout;
  auto still = grabStill(filmTrim, t, shot);
  if (!still.ok()) {
    const std::string why = still.error().message();
    // A film or moment without a picture is told in its own words; other ffmpeg failures get the
    // general prefix.
    if (isNoPicture(still.error())) return fail("❌ " + why, why);
    trace.line("❌ ffmpeg 执行失败: " + why);
    out["error"] = "截取人物画面失败: " + why;
    return finish();
  }
  trace.line("✅ ffmpeg 执行成功");

  // A linked folder is refused; the frame is written and read through the folder opened here.
  if (auto framesDir = projectPlaceOf(code, "frames"); !framesDir.ok())
    return fail("❌ " + framesDir.error().message(), framesDir.error().message());
  // Asked a second time, now making the folder: the check above refuses a bad place with its own
  // message, while an error here means the folder could not be made.
  auto framesDir = projectPlaceOf(code, "frames", MakeFolders::All);
  if (!framesDir.ok()) {
    const std::string why = framesDir.error().message();
    return fail("❌ 创建截帧目录失败: " + why, "创建截帧目录失败: " + why);
  }
  // Nanoseconds in the name keep repeated captures of one piece apart: piece 7 gives
  // "character_seg007_<ns>.jpg".
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string frameName = "character_seg" + formatPadded(segmentIndex, 3) + "_" + std::to_string(ns) + ".jpg";
  auto checkedFrame = framesDir->below(frameName);
  if (!checkedFrame.ok()) return fail("❌ " + checkedFrame.error().message(), checkedFrame.error().message());
  // `frame` is the name the user knows (trace, answer, upload); the bytes go through the folder.
  const std::string frame = checkedFrame->shown().string();
  trace.line("截帧文件: " + quotedText(frame));
  out["debug"]["frame_path"] = frame;
  // Set before the write, so finish() also clears up after a write that failed.
  frameFile = *checkedFrame;
  if (Status written = atomicWriteFile(*checkedFrame, *still, 0644); !written.ok()) {
    const std::string why = shownText(written.error().message());
    return fail("❌ 截帧文件未生成: " + why, "截帧文件未生成: " + why);
  }
  const std::size_t size = still->size();
  trace.line("✅ 截帧文件已生成: " + frame + " (大小 " + std::to_string(size) + " 字节)");
  out["debug"]["frame_size"] = size;
  if (const char* keep = std::getenv("TORVANEX_KEEP_FRAMES"); keep && std::string(keep) == "1")
    trace.line("TORVANEX_KEEP_FRAMES=1，保留截帧文件: " + frame);

  trace.line("开始上传到 API: " + joinApi(apiBase, "/desktop/image/upload"));
  // The upload reads the file by its path, so it has to come before finish(), which removes the
  // frame.
  json up = uploadImageWithCategory(frame, token, apiBase, "character_frames");
  if (up.value("success", false)) {
    const std::string url = up.value("url", "");
    trace.line("✅ 上传成功: url=" + url);
    out["success"] = true;
    out["url"] = url;
    out["appear_time"] = trimCopy(appearTime);
    // The time as parsed, without the 1.5 s; "absolute_seconds" is the moment really grabbed.
    out["appear_seconds"] = appearSec;
    out["absolute_seconds"] = t;
    // This is the offset that was added, not the piece's own start: it stands for 0 when the time
    // was taken as absolute.
    out["segment_start"] = formatSeconds(offset);
    out["source"] = "original";
    return finish();
  }
  const std::string err = up.contains("error") && up["error"].is_string() ? up["error"].get<std::string>() : "";
  if (!err.empty()) return fail("❌ 上传失败: " + err, err);
  return fail("❌ 上传失败: 未知错误", "人物画面上传失败");
}

}  // namespace q
