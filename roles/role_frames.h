// Role frame sampling: one 540-row JPEG every 3 seconds of film in the project's "role_frames",
// named by film time, and the pieces the combined frame-and-face step shares with it (film
// duration, keyframe probe, ffmpeg command line, progress events).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/job_slot.h"
#include "core/json.h"
#include "core/process.h"
#include "core/running_jobs.h"
#include "media/probe.h"

namespace q {

class App;

inline constexpr double kRoleFrameStep = 3.0;        // seconds of film between two frames
inline constexpr double kKeyframeModeMaxInterval = 8.0;

// Time limits of the role steps' outside runs; tests shorten them, the program never does.
struct RoleStepLimits {
  std::chrono::milliseconds durationProbe{30'000};
  std::chrono::milliseconds keyframeProbe{180'000};
  std::chrono::milliseconds ffmpeg{7'200'000};
  std::chrono::milliseconds watchInterval{400};
  // Frames found but not yet taken by a detection worker.
  std::size_t frameQueue = 100;
};
RoleStepLimits& roleStepLimits();

// A cancellable role step's own context, from the background, registered in App's role-extraction
// slot for the step's life; on every way out it is fired first and then leaves the slot. A step
// that fills `frameDir` takes over the earlier steps filling the same folder: they end cancelled,
// and it starts only once they have left the slot. The step is one of its project's running jobs
// (`kind`: "frames-faces", "frames", "grouping"), with its progress events as its last progress.
class RoleStepRun {
 public:
  RoleStepRun(App& app, const std::string& projectCode, const std::string& kind, const std::string& frameDir = "");
  ~RoleStepRun();
  RoleStepRun(const RoleStepRun&) = delete;
  RoleStepRun& operator=(const RoleStepRun&) = delete;
  const ContextPtr& ctx() const { return ctx_; }
  void cancel() const { cancel_(); }
  // The step's work is done and its own to report; false when a later step took it over.
  bool finish() { return ticket_->finish(); }

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::unique_ptr<RunningJobs::Entry> shown_;
  std::unique_ptr<JobTicket> ticket_;
};

// A role step's entry among its project's running jobs, with the role steps' progress events.
std::unique_ptr<RunningJobs::Entry> showRoleStep(App& app, const std::string& projectCode, const std::string& kind);

// The first failing check of a role step's film and project folder, as the page is told.
std::optional<std::string> checkRoleStepInput(const std::string& filmPath, const std::string& projectDir);

// The film's picture and duration from ffprobe: "获取视频信息失败: ", "解析视频信息失败: ",
// kNoPictureMessage (a file without a picture), "无法获取视频时长".
Result<FilmProbe> probeRoleFilm(const std::string& ffmpegInput);

// The keyframes of the first video stream: the mean interval (the largest finite double when the
// probe fails or finds none, which leaves keyframe mode off) and the times it could read.
struct KeyframeProbe {
  double interval = 0;
  std::vector<double> times;
};
KeyframeProbe probeKeyframes(const std::string& ffprobe, const std::string& film, const ContextPtr& ctx,
                             double duration);
double probeKeyframeInterval(const std::string& ffprobe, const std::string& film, const ContextPtr& ctx,
                             double duration);
// The keyframes the keyframe-mode filter keeps: the first, then each at least `gap` after the last kept.
std::vector<double> selectSpacedTimes(const std::vector<double>& times, double gap = kRoleFrameStep);

// ffmpeg's arguments after the program name. Full decoding keeps one frame every 3 s (frame N
// stands for 3(N-1) s); keyframe mode decodes keyframes only and keeps each keyframe at least
// 3 s after the last one kept, reporting every kept frame's time on standard error (showinfo).
// Frames are 540 rows high with square pixels (`picture`: the film's; unknown: its own aspect).
std::vector<std::string> roleFrameArgs(const std::string& input, const std::string& outputPattern,
                                       bool keyframesOnly, const PictureShape& picture = {});
// The frame run over `frameDir` under `ctx`, outputs not kept (the caller reads its lines).
ProcessOptions roleFrameProcess(const std::string& input, const std::string& frameDir, bool keyframesOnly,
                                const PictureShape& picture, const ContextPtr& ctx);
// "视频中没有可截取的画面（视频时长 X 秒）": a run that wrote no frame.
std::string noRoleFramesMessage(double duration);
// "创建输出管道失败: " or "启动 FFmpeg 失败: " for a run that could not start.
std::string roleFrameStartError(const ProcessResult& r);
// The pts_time of one showinfo line of standard error.
std::optional<double> showinfoPtsTime(std::string_view line);

// "role-frames-progress" payloads.
json roleFramesProgress(const std::string& code, double seconds, double duration);
json roleFramesDone(const std::string& code, double duration);
json roleFramesCancelled(const std::string& code);

// Renames ffmpeg's "frame_%06d.jpg" names in `frameDir` to time names: frame N stands for
// 3(N-1) s, or with `times` for times[N-1] (a frame without one keeps its name).
// `onRename(oldStem, newStem)` follows each rename. Failures are ignored.
void renameRoleFrames(const std::string& frameDir, long frameCount, const std::optional<std::vector<double>>& times,
                      const std::function<void(const std::string&, const std::string&)>& onRename = {});

// Entries of a folder that are not folders; none when it cannot be listed ("读取帧目录失败: ").
Result<long> countFiles(const std::string& dir);

// The page's "数据预处理" step.
std::string ExtractRoleFrames(App& app, const std::string& filmPath, const std::string& projectDir,
                              const std::string& projectCode);

}  // namespace q
