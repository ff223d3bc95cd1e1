#include "export/crop.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/time_text.h"
#include "export/clip_export.h"
#include "export/work_shapes.h"
#include "export/job_common.h"
#include "export/limits.h"
#include "export/mosaic.h"
#include "media/probe.h"
#include "media/ffmpeg_paths.h"
#include "media/tools.h"
#include "shell/app.h"
#include "shell/paths.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCropEvent = "crop-video-progress";
bool isBlankText(const std::string& s) { return trimAscii(s).empty(); }

bool needsFps(const videoCropParams& p) { return p.fps >= 1 && p.rawFps >= 1 && p.fps != p.rawFps; }

bool needsScale(const videoCropParams& p) {
  return (p.width >= 1 && p.rawWidth >= 1 && p.width != p.rawWidth) ||
         (p.height >= 1 && p.rawHeight >= 1 && p.height != p.rawHeight);
}

bool copyAsked(const videoCropParams& p) { return trimCopy(p.videoCodec) == "copy"; }

// "copy" when the picture is copied as it is. An interlaced source is encoded (its output is
// progressive), and so is a cut decoded from the film's start: copied packets would start
// without a key frame.
std::string videoEncoderOf(const videoCropParams& p, const SourceInfo& source, bool fromStart) {
  if (!p.mosaicRegions.empty()) return "libx264";
  const std::string named = trimCopy(p.videoCodec);
  if (named == "copy") return "copy";
  if (!needsFps(p) && !needsScale(p) && !source.picture.interlaced() && !fromStart) return "copy";
  return named.empty() ? "libx264" : named;
}

// The asked size as a frame of the source: sizes asked across the source's shape (read off the
// stored size of a turned film) turn with it, and the picture keeps its aspect inside them.
// Without a known source, the asked sizes as they are (even).
std::string cropScale(const videoCropParams& p, const SourceInfo& source) {
  const FrameSize src = source.frame();
  int w = p.width, h = p.height;
  if (src.known() && w >= 1 && h >= 1 && w != h && src.width != src.height && (w > h) != (src.width > src.height)) {
    std::swap(w, h);
  }
  const FrameSize f = frameAt(src, w, h);
  if (src.known()) return "scale=" + std::to_string(f.width) + ":" + std::to_string(f.height) + ",setsar=1";
  return "scale=" + (f.width >= 1 ? std::to_string(f.width) : "-2") + ":" +
         (f.height >= 1 ? std::to_string(f.height) : "-2");
}

// The encoded picture's steps after the source's own frame: the rate and the asked size.
std::vector<std::string> rateAndSize(const videoCropParams& p, const SourceInfo& source) {
  std::vector<std::string> v;
  if (needsFps(p)) v.push_back("fps=" + std::to_string(p.fps));
  if (needsScale(p)) v.push_back(cropScale(p, source));
  return v;
}

bool dropsSound(const videoCropParams& p) {
  const std::string ac = trimCopy(p.audioCodec);
  return ac == "no" || ac == "off" || ac == "none";
}

}  // namespace

std::optional<std::string> cropBoundsError(const videoCropParams& p) {
  if (auto e = mediaTimeError("", "startSec", p.startSec)) return e;
  if (auto e = mediaTimeError("", "endSec", p.endSec)) return e;
  if (auto e = frameRateError("fps", p.fps)) return e;
  const std::vector<MosaicRegion> boxes = mosaicRegionsFromJson(p.mosaicRegions);
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    const std::string what = "第" + std::to_string(j + 1) + "个打码区域";
    if (auto e = mediaTimeError(what, "start_sec", boxes[j].startSec)) return e;
    if (auto e = mediaTimeError(what, "end_sec", boxes[j].endSec)) return e;
  }
  return std::nullopt;
}

