#include "roles/role_frames.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <tuple>

#include "core/files.h"
#include "core/job_slot.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/output_parsers.h"
#include "media/probe.h"
#include "media/run.h"
#include "media/stills.h"
#include "media/tools.h"
#include "roles/frame_files.h"
#include "shell/app.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

void framesLog(const std::string& msg) { logLine("RoleFrames", msg); }

std::string secondsText(double s) { return formatFixed(s > 0 ? s : 0, 0) + "s"; }

// The leading number of one csv field ("8.000000," -> 8).
std::optional<double> leadingNumber(std::string_view line) {
  std::string_view t = trimAscii(line);
  const std::size_t comma = t.find(',');
  if (comma != std::string_view::npos) t = trimAscii(t.substr(0, comma));
  auto v = parseDouble(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// One spelling per folder, so "p1" and "./p1/" hold the same one.
std::string folderKey(const std::string& dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return fs::path(dir).lexically_normal().string();
  const fs::path real = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : real).string();
}

}  // namespace

std::unique_ptr<RunningJobs::Entry> showRoleStep(App& app, const std::string& projectCode, const std::string& kind) {
  return std::make_unique<RunningJobs::Entry>(
      app.running, projectCode, kind,
      std::vector<std::string>{"role-frames-progress", "role-faces-progress", "role-cluster-progress"});
}

RoleStepRun::RoleStepRun(App& app, const std::string& projectCode, const std::string& kind, const std::string& frameDir)
    : shown_(showRoleStep(app, projectCode, kind)) {
  std::tie(ctx_, cancel_) = withCancel(background());
  // Two runs filling one folder would count and rename each other's frames, and the first one's
  // ffmpeg outlives its cancel by a moment: the later run waits until the earlier has ended.
  ticket_ = std::make_unique<JobTicket>(app.roles.roleExtract, cancel_, "",
                                        frameDir.empty() ? std::string() : folderKey(frameDir));
  ticket_->takeOver();
}

RoleStepRun::~RoleStepRun() {
  cancel_();
  ticket_.reset();
}

RoleStepLimits& roleStepLimits() {
  static RoleStepLimits limits;
  return limits;
}

std::optional<std::string> checkRoleStepInput(const std::string& filmPath, const std::string& projectDir) {
  if (filmPath.empty()) return "视频路径为空";
  struct stat st {};
  if (::stat(filmPath.c_str(), &st) != 0 && errno == ENOENT) return "视频文件不存在";
  // A folder, a device or a pipe is no film ffmpeg should be pointed at.
  if (!isRegularFile(filmPath)) return "视频文件不存在";
  if (projectDir.empty()) return "项目目录为空";
  if (!projectPlace(projectDir).ok()) return "非法的项目目录路径";
  return std::nullopt;
}

Result<FilmProbe> probeRoleFilm(const std::string& ffmpegInput) {
  // Bounded on its own: a cancel of the step does not cut the probe short.
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", ffmpegInput},
                   roleStepLimits().durationProbe, nullptr, true, false);
  if (!r.ok()) return Error("获取视频信息失败: " + r.describe());
  auto info = decodeFFProbeOutput(r.out);
  if (!info.ok()) return Error("解析视频信息失败: " + info.error().message());
  const ffProbeStream* picture = pictureStreamOf(*info);
  if (picture == nullptr) return Error(kNoPictureMessage, ErrorKind::NotFound);
  auto d = parseDouble(trimAscii(info->Format.Duration));
  if (!d || !(*d > 0) || !std::isfinite(*d)) return Error("无法获取视频时长");
  FilmProbe film;
  film.picture = pictureShapeOf(*picture);
  film.duration = *d;
  return film;
}

