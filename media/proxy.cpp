#include "media/output_parsers.h"
#include "media/proxy.h"

#include <filesystem>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/process.h"
#include "core/job_slot.h"
#include "media/ffmpeg_paths.h"
#include "media/limits.h"
#include "media/place_output.h"
#include "media/probe.h"
#include "media/run.h"
#include "media/tools.h"
#include "shell/app.h"
#include "shell/projects.h"

namespace q {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool mp4CanCopyAudio(const std::vector<std::string>& codecs) {
  static const std::set<std::string> kCopyable = {"aac", "mp3", "mp2", "ac3", "eac3", "alac", "opus"};
  for (const auto& c : codecs) {
    if (kCopyable.count(c) == 0) return false;
  }
  return true;
}

namespace {

// Where a proxy goes below the output folder the page names.
constexpr const char* kProxyFolder = "proxy";
constexpr const char* kProxyName = "proxy.mp4";

// Deletes the proxy of a cancelled run (`output` as shown) through the project folder's
// descriptors: a "proxy" folder swapped for a link since the start is refused, never followed.
void removeProxyFile(const std::string& output) {
  const fs::path file(output);
  auto place = projectPlace(file.parent_path().parent_path(), fs::path(kProxyFolder) / kProxyName);
  if (!place.ok() || place->shown() != file) return;
  (void)place->remove();
}

// The sound codecs of the source; none known (the probe failed) answers a name no MP4 takes,
// so the sound is encoded rather than risk a failed copy.
std::vector<std::string> audioCodecs(const std::string& input) {
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams", "a",
                    input},
                   60s);
  if (!r.ok()) return {"unknown"};
  auto d = decodeFFProbeOutput(r.out);
  if (!d.ok()) return {"unknown"};
  std::vector<std::string> out;
  for (const auto& s : d->Streams) out.push_back(s.CodecName);
  return out;
}

}  // namespace

std::string GenerateProxyVideo(App& app, const std::string& sourcePath, const std::string& outputDir,
                               const std::string& code) {
  OpResult res(json{{"proxyPath", ""}});
  if (sourcePath.empty()) return res.fail("源视频路径为空");
  const auto input = filmInput(sourcePath, "源视频文件不存在或不是普通文件: " + sourcePath);
  if (!input.ok()) return res.fail(input.error().message());
  if (outputDir.empty()) return res.fail("输出目录为空");

  auto probe = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                        "-select_streams", "v:0", input->arg},
                       60s);
  if (!probe.ok()) return res.fail("获取视频信息失败: " + probe.describe());
  auto info = decodeFFProbeOutput(probe.out);
  if (!info.ok()) return res.fail("解析 ffprobe 输出失败: " + info.error().message());
  if (info->Streams.empty()) return res.fail("未找到视频流");
  const int height = info->Streams.front().Height;
  double duration = parseDouble(info->Format.Duration).value_or(0);
  if (!(duration > 0 && duration < 1e12)) duration = 0;

  if (height <= 720) {
    res.set("skipped", true).set("proxyPath", sourcePath);
    res.set("message", "视频分辨率 " + std::to_string(height) + "p 已为 720P 或更低，无需生成代理");
    return res.succeed();
  }

  // A projects folder not made yet is made with the proxy's folder.
  auto checked = projectPlace(outputDir, kProxyFolder);
  if (!checked.ok() && !checked.error().is(ErrorKind::NotFound))
    return res.fail("输出目录不可用: " + outputDir + ": " + checked.error().message());
  auto folder = projectPlace(outputDir, kProxyFolder, MakeFolders::All);
  if (!folder.ok()) return res.fail("创建proxy目录失败: " + folder.error().message());
  if (!folder->isFolder()) return res.fail("创建proxy目录失败: 不是目录: " + folder->shown().string());
  const std::string output = (folder->shown() / kProxyName).string();
  // Encoded under a name of this run's own and renamed when whole.
  PendingOutput written(*folder, kProxyName);

  auto [ctx, cancel] = withTimeout(app.jobParent(), mediaLimits().proxyJob);
  JobTicket ticket(app.media.proxy, cancel, output);

  const std::string total = formatFixed(duration, 0) + "s";
  // "-2" keeps the width even for any source shape (1920 x 804 scales to an odd width with -1).
  ProcessOptions o;
  o.argv = {findFFmpeg(), "-y", "-i", input->arg, "-vf", "scale=-2:720", "-c:v", "libx264", "-preset", "fast",
            "-b:v", "1M", "-maxrate", "1M", "-bufsize", "2M", "-c:a",
            mp4CanCopyAudio(audioCodecs(input->arg)) ? "copy" : "aac", "-progress", "pipe:1", "-nostats",
            ffmpegFilePath(written.path())};
  o.ctx = ctx;
  o.captureStdout = false;
  o.onStdoutLine = [&](std::string_view line) {
    if (ctx->done()) return;
    auto at = progressOutTimeSeconds(line);
    if (!at) return;
    const double secs = *at;
    const int progress = progressPercent(secs, duration);
    app.emit("proxy-video-progress",
             json{{"code", code}, {"progress", progress}, {"current", formatFixed(secs, 0) + "s"}, {"total", total}});
  };
  ProcessResult r = runProcess(o);

  if (r.end == ProcessEnd::StartFailed) {
    cancel();
    if (r.startError.rfind("pipe:", 0) == 0) return res.fail("创建输出管道失败: " + r.startError);
    return res.fail("启动 FFmpeg 失败: " + r.describe());
  }
  if (ticket.cancelled() || ctx->reason() == Context::Reason::Cancelled) {
    cancel();
    removeProxyFile(output);
    app.emit("proxy-video-progress", json{{"code", code}, {"progress", 0}, {"cancelled", true}});
    res.set("cancelled", true);
    return res.fail("用户取消了任务");
  }
  cancel();
  if (!r.ok()) {
    // The partial encode is dropped (an earlier proxy stays); progress 100 is only ever sent for
    // a finished proxy.
    std::string detail = trimCopy(shownText(r.err));
    if (detail.empty()) detail = r.describe();
    return res.fail("FFmpeg 转码失败: " + r.describe() + "\n详细错误: " + detail);
  }
  if (Status st = written.commit(); !st.ok()) return res.fail("FFmpeg 转码失败: " + st.error().message());
  app.emit("proxy-video-progress", json{{"code", code}, {"progress", 100}, {"current", total}, {"total", total}});
  res.set("proxyPath", output);
  res.set("message", "已从 " + std::to_string(height) + "p 源视频生成 720P 代理文件");
  return res.succeed();
}

std::string CancelProxyVideo(App& app) {
  const auto files = cancelSlot(app.media.proxy);
  std::this_thread::sleep_for(mediaLimits().cancelWait);
  for (const auto& f : files) removeProxyFile(f);
  return R"({"success":true,"message":"已取消代理视频生成"})";
}

}  // namespace q
