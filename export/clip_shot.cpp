/*
 * Turns one planned shot into ffmpeg work: the picture is rendered to a file, the sound only
 * described as inputs and a graph fragment for the caller's run. Each half first opens the files
 * it reads and then builds its arguments from those open inputs, so a ShotInputs has to outlive
 * the run that uses it. Both halves are cut by count, p.frames and p.samples, which keeps picture
 * and sound equally long. A film cut may be rendered again from the film's start, a choice
 * buildShotCommand reads from fromStart.
 */
#include "export/clip_shot.h"

#include <unistd.h>

#include "core/numbers.h"
#include "core/process.h"
#include "export/job_common.h"
#include "export/limits.h"
#include "media/ffmpeg_paths.h"
#include "speech/audio_folder.h"

namespace q {

namespace {

// The strict bounds on N leave both parts some length: with length 8 and N 5, the narration takes
// 5 s and the film's passage the last 3 s.
bool passageAfterNarration(const ShotPlan& p) {
  return p.filmAfter && !p.narrationPath.empty() && p.N > 0 && p.N < p.length;
}

// The shot's sound plays its film's (the passage after the narration, or the film's own sound).
bool playsFilmSound(const ShotRender& r) {
  const ShotPlan& p = r.plan;
  // A shot with narration and no passage after it gives false, so the film stays mute under the
  // voice. The second case needs a moving source, since a still has no sound to play.
  return passageAfterNarration(p) || (p.narrationPath.empty() && p.keepFilmSound && !p.image);
}

Result<FfmpegInput> sourceInput(const ShotRender& r) {
  auto in = ffmpegInputPath(r.plan.source);
  if (in) return std::move(*in);
  // Opened once more to learn why: only on the way to an error.
  auto why = toolInput(std::filesystem::path(r.plan.source));
  return Error("读取源文件失败: " + (why.ok() ? "不是普通文件: " + r.plan.source : why.error().message()));
}

}  // namespace

Result<ShotInputs> openShotPicture(const ShotRender& r) {
  ShotInputs in;
  auto source = sourceInput(r);
  if (!source.ok()) return source.error();
  // The argument is copied out before the input is moved into held; after the move it could no
  // longer be relied on.
  in.picture = source->arg;
  in.held.push_back(std::move(*source));
  return in;
}

Result<ShotInputs> openShotSound(const ShotRender& r) {
  ShotInputs in;
  if (playsFilmSound(r) && r.sourceHasAudio) {
    auto source = sourceInput(r);
    if (!source.ok()) return source.error();
    in.filmSound = source->arg;
    in.held.push_back(std::move(*source));
  }
  if (!r.plan.narrationPath.empty()) {
    if (!r.narration) return Error("读取配音文件失败: " + r.plan.narrationPath);
    auto narration = ffmpegInputPath(*r.narration);
    if (!narration.ok()) return Error("读取配音文件失败: " + narration.error().message());
    in.narration = narration->arg;
    in.held.push_back(std::move(*narration));
  }
  return in;
}

ShotCommand buildShotCommand(const ShotRender& r, const ShotInputs& in) {
  const ShotPlan& p = r.plan;
  ShotCommand c;
  auto& a = c.args;
  a = {"-nostdin", "-y"};
  const bool trimmed = !p.image && r.fromStart;
  if (p.image) {
    a.insert(a.end(), {"-loop", "1", "-i", in.picture});
  } else if (trimmed) {
    a.insert(a.end(), {"-i", in.picture});
  } else {
    // Seeking on the input restarts the clock near zero, while both times still count in the film:
    // s 12 and E 15.5 read 3.5 s.
    a.insert(a.end(), {"-ss", f3(p.s), "-to", f3(p.E), "-i", in.picture});
  }
  std::vector<subtitleSegment> cues = r.cues;
  if (passageAfterNarration(p)) {
    auto extra = passageDialogueCues(r.dialogues, p);
    cues.insert(cues.end(), extra.begin(), extra.end());
  }
  std::vector<std::string> v;
  // trim leaves the film's own timestamps on the frames; the setpts after it moves the cut to
  // zero, so the cues meet the same clock as after an input seek.
  if (trimmed) v.push_back("trim=start=" + f3(p.s) + ":end=" + f3(p.E));
  v.push_back("setpts=PTS-STARTPTS");
  const auto own = sourceFrameFilters(r.source);
  v.insert(v.end(), own.begin(), own.end());
  if (r.W >= 1 && r.H >= 1) {
    const std::string w = std::to_string(r.W), h = std::to_string(r.H);
    v.push_back("scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                ":-1:-1:color=black,setsar=1");
  }
  v.push_back(buildSubtitleFilterChain(cues, r.W, r.H, r.subtitle));
  if (r.outH > 0) v.push_back("scale=" + (r.outW > 0 ? std::to_string(r.outW) : std::string("-2")) + ":" +
                              std::to_string(r.outH) + ",setsar=1");
  v.push_back("fps=" + r.rate.text());
  // A cut that ends early (past the film's end) holds its last picture; every piece has exactly
  // its frames, so the timeline and the ducking stay on the frame grid.
  v.push_back("tpad=stop=-1:stop_mode=clone");
  // The padding has no end of its own; this trim stops it. With 75 frames planned and 70 decoded,
  // the last picture is shown five more times.
  v.push_back("trim=end_frame=" + std::to_string(p.frames));
  v.push_back("setpts=PTS-STARTPTS");
  c.graph = "[0:v]" + ffmpegFilterChain(v) + "[vout]";
  a.insert(a.end(), {"-filter_complex_script", "{script}", "-map", "[vout]"});
  a.insert(a.end(), r.videoCodecArgs.begin(), r.videoCodecArgs.end());
  if (r.encoderThreads > 0) a.insert(a.end(), {"-threads", std::to_string(r.encoderThreads)});
  a.insert(a.end(), {"-frames:v", std::to_string(p.frames), "-an", ffmpegFilePath(r.videoOut)});
  return c;
}

ShotSound buildShotSound(const ShotRender& r, const ShotInputs& in, int first, const std::string& label) {
  const ShotPlan& p = r.plan;
  ShotSound c;
  auto& a = c.inputs;
  // Input numbers must follow the order in which the -i arguments are appended: with first 4, film
  // sound is 4, narration 5 and inputCount 2.
  int next = first;
  int narrationIn = -1, filmIn = -1, silenceIn = -1;
  const bool narration = !p.narrationPath.empty();
  const bool pathA = passageAfterNarration(p);
  const bool filmSound = playsFilmSound(r);
  if (filmSound) {
    if (r.sourceHasAudio) {
      a.insert(a.end(), {"-ss", f3(p.s), "-to", f3(p.E), "-vn", "-i", in.filmSound});
    } else {
      // A source without sound: silence where its sound would play.
      a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"});
    }
    filmIn = next++;
  }
  if (narration) {
    a.insert(a.end(), {"-i", in.narration});
    narrationIn = next++;
  }
  if (!narration && !filmSound) {
    a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"});
    silenceIn = next++;
  }
  c.inputCount = next - first;

  // Every shot's sound ends exactly with its picture.
  const std::string fit = std::string(kStereo) + ",apad=whole_len=" + std::to_string(p.samples) +
                          ",atrim=end_sample=" + std::to_string(p.samples) + "[" + label + "]";
  std::vector<std::string> vol;
  if (r.gainDb > 0) vol.push_back("volume=" + formatFixed(r.gainDb, 2) + "dB");
  // Only 1 to 99 scales the sound, 80 giving a factor of 0.8; 0 and 100 alike leave it unchanged.
  // This and the gain act on narration, not on the film's sound.
  const bool scaled = r.audioVolume >= 1 && r.audioVolume <= 99;
  const std::string volText = scaled ? "volume=" + f3(r.audioVolume / 100.0) : "";
  const std::string film = "[" + std::to_string(filmIn) + ":a]";
  if (pathA) {
    std::vector<std::string> n = {"asetpts=PTS-STARTPTS", "atrim=" + f3(p.o) + ":" + f3(p.o + p.N),
                                  "asetpts=PTS-STARTPTS"};
    n.insert(n.end(), vol.begin(), vol.end());
    n.push_back(volText);
    n.push_back(kStereo);
    // With o 2, N 5 and length 8, the narration gives its seconds 2 to 7 and the film its seconds
    // 5 to 8; rest is 3, so the fade-out starts at 2.4.
    const double rest = p.length - p.N;
    c.graph += "[" + std::to_string(narrationIn) + ":a]" + ffmpegFilterChain(n) + "[" + label + "n];";
    c.graph += film + "asetpts=PTS-STARTPTS,atrim=" + f3(p.N) + ":" + f3(p.length) + ",asetpts=PTS-STARTPTS," +
               kStereo + ",afade=t=in:st=0:d=0.600,afade=t=out:st=" + f3(rest - 0.6) +
               ":d=0.600,apad=whole_dur=" + f3(rest) + "[" + label + "f];";
    c.graph += "[" + label + "n][" + label + "f]concat=n=2:v=0:a=1," + fit;
  } else if (narration) {
    std::vector<std::string> n = vol;
    if (p.o > 0) n.push_back("atrim=" + f3(p.o) + ":" + f3(p.o + p.length) + ",asetpts=PTS-STARTPTS");
    n.push_back(volText);
    n.push_back(fit);
    c.graph += "[" + std::to_string(narrationIn) + ":a]" + ffmpegFilterChain(n);
  } else if (filmSound) {
    const double len = p.length;
    // Below 1.2 s the two fades share the shot evenly: a 1 s shot fades in for 0.5 s and out from
    // 0.5 s, without overlap.
    const double f = len > 0 && len < 1.2 ? 0.5 * len : 0.6;
    c.graph += film + "asetpts=PTS-STARTPTS,afade=t=in:st=0:d=" + f3(f) + ",afade=t=out:st=" + f3(len - f) +
               ":d=" + f3(f) + "," + fit;
  } else {
    c.graph += "[" + std::to_string(silenceIn) + ":a]" + fit;
  }
  return c;
}

namespace {

Status renderPiece(const ContextPtr& ctx, const ShotRender& r) {
  // Held until the run has ended, and while its message is written.
  auto in = openShotPicture(r);
  if (!in.ok()) return in.error();
  ShotCommand c = buildShotCommand(r, *in);
  auto script = writeFilterScript(r.workDir, c.graph);
  if (!script.ok()) return Error::wrap("写入滤镜脚本失败: ", script.error());
  ProcessOptions o;
  o.argv = {r.ffmpeg};
  for (auto& x : c.args) o.argv.push_back(x == "{script}" ? script->path() : x);
  o.ctx = ctx;
  o.timeout = exportLimits().pieceLimit;
  o.captureStdout = false;
  auto res = runProcess(o);
  if (res.ok()) return Status::OK();
  // Checked before the failure text is built, so a cancelled run is not reported as an ffmpeg
  // failure; a run that finished anyway still counts as done.
  if (ctx && ctx->done()) return *ctx->err();
  return Error("ffmpeg 失败: " + res.describe() + "\n输入: " + r.plan.source + "\nstderr: " + toolOutputTail(res.err));
}

}  // namespace

Status exportOneShot(const ContextPtr& ctx, const ShotRender& r) {
  // A still has no time range to seek, so it needs no second try from the start.
  if (r.plan.image) return renderPiece(ctx, r);
  return renderCut(
      [&](bool fromStart) {
        ShotRender run = r;
        run.fromStart = fromStart;
        return renderPiece(ctx, run);
      },
      r.videoOut, r.plan.s, r.plan.E, r.plan.source);
}

}  // namespace q