Result<videoCropParams> parseCropParams(const std::string& text) {
  auto obj = parseRequestObject(text);
  if (!obj.ok()) return obj.error();
  RequestReader r(*obj);
  videoCropParams p;
  p.inputPath = r.text("inputPath");
  p.outputPath = r.text("outputPath");
  p.startSec = r.number("startSec");
  p.endSec = r.number("endSec");
  p.fps = r.integer("fps");
  p.width = r.integer("width");
  p.height = r.integer("height");
  p.videoCodec = r.text("videoCodec");
  p.crf = r.integer("crf");
  p.preset = r.text("preset");
  p.videoBitrate = r.text("videoBitrate");
  p.audioCodec = r.text("audioCodec");
  p.format = r.text("format");
  p.rawFps = r.integer("rawFps");
  p.rawWidth = r.integer("rawWidth");
  p.rawHeight = r.integer("rawHeight");
  p.mosaicRegions = r.list("mosaicRegions");
  if (!r.ok()) return Error(r.error());
  return p;
}

std::vector<std::string> buildCropFFmpegArgs(const std::string& ffmpeg, bool withProgress, const videoCropParams& p) {
  return buildCropFFmpegArgs(ffmpeg, withProgress, p, probeSource(p.inputPath), false);
}

std::vector<std::string> buildCropFFmpegArgs(const std::string& ffmpeg, bool withProgress, const videoCropParams& p,
                                             const SourceInfo& source, bool fromStart) {
  const std::vector<std::string> cut = {"-ss", formatFixed(p.startSec, 3), "-to", formatFixed(p.endSec, 3)};
  std::vector<std::string> a = {ffmpeg, "-nostdin", "-y"};
  if (!fromStart) a.insert(a.end(), cut.begin(), cut.end());
  a.insert(a.end(), {"-i", ffmpegFilePath(p.inputPath)});
  // Decoded from the start, the cut is taken from the output: every frame before it is read.
  if (fromStart) a.insert(a.end(), cut.begin(), cut.end());
  const std::string encoder = videoEncoderOf(p, source, fromStart);
  std::string graph;
  if (!p.mosaicRegions.empty()) {
    // The boxes are fractions of the source's frame as it is shown.
    const bool known = source.frame().known();
    const int w = known ? source.width : p.rawWidth, h = known ? source.height : p.rawHeight;
    // The boxes count in source seconds, the filter's clock from the cut's start ("-ss" on the
    // input); decoded from the start, the filter's clock is the source's own.
    std::vector<MosaicRegion> boxes = mosaicRegionsFromJson(p.mosaicRegions);
    if (!fromStart) {
      for (auto& b : boxes) {
        b.startSec -= p.startSec;
        b.endSec -= p.startSec;
      }
    }
    graph = buildMosaicComplex(boxes, w, h, sourceFrameFilters(source), rateAndSize(p, source));
  }
  if (!graph.empty()) {
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "0:a?"});
  } else if (encoder != "copy") {
    // The source's own frame first (progressive, square pixels, even), then the rate and size;
    // boxes that all fell outside the frame change nothing of that.
    std::vector<std::string> steps = sourceFrameFilters(source);
    for (auto& x : rateAndSize(p, source)) steps.push_back(std::move(x));
    const std::string vf = ffmpegFilterChain(steps);
    if (!vf.empty()) a.insert(a.end(), {"-vf", vf});
  }
  if (encoder == "copy") {
    a.insert(a.end(), {"-c:v", "copy"});
  } else {
    const std::string preset = isBlankText(p.preset) ? "medium" : trimCopy(p.preset);
    a.insert(a.end(), {"-c:v", encoder, "-preset", preset, "-crf", std::to_string(p.crf < 1 ? 18 : p.crf)});
    if (!isBlankText(p.videoBitrate)) a.insert(a.end(), {"-b:v", p.videoBitrate});
  }
  const std::string ac = trimCopy(p.audioCodec);
  if (dropsSound(p)) {
    a.push_back("-an");
  } else {
    a.insert(a.end(), {"-c:a", ac.empty() ? "aac" : ac});
  }
  if (!p.format.empty()) a.insert(a.end(), {"-f", p.format});
  if (encoder != "copy") a.insert(a.end(), {"-movflags", "+faststart"});
  if (withProgress) a.insert(a.end(), {"-progress", "pipe:1", "-nostats"});
  a.push_back(ffmpegFilePath(p.outputPath));
  return a;
}

