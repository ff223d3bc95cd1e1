/*
 * Renders one montage shot into a segment file whose frame and sample counts are fixed beforehand.
 * The plan comes first: the command builder takes the picture's last frame and the sound's exact
 * length from it. The builder returns arguments and a filter graph without running anything; the
 * graph is then written to a script and ffmpeg run on it. A film shot goes through renderCut,
 * which chooses between seeking in the source and trimming from its start, while an image is
 * rendered directly.
 */
#include "export/montage_shot.h"

#include <unistd.h>

#include <cmath>

#include "core/numbers.h"
#include "core/process.h"
#include "export/job_common.h"
#include "export/joining.h"
#include "export/limits.h"
#include "export/mosaic.h"
#include "media/ffmpeg_paths.h"

namespace q {

namespace {


// Every other type, an unknown or empty one included, is handled as a cut from a film.
bool isImage(const montageShot& s) { return s.type == "image"; }

}  // namespace

Result<MontageShotPlan> planMontageShot(const montageShot& shot, const SourceInfo& source, int fps) {
  MontageShotPlan p;
  if (isImage(shot)) {
    p.D = shot.dur > 0 ? shot.dur : 5;
  } else {
    // Equal times are refused, and so is a NaN, which fails the comparison.
    if (!(shot.srcEnd > shot.srcStart)) {
      return Error("视频段落时间无效（start=" + f3(shot.srcStart) + " end=" + f3(shot.srcEnd) + "）");
    }
    p.D = shot.srcEnd - shot.srcStart;
  }
  // The requested rate wins, then a film's own known rate; otherwise the plan keeps its default.
  if (fps > 0) {
    p.rate = Rate{fps, 1};
  } else if (!isImage(shot) && source.rateKnown) {
    p.rate = source.rate;
  }
  // At 30 fps, 1.01 s gives 30.3, so 30 frames and a length of exactly 1 s. The bounds keep at
  // least one frame and a value that fits the cast.
  const double f = std::round(p.D * p.rate.value());
  p.frames = f < 1 ? 1 : (f > 1e9 ? 1000000000L : static_cast<long>(f));
  p.length = static_cast<double>(p.frames) / p.rate.value();
  // Counted from the whole frames, not from D, so sound and picture end together: 75 frames at
  // 30000/1001 give 110360 samples.
  p.samples = std::lround(static_cast<double>(p.frames) * p.rate.den * 44100.0 / static_cast<double>(p.rate.num));
  return p;
}

Result<MontageShotCommand> buildMontageShotCommand(const MontageShotRender& r) {
  const montageShot& s = r.shot;
  const bool image = isImage(s);
  // False only for a "video" shot without a sound file of its own, the one case that can use the
  // film's sound.
  const bool secondInput = s.type != "video" || !s.audioPath.empty();
  MontageShotCommand c;
  auto& a = c.args;
  a = {"-nostdin", "-y"};
  if (image) {
    if (s.imagePath.empty()) return Error("图片段落缺少图片路径");
    auto in = ffmpegInputPath(s.imagePath);
    if (!in) return Error("图片文件不存在: " + s.imagePath);
    // The looped image never ends by itself; the frame trim in the graph stops it.
    a.insert(a.end(), {"-loop", "1", "-i", in->arg});
    c.inputs.push_back(std::move(*in));
  } else {
    if (s.inputPath.empty()) return Error("视频段落缺少源视频路径");
    auto in = ffmpegInputPath(s.inputPath);
    if (!in) return Error("源视频文件不存在: " + s.inputPath);
    // Placed before -i, -ss and -to act on the input itself. From the start, the whole file is
    // opened and the graph does the cutting, for picture and sound alike.
    if (r.fromStart) {
      a.insert(a.end(), {"-i", in->arg});
    } else {
      a.insert(a.end(), {"-ss", f3(s.srcStart), "-to", f3(s.srcEnd), "-i", in->arg});
    }
    c.inputs.push_back(std::move(*in));
  }
  const bool trimmed = !image && r.fromStart;
  std::string soundMap = "0:a:0";
  if (secondInput && !s.audioPath.empty()) {
    auto in = ffmpegInputPath(s.audioPath);
    if (!in) return Error("音频文件不存在: " + s.audioPath);
    a.insert(a.end(), {"-i", in->arg});
    c.inputs.push_back(std::move(*in));
    soundMap = "1:a:0";
  } else if (secondInput || !r.source.hasAudio) {
    // Endless silence: an image, or a video whose source has no sound at all.
    a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"});
    soundMap = "1:a:0";
  }

  // The shot's own boxes lie on its own picture, before it is fitted.
  std::vector<std::string> head;
  if (trimmed) head.push_back("trim=start=" + f3(s.srcStart) + ":end=" + f3(s.srcEnd));
  // Trimming keeps the source's timestamps, so they are reset here; the boxes' and cues' times
  // below count from the shot's start.
  head.push_back("setpts=PTS-STARTPTS");
  const auto frame = sourceFrameFilters(r.source);
  head.insert(head.end(), frame.begin(), frame.end());
  std::string graph = "[0:v]" + ffmpegFilterChain(head) + "[src];";
  std::string fitIn = "[src]";
  const std::string own = buildMosaicFilterChain("[src]", "[mbase]", s.mosaic, r.source.width, r.source.height);
  if (!own.empty()) {
    graph += own + ";";
    fitIn = "[mbase]";
  }
  std::vector<std::string> fit;
  if (r.fps > 0) fit.push_back("fps=" + std::to_string(r.fps));
  if (r.W >= 1 && r.H >= 1) {
    const std::string w = std::to_string(r.W), h = std::to_string(r.H);
    // The picture is shrunk or enlarged to fit inside the frame and centred on black: 1440x1080 in
    // 1920x1080 gets 240 pixels on each side.
    fit.push_back("scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                  ":-1:-1:color=black,setsar=1");
  }
  const std::string text = trimCopy(s.text);
  if (!text.empty()) {
    subtitleSegment cue;
    cue.Text = text;
    cue.StartSec = 0;
    cue.EndSec = r.plan.D;
    fit.push_back(buildSubtitleFilterChain({cue}, r.W, r.H, r.subtitle));
  }
  // Every segment has exactly its frames, so the tracks over later shots stay on time.
  fit.push_back("tpad=stop=-1:stop_mode=clone");
  // Must follow the endless tpad, which would otherwise never finish. A source two frames short
  // shows its last frame twice more.
  fit.push_back("trim=end_frame=" + std::to_string(r.plan.frames));
  fit.push_back("setpts=PTS-STARTPTS");
  const ShotOverlays& ov = r.overlays;
  const std::string boxes = buildMosaicFilterChain("[fit]", "[tbase]", ov.boxes, r.W, r.H);
  std::string after = ov.subtitles ? buildSubtitleFilterChain(ov.cues, r.W, r.H, r.subtitle) : "";
  if (boxes.empty()) {
    graph += fitIn + ffmpegFilterChain({ffmpegFilterChain(fit), after}) + "[vout]";
  } else {
    // "null" passes the picture through unchanged, since a filter has to stand between the two
    // labels.
    graph += fitIn + ffmpegFilterChain(fit) + "[fit];" + boxes + ";[tbase]" + (after.empty() ? "null" : after) + "[vout]";
  }
  c.graph = graph;

  std::vector<std::string> af;
  // The film's own sound is cut like its picture.
  if (trimmed && soundMap == "0:a:0") {
    af.push_back("atrim=start=" + f3(s.srcStart) + ":end=" + f3(s.srcEnd) + ",asetpts=PTS-STARTPTS");
  }
  // 0 does not mute: outside 1 to 99 the sound keeps its level. 50 gives a factor of 0.5, for a
  // separate sound file too.
  if (r.audioVolume >= 1 && r.audioVolume <= 99) af.push_back("volume=" + f3(r.audioVolume / 100.0));
  // Resampling comes first because the count is in samples at 44100 Hz; short sound is then padded
  // with silence and long sound cut.
  const std::string n = std::to_string(r.plan.samples);
  af.push_back("aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,apad=whole_len=" + n +
               ",atrim=end_sample=" + n + ",asetpts=PTS-STARTPTS");
  a.insert(a.end(), {"-filter_complex_script", "{script}", "-map", "[vout]", "-map", soundMap, "-c:v", "libx264",
                     "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-af", ffmpegFilterChain(af)});
  if (r.encoderThreads > 0) a.insert(a.end(), {"-threads", std::to_string(r.encoderThreads)});
  if (r.pcmSound) {
    // No encoder delay: joined, the segments keep their sound and picture together.
    a.insert(a.end(), {"-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2", "-f", "mov"});
  } else {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-ac", "2"});
  }
  a.insert(a.end(), {"-video_track_timescale", "90000", "-movflags", "+faststart", ffmpegFilePath(r.segmentPath)});
  return c;
}

namespace {

Status renderSegment(const ContextPtr& ctx, const MontageShotRender& r) {
  auto c = buildMontageShotCommand(r);
  if (!c.ok()) return c.error();
  auto script = writeFilterScript(r.workDir, c->graph);
  if (!script.ok()) return Error::wrap("写入滤镜脚本失败: ", script.error());
  ProcessOptions o;
  o.argv = {r.ffmpeg};
  // The builder leaves "{script}" in the arguments because the script's path is known only here.
  for (auto& x : c->args) o.argv.push_back(x == "{script}" ? script->path() : x);
  o.ctx = ctx;
  o.timeout = exportLimits().pieceLimit;
  o.captureStdout = false;
  auto res = runProcess(o);
  if (res.ok()) return Status::OK();
  // A cancelled run answers the context's own error, so it is not reported as an ffmpeg failure.
  if (ctx && ctx->done()) return *ctx->err();
  return Error("ffmpeg 失败: " + res.describe() + "\nstderr: " + toolOutputTail(res.err));
}

}  // namespace

Status exportMontageShot(const ContextPtr& ctx, const MontageShotRender& r) {
  if (isImage(r.shot)) return renderSegment(ctx, r);
  return renderCut(
      [&](bool fromStart) {
        // `r` is const, so each attempt sets its way of cutting on a copy; all write the same
        // segmentPath.
        MontageShotRender run = r;
        run.fromStart = fromStart;
        return renderSegment(ctx, run);
      },
      r.segmentPath, r.shot.srcStart, r.shot.srcEnd, r.shot.inputPath);
}

}  // namespace q