KeyframeProbe probeKeyframes(const std::string& ffprobe, const std::string& film, const ContextPtr& ctx,
                             double duration) {
  KeyframeProbe p{std::numeric_limits<double>::max(), {}};
  if (!(duration > 0)) return p;
  // Keyframes decoded, not packets flagged: on an open-GOP film the flags mark every I-frame while
  // keyframe-only decoding gives a few, and a count of flags would choose a mode that yields them.
  auto r = runTool({ffprobe, "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
                    "frame=pts_time", "-of", "csv=p=0", film},
                   roleStepLimits().keyframeProbe, ctx, true, true);
  if (!r.ok()) {
    framesLog("关键帧探测失败，回退全量解码: " + r.describe());
    return p;
  }
  std::size_t count = 0;
  for (std::string_view line : splitLines(r.out)) {
    if (isBlank(line)) continue;
    ++count;
    if (auto t = leadingNumber(line)) p.times.push_back(*t);
  }
  if (count == 0) return p;
  p.interval = duration / static_cast<double>(count);
  framesLog("关键帧探测: " + std::to_string(count) + " 个关键帧, 平均间隔 " + formatFixed(p.interval, 1) + "s");
  return p;
}

double probeKeyframeInterval(const std::string& ffprobe, const std::string& film, const ContextPtr& ctx,
                             double duration) {
  return probeKeyframes(ffprobe, film, ctx, duration).interval;
}

std::vector<double> selectSpacedTimes(const std::vector<double>& times, double gap) {
  std::vector<double> kept;
  for (double t : times) {
    if (kept.empty() || t - kept.back() >= gap) kept.push_back(t);
  }
  return kept;
}

std::vector<std::string> roleFrameArgs(const std::string& input, const std::string& outputPattern,
                                       bool keyframesOnly, const PictureShape& picture) {
  std::vector<std::string> a{"-y", "-hwaccel", "auto"};
  if (keyframesOnly) a.insert(a.end(), {"-skip_frame", "nokey"});
  a.insert(a.end(), {"-i", input, "-vf"});
  // Keyframes arrive at their own times, not every 3 s: the fps filter would repeat one picture
  // under several times, so each kept keyframe is written once and named after its own time.
  // Full decoding: "round=up" gives slot k the last picture at or before 3k s; the default rounds
  // to the nearest slot and hands it a picture up to 1.5 s later than its name says.
  const std::string scale = squareStillScale(picture, 0, 540);
  a.push_back((keyframesOnly ? "select='isnan(prev_selected_t)+gte(t-prev_selected_t,3)',showinfo,"
                             : "fps=1/3:round=up,") +
              scale);
  // -atomic_writing: a frame takes its ".jpg" name only once it is complete, so a watcher never
  // picks up half a picture.
  a.insert(a.end(), {"-vsync", "vfr", "-q:v", "5", "-threads", "0", "-progress", "pipe:1", "-nostats",
                     "-atomic_writing", "1", outputPattern});
  return a;
}

ProcessOptions roleFrameProcess(const std::string& input, const std::string& frameDir, bool keyframesOnly,
                                const PictureShape& picture, const ContextPtr& ctx) {
  ProcessOptions o;
  o.argv = roleFrameArgs(input, ffmpegSequencePattern(frameDir, "frame_%06d.jpg"), keyframesOnly, picture);
  o.argv.insert(o.argv.begin(), findFFmpeg());
  o.ctx = ctx;
  o.captureStdout = false;
  o.captureStderr = false;
  return o;
}

std::string roleFrameStartError(const ProcessResult& r) {
  const bool pipe = r.startError.rfind("pipe:", 0) == 0;
  return (pipe ? "创建输出管道失败: " : "启动 FFmpeg 失败: ") + r.describe();
}

std::string noRoleFramesMessage(double duration) {
  return "视频中没有可截取的画面（视频时长 " + formatFixed(duration, 3) + " 秒）";
}