std::optional<json> cropProgressEvent(const std::string& jobId, std::string_view line, double duration) {
  constexpr std::string_view kTime = "out_time_us=", kProgress = "progress=";
  if (line.substr(0, kTime.size()) == kTime) {
    auto us = parseInt64(line.substr(kTime.size()));
    if (!us) return std::nullopt;
    const double seconds = static_cast<double>(*us) / 1e6;
    int pct = 0;
    if (duration > 0) {
      const double v = seconds / duration * 100;
      pct = v < 0 ? 0 : (v > 99 ? 99 : static_cast<int>(v));
    }
    return json{{"jobId", jobId}, {"progress", pct}, {"stage", "encoding"}, {"current", seconds}};
  }
  if (line.substr(0, kProgress.size()) == kProgress && line.find("end") != std::string_view::npos) {
    return json{{"jobId", jobId}, {"progress", 100}, {"stage", "finalize"}};
  }
  return std::nullopt;
}

std::string StartCropVideo(App& app, const std::string& request) {
  auto parsed = parseCropParams(request);
  if (!parsed.ok()) {
    const std::string id = newCropJobId();
    app.emit(kCropEvent, failedEvent(id, "参数解析失败: " + parsed.error().message()));
    return id;
  }
  videoCropParams p = std::move(*parsed);
  if (p.inputPath.empty() || p.outputPath.empty()) {
    const std::string id = newCropJobId();
    app.emit(kCropEvent, failedEvent(id, "请先选择视频文件并指定输出路径"));
    return id;
  }
  if (auto e = cropBoundsError(p)) {
    const std::string id = newCropJobId();
    app.emit(kCropEvent, failedEvent(id, *e));
    return id;
  }
  if (!(p.endSec > p.startSec)) {
    const std::string id = newCropJobId();
    app.emit(kCropEvent, failedEvent(id, "结束时间必须大于开始时间"));
    return id;
  }
  if (sameFile(p.inputPath, p.outputPath)) {
    const std::string id = newCropJobId();
    app.emit(kCropEvent, failedEvent(id, "输出文件不能与源文件相同"));
    return id;
  }
  if (auto e = noPictureError(p.inputPath)) return refuseExportJob(app, kCropEvent, *e);
  const std::string id = newCropJobId();
  if (!claimExportOutput(app, p.outputPath, id)) return refuseExportJob(app, kCropEvent, kOutputBusy);
  (void)makeDirs(fs::path(p.outputPath).parent_path(), 0755);
  const double duration = p.endSec - p.startSec;
  app.emit(kCropEvent, {{"jobId", id},
                    {"progress", 0},
                    {"stage", "start"},
                    {"output", p.outputPath},
                    {"duration", duration},
                    {"startedAt", localTimeText()}});
  auto [ctx, cancel] = withCancel(background());
  registerExportJob(app, id, cancel);
  try {
    std::thread([&app, ctx = ctx, id, duration, p = std::move(p)]() mutable {
      runCropVideo(app, ctx, id, duration, std::move(p));
    }).detach();
  } catch (const std::system_error& e) {
    unregisterExportJob(app, id);
    app.emit(kCropEvent, failedEvent(id, std::string("启动导出任务失败: ") + e.what()));
  }
  return id;
}

std::string CancelCropVideo(App& app, const std::string& jobId) {
  return cancelExportJob(app, jobId, R"({"success":false,"message":"未找到对应的裁剪任务"})",
                         R"({"success":true,"message":"已请求取消裁剪任务"})");
}