std::optional<double> showinfoPtsTime(std::string_view line) {
  if (line.find("Parsed_showinfo") == std::string_view::npos) return std::nullopt;
  const std::size_t at = line.find(" pts_time:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 10);
  const std::size_t end = rest.find_first_of(" \t");
  auto v = parseDouble(rest.substr(0, end));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

json roleFramesProgress(const std::string& code, double seconds, double duration) {
  return json{{"code", code},
              {"progress", progressPercent(seconds, duration)},
              {"current", secondsText(seconds)},
              {"total", secondsText(duration)}};
}

json roleFramesDone(const std::string& code, double duration) {
  return json{{"code", code},
              {"progress", 100},
              {"current", secondsText(duration)},
              {"total", secondsText(duration)},
              {"done", true}};
}

json roleFramesCancelled(const std::string& code) {
  return json{{"code", code}, {"progress", 0}, {"cancelled", true}};
}

void renameRoleFrames(const std::string& frameDir, long frameCount, const std::optional<std::vector<double>>& times,
                      const std::function<void(const std::string&, const std::string&)>& onRename) {
  for (long k = 0; k < frameCount; ++k) {
    const std::string from = roleFrameSequenceName(k + 1);
    const fs::path src = fs::path(frameDir) / from;
    std::error_code ec;
    if (!fs::exists(src, ec)) continue;
    double t = kRoleFrameStep * static_cast<double>(k);
    if (times) {
      if (static_cast<std::size_t>(k) >= times->size()) continue;
      t = (*times)[static_cast<std::size_t>(k)];
    }
    const std::string to = roleFrameTimeName(t);
    fs::rename(src, fs::path(frameDir) / to, ec);
    if (ec) continue;
    if (onRename) onRename(from.substr(0, from.size() - 4), to.substr(0, to.size() - 4));
  }
}

Result<long> countFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("读取帧目录失败: " + ec.message());
  long n = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error("读取帧目录失败: " + ec.message());
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory) ++n;
  }
  return n;
}

std::string ExtractRoleFrames(App& app, const std::string& filmPath, const std::string& projectDir,
                              const std::string& projectCode) {
  OpResult res(json{{"frameDir", ""}, {"frameCount", 0}});
  if (auto bad = checkRoleStepInput(filmPath, projectDir)) return res.fail(*bad);
  const auto checkedInput = ffmpegInputPath(filmPath);
  if (!checkedInput) return res.fail("视频文件不存在");
  const std::string& input = checkedInput->arg;
  // A linked folder is refused before anything runs; the run itself fills the folder it opened.
  auto checkedFrames = projectPlace(projectDir, "role_frames");
  if (!checkedFrames.ok()) return res.fail(checkedFrames.error().message());
  RoleStepRun step(app, projectCode, "frames", checkedFrames->shown().string());
  const ContextPtr& stepCtx = step.ctx();

  auto film = probeRoleFilm(input);
  if (!film.ok()) return res.fail(film.error().message());
  const double total = film->duration;

  auto made = makeRunFolder(projectDir, "role_frames");
  if (!made.ok()) return res.fail("创建帧目录失败: " + made.error().message());
  const BeneathPath& frames = *made;
  const std::string frameDir = frames.path().string();

  auto cancelledAnswer = [&] {
    (void)frames.remove();
    app.emit("role-frames-progress", roleFramesCancelled(projectCode));
    res.set("cancelled", true);
    return res.fail("用户取消了任务");
  };

  auto [limitCtx, limitCancel] = withTimeout(stepCtx, roleStepLimits().ffmpeg);
  ProcessOptions o = roleFrameProcess(input, frameDir, false, film->picture, limitCtx);
  LineTail said;
  o.onStderrLine = [&](std::string_view line) { said.add(line); };
  o.onStdoutLine = [&, ctx = limitCtx](std::string_view line) {
    if (ctx->done()) return;
    if (auto at = progressOutTimeSeconds(line)) app.emit("role-frames-progress", roleFramesProgress(projectCode, *at, total));
  };
  const ProcessResult r = runProcess(o);
  limitCancel();

  if (stepCtx->done()) return cancelledAnswer();
  if (r.end == ProcessEnd::StartFailed) return res.fail(roleFrameStartError(r));
  if (!r.ok()) return res.fail("FFmpeg 执行失败: " + r.describe() + said.text("\n"));

  auto count = countFiles(frameDir);
  if (!count.ok()) return res.fail(count.error().message());
  if (*count == 0) {
    (void)frames.remove();
    return res.fail(noRoleFramesMessage(total));
  }
  renameRoleFrames(frameDir, *count, std::nullopt);
  // Before the slot is left: a later run may fill the folder from then on.
  markRunFolderFinished(frames);
  // Taken over after ffmpeg ended: the folder is the later run's to fill once this one has left.
  if (!step.finish()) return cancelledAnswer();

  app.emit("role-frames-progress", roleFramesDone(projectCode, total));
  res.set("frameDir", frames.shown().string()).set("frameCount", *count);
  return res.succeed();
}

}  // namespace q