std::string CancelMontageVideo(App& app, const std::string& jobId) {
  return cancelExportJob(app, jobId, R"({"success":false,"message":"未找到对应的导出任务"})",
                         R"({"success":true,"message":"已请求取消导出任务"})");
}

void runCropVideo(App& app, const ContextPtr& ctx, const std::string& jobId, double duration, videoCropParams p) {
  const std::string output = p.outputPath;
  // The work file lies beside the user's output, where no start-up sweep looks: it is made and
  // recorded before ffmpeg writes it, and it and its record go before the job's last event.
  std::optional<WorkRecord> record;
  auto finish = [&](const json& ev) {
    if (record) record->end();
    unregisterExportJob(app, jobId);
    app.emit(kCropEvent, ev);
  };
  if (!isRegularFile(p.inputPath)) return finish(failedEvent(jobId, "源视频文件不存在: " + p.inputPath));
  auto work = makeRecordedWork(kCropWork, output, sanitizeFilename(jobId));
  if (!work.ok()) return finish(failedEvent(jobId, "创建临时文件失败: " + work.error().message()));
  record.emplace(std::move(*work));
  const std::string tmp = record->path().string();
  p.outputPath = tmp;
  const SourceInfo source = probeSource(p.inputPath);
  bool fromStart = false;
  auto runCrop = [&] {
    ProcessOptions o;
    o.argv = buildCropFFmpegArgs(findFFmpeg(), true, p, source, fromStart);
    o.ctx = ctx;
    o.timeout = exportLimits().cropLimit;
    o.onStdoutLine = [&](std::string_view line) {
      if (auto ev = cropProgressEvent(jobId, line, duration)) app.emit(kCropEvent, *ev);
    };
    return runProcess(o);
  };
  auto r = runCrop();
  // The input seek found no picture (the film's only key frame lies before the cut): decoded
  // from the start once more, unless the picture must be copied.
  if (r.ok() && !ctx->done() && lacksPicture(tmp) && !copyAsked(p)) {
    fromStart = true;
    r = runCrop();
  }
  std::error_code ec;
  if (ctx->done()) {
    fs::remove(tmp, ec);
    return finish(cancelledEvent(jobId));
  }
  if (r.end == ProcessEnd::StartFailed) return finish(failedEvent(jobId, "启动 ffmpeg 失败: " + r.startError));
  if (!r.ok()) {
    fs::remove(tmp, ec);
    return finish(failedEvent(jobId, "ffmpeg 裁剪失败: " + r.describe() + "\n" + toolOutputTail(r.err, 2000)));
  }
  if (lacksPicture(tmp)) {
    fs::remove(tmp, ec);
    const std::string why = copyAsked(p) ? "（直接复制画面需要这段里有关键帧，请改为重新编码）" : "";
    return finish(failedEvent(jobId, "裁剪失败: " + noPictureInCut(p.startSec, p.endSec) + why));
  }
  struct stat st {};
  if (::stat(tmp.c_str(), &st) != 0 || st.st_size == 0) {
    fs::remove(tmp, ec);
    return finish(failedEvent(jobId, "ffmpeg 执行完成但未生成有效输出文件"));
  }
  // The cut cannot outlast its source; sound is due when the source has some and it is kept. A
  // copied picture starts at the key frame before startSec, which a container without edit
  // lists (mkv, ts) keeps: such a cut may run longer.
  const double planned = source.duration > 0 ? std::min(p.endSec, source.duration) - p.startSec : duration;
  const bool copied = videoEncoderOf(p, source, fromStart) == "copy";
  if (auto e = finishedOutputError(tmp, planned, source.hasAudio && !dropsSound(p), copied)) {
    fs::remove(tmp, ec);
    return finish(failedEvent(jobId, *e));
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return finish(failedEvent(jobId, "ffmpeg 执行完成但未生成有效输出文件"));
  }
  finish({{"jobId", jobId}, {"success", true}, {"progress", 100}, {"output", output}, {"done", true}});
}

}  // namespace q
