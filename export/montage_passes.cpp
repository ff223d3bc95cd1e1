/*
 * Builds the ffmpeg filter graphs for a finished montage's mosaic boxes, subtitles, dubbing and
 * music, and runs them by one of two routes. applyMontageOverlays and mixMontageBgmTracks work in
 * passes: each reads the joined file, writes a temporary one beside it and renames that over the
 * joined file, so the next pass starts from the last result. joinMontageWithSound instead joins
 * the segments and mixes all sound in one run, copying the picture. Both routes share the chain
 * builders, which rely on a numbering rule: ffmpeg input 0 is the film, and sound files follow in
 * the order of the kept lists.
 */
#include "export/montage_passes.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/numbers.h"
#include "core/process.h"
#include "export/job_common.h"
#include "export/joining.h"
#include "export/limits.h"
#include "export/mosaic.h"
#include "export/source_frame.h"
#include "media/ffmpeg_paths.h"
#include "media/probe.h"
#include "media/tools.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// Writes the delay once for each of two channels, in whole milliseconds: 1.5 s gives "1500|1500".
// A negative or NaN start fails the `ms > 0` test and becomes 0, and the cap keeps the cast to
// long long within range.
std::string delayMs(double start) {
  const double ms = start * 1000;
  const long long d = ms > 0 ? static_cast<long long>(std::min(ms, 9.0e15)) : 0;
  return std::to_string(d) + "|" + std::to_string(d);
}

// Runs one pass: ffmpeg with `args` writing `tmp`, then `tmp` renamed over `output`.
// `runError` formats a failed run, `renameError` prefixes a failed rename.
Status runPass(const ContextPtr& ctx, std::vector<std::string> argv, const std::string& tmp, const std::string& output,
               const std::string& runPrefix, const std::string& renamePrefix) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.ctx = ctx;
  o.timeout = exportLimits().joinLimit;
  o.captureStdout = false;
  auto r = runProcess(o);
  std::error_code ec;
  // The half-written file goes first, whatever the cause. A cancelled run also ends as a failed
  // one, so the context is asked before ffmpeg's own message is used.
  if (!r.ok()) {
    fs::remove(tmp, ec);
    if (ctx && ctx->done()) return *ctx->err();
    return Error(runPrefix + r.describe() + ": " + toolOutputTail(r.err));
  }
  // ffmpeg cannot write the file it is reading, hence the separate `tmp`. `output` is replaced
  // only after a successful run, so a failed pass leaves the previous result in place.
  fs::rename(tmp, output, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error(renamePrefix + ec.message());
  }
  return Status::OK();
}

// The sound files `tracks` name, opened and checked, as the run's inputs (after `before`, e.g.
// "-stream_loop -1"): `held` keeps them open until the run has ended. An error names the file.
template <class Track>
Status addSoundInputs(std::vector<std::string>& argv, const std::vector<Track>& tracks,
                      const std::vector<std::string>& before, std::vector<FfmpegInput>& held) {
  for (const auto& t : tracks) {
    auto in = ffmpegInputPath(t.path);
    if (!in) return Error("音频文件不存在或不是普通文件: " + t.path);
    // ffmpeg applies input options to the next -i only, so `before` has to be repeated ahead of
    // each file.
    argv.insert(argv.end(), before.begin(), before.end());
    argv.insert(argv.end(), {"-i", in->arg});
    held.push_back(std::move(*in));
  }
  return Status::OK();
}

// The film becomes input 0, so sound files appended afterwards count from 1, as the chain builders
// expect.
std::vector<std::string> head(const std::string& ffmpeg, const std::string& outputPath) {
  return {ffmpeg, "-nostdin", "-y", "-i", ffmpegFilePath(outputPath)};
}

// Maps the film's picture untouched and takes the sound from [aout]; every graph used with this
// tail must end in that label.
const std::vector<std::string>& soundTail() {
  static const std::vector<std::string> t = {"-map", "0:v:0", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac",
                                             "-b:a", "128k", "-ar", "44100", "-ac", "2", "-movflags", "+faststart"};
  return t;
}

// The muting chain of the kept dubbing tracks ("" when none mutes) and the own-sound pad.
std::string mutingChain(const std::vector<montageAudioTrack>& kept, std::string& ownPad) {
  std::string windows;
  for (const auto& t : kept) {
    if (!t.muteOriginal) continue;
    // Each window is 1 inside its span and 0 outside, so the sum works as an "or". Where two
    // muting tracks overlap it is 2, which still enables volume=0.
    windows += (windows.empty() ? "" : "+") + std::string("between(t,") + f3(t.start) + "," +
               f3(t.start + trackLength(t.dur)) + ")";
  }
  // Without muting the mix reads the film's sound directly. With it the mix must read [orig], or
  // the muted chain would be left unconnected and the film heard at full level.
  ownPad = windows.empty() ? "[0:a]" : "[orig]";
  return windows.empty() ? "" : "[0:a]volume=0:enable='" + windows + "'[orig]";
}

// The clip is cut and its clock reset before the delay moves it to its place in the film. kStereo
// comes ahead of adelay, which receives one value per channel.
std::string dubChain(int input, const montageAudioTrack& t, const std::string& pad) {
  return "[" + std::to_string(input) + ":a]atrim=0:" + f3(trackLength(t.dur)) + ",asetpts=PTS-STARTPTS," + kStereo +
         ",adelay=" + delayMs(t.start) + "[" + pad + "]";
}

// amix sums its inputs as they are: the film's sound keeps its level under dubbing and music.
std::string mix(const std::string& pads, std::size_t n) {
  // duration=first ends the mix with its first pad, so callers put the film's own sound first;
  // dubbing or music running past the end cannot lengthen the film. `n` must equal the number of
  // pads.
  return pads + "amix=inputs=" + std::to_string(n) + ":duration=first:dropout_transition=0:normalize=0[aout]";
}

}  // namespace

// Tracks whose file is missing are dropped silently. Input numbers come from positions in the
// returned list, so the same list must feed both the inputs and the graph.
std::vector<montageAudioTrack> keptDubbing(const std::vector<montageAudioTrack>& tracks) {
  std::vector<montageAudioTrack> kept;
  for (const auto& t : tracks)
    if (!t.path.empty() && isRegularFile(t.path)) kept.push_back(t);
  return kept;
}

std::vector<montageBgmTrack> keptMusic(const std::vector<montageBgmTrack>& tracks) {
  std::vector<montageBgmTrack> kept;
  for (const auto& t : tracks)
    if (!t.path.empty() && isRegularFile(t.path)) kept.push_back(t);
  return kept;
}

// With two tracks the clips are inputs 1 and 2, their pads [dub0] and [dub1], and amix gets three
// inputs counting the film's sound. An empty list gives an empty graph.
std::string buildDubbingGraph(const std::vector<montageAudioTrack>& kept) {
  if (kept.empty()) return "";
  std::vector<std::string> parts;
  std::string pads;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string pad = "dub" + std::to_string(k);
    parts.push_back(dubChain(static_cast<int>(k) + 1, kept[k], pad));
    pads += "[" + pad + "]";
  }
  std::string own;
  const std::string mute = mutingChain(kept, own);
  if (!mute.empty()) parts.push_back(mute);
  parts.push_back(mix(own + pads, kept.size() + 1));
  std::string g;
  for (const auto& p : parts) g += (g.empty() ? "" : ";") + p;
  return g;
}

std::vector<std::string> buildBgmChains(const std::vector<montageBgmTrack>& kept, double length,
                                        std::vector<std::string>& pads) {
  std::vector<std::string> chains;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto& t = kept[k];
    // A track without a duration plays to the film's end: in a 60 s film, one starting at 10 s
    // gets 50 s. If it starts at or past the end nothing is left and it is skipped; the negated
    // test also catches NaN.
    const double len = t.dur > 0 ? t.dur : length - t.start;
    if (!(len > 0)) continue;
    // Volume is a percentage limited to 0 to 100: 35 gives 0.35, while 250 gives 1.
    const double level = std::clamp(t.volume / 100.0, 0.0, 1.0);
    const std::string pad = "bgm" + std::to_string(k);
    // The input number counts skipped tracks too. If the second of three is skipped, the chains
    // read inputs 1 and 3, so callers must still add every kept file as an input.
    chains.push_back("[" + std::to_string(k + 1) + ":a]atrim=0:" + f3(len) + ",asetpts=PTS-STARTPTS," + kStereo +
                     ",adelay=" + delayMs(t.start) + ",volume=" + f3(level) + "[" + pad + "]");
    pads.push_back("[" + pad + "]");
  }
  return chains;
}

Status applyMontageMosaicTracks(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath,
                                const std::vector<montageMosaicTrack>& tracks, int width, int height) {
  if (width <= 0 || height <= 0) return Status::OK();
  const std::vector<MosaicRegion> boxes = flattenMosaicTracks(tracks);
  if (boxes.empty()) return Status::OK();
  const std::string graph = buildMosaicFilterChain("[0:v]", "[mosout]", boxes, width, height);
  if (graph.empty()) return Status::OK();
  auto script = writeFilterScript("", graph);
  if (!script.ok()) return Error::wrap("写入打码滤镜脚本失败: ", script.error());
  const std::string tmp = outputPath + ".mosaic_tmp.mp4";
  auto argv = head(ffmpeg, outputPath);
  // The picture is filtered and so must be encoded again, while the sound is copied; the "?" lets
  // a file without sound through.
  argv.insert(argv.end(), {"-filter_complex_script", script->path(), "-map", "[mosout]", "-map", "0:a?", "-c:v", "libx264",
                           "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags",
                           "+faststart", ffmpegFilePath(tmp)});
  Status s = runPass(ctx, argv, tmp, outputPath, "打码叠加失败: ", "替换打码输出失败: ");
  return s;
}

Status mixMontageAudioTracks(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath,
                             const std::vector<montageAudioTrack>& tracks) {
  const auto kept = keptDubbing(tracks);
  if (kept.empty()) return Status::OK();
  auto argv = head(ffmpeg, outputPath);
  std::vector<FfmpegInput> held;
  if (Status s = addSoundInputs(argv, kept, {}, held); !s.ok()) return s;
  argv.insert(argv.end(), {"-filter_complex", buildDubbingGraph(kept)});
  argv.insert(argv.end(), soundTail().begin(), soundTail().end());
  const std::string tmp = outputPath + ".dub_tmp.mp4";
  argv.push_back(ffmpegFilePath(tmp));
  return runPass(ctx, argv, tmp, outputPath, "", "替换配音输出失败: ");
}

Status mixMontageBgmTracks(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath,
                           const std::vector<montageBgmTrack>& tracks, int, int) {
  auto probed = probeVideoDuration(outputPath);
  // If the length cannot be read it counts as 0: tracks with their own duration are still mixed,
  // but those meant to run to the end drop out.
  const double length = probed.ok() && *probed > 0 ? *probed : 0;
  const auto kept = keptMusic(tracks);
  if (kept.empty()) return Status::OK();
  std::vector<std::string> pads;
  const auto chains = buildBgmChains(kept, length, pads);
  if (chains.empty()) return Status::OK();
  auto argv = head(ffmpeg, outputPath);
  std::vector<FfmpegInput> held;
  // Music repeats endlessly at the input; the atrim in each chain sets where it stops.
  if (Status s = addSoundInputs(argv, kept, {"-stream_loop", "-1"}, held); !s.ok()) return s;
  std::string graph, all = "[0:a]";
  for (const auto& c : chains) graph += c + ";";
  for (const auto& p : pads) all += p;
  graph += mix(all, pads.size() + 1);
  argv.insert(argv.end(), {"-filter_complex", graph});
  argv.insert(argv.end(), soundTail().begin(), soundTail().end());
  const std::string tmp = outputPath + ".bgm_tmp.mp4";
  argv.push_back(ffmpegFilePath(tmp));
  return runPass(ctx, argv, tmp, outputPath, "", "替换 BGM 输出失败: ");
}

Status applyMontageOverlays(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath, int width,
                            int height, const montageExportParams& p) {
  const auto boxes = flattenMosaicTracks(p.mosaics);
  bool anyMosaic = false;
  for (const auto& t : p.mosaics) anyMosaic = anyMosaic || !t.regions.empty();
  const auto cues = montageSubtitleCues(p.subtitles);
  bool anyDub = false;
  for (const auto& a : p.audios) anyDub = anyDub || !a.path.empty();
  if (!anyMosaic && cues.empty() && !anyDub) return Status::OK();
  // The filters need the frame size in pixels, so an unknown one is read from the joined file. If
  // that fails too, the mosaic pass does nothing.
  if (width < 1 || height < 1) {
    const SourceInfo joined = probeSource(outputPath);
    if (joined.frame().known()) {
      width = joined.width;
      height = joined.height;
    }
  }
  // Boxes go on before the subtitles, so a box cannot cover the text. Each of these two passes
  // encodes the picture again; dubbing comes last and copies it.
  if (anyMosaic) {
    if (Status s = applyMontageMosaicTracks(ctx, ffmpeg, outputPath, p.mosaics, width, height); !s.ok()) return s;
  }
  if (!cues.empty()) {
    const std::string chain = buildSubtitleFilterChain(cues, width, height, p.subtitle);
    if (!chain.empty()) {
      auto script = writeFilterScript("", chain);
      if (!script.ok()) return Error::wrap("写入字幕滤镜脚本失败: ", script.error());
      const std::string tmp = outputPath + ".sub_tmp.mp4";
      auto argv = head(ffmpeg, outputPath);
      argv.insert(argv.end(), {"-filter_script:v", script->path(), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                               "-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags", "+faststart", ffmpegFilePath(tmp)});
      Status s = runPass(ctx, argv, tmp, outputPath, "字幕烧录失败: ", "替换字幕输出失败: ");
      if (!s.ok()) return s;
    }
  }
  if (anyDub) return mixMontageAudioTracks(ctx, ffmpeg, outputPath, p.audios);
  return Status::OK();
}

Status joinMontageWithSound(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& concatList,
                            const std::string& output, double length, const std::vector<montageAudioTrack>& audios,
                            const std::vector<montageBgmTrack>& music, bool& dubbing, bool& mixedMusic) {
  const auto dubs = keptDubbing(audios);
  const auto bgms = keptMusic(music);
  std::vector<std::string> pads, chains;
  if (!bgms.empty()) chains = buildBgmChains(bgms, length, pads);
  // Both flags are set before the first step that can fail, because the caller picks its error
  // prefix from them. Music counts only if at least one chain was built.
  dubbing = !dubs.empty();
  mixedMusic = !chains.empty();
  std::vector<std::string> argv = {ffmpeg, "-nostdin", "-y", "-f", "concat", "-i", ffmpegFilePath(concatList)};
  // Held until the run has ended, and while its message is written.
  std::vector<FfmpegInput> held;
  // Dubbing files must be added before music: the numbering in the graph below depends on this
  // order.
  if (Status s = addSoundInputs(argv, dubs, {}, held); !s.ok()) return s;
  if (Status s = addSoundInputs(argv, bgms, {"-stream_loop", "-1"}, held); !s.ok()) return s;
  std::string graph;
  if (dubbing || mixedMusic) {
    std::vector<std::string> parts;
    std::string all;
    for (std::size_t k = 0; k < dubs.size(); ++k) {
      const std::string pad = "dub" + std::to_string(k);
      parts.push_back(dubChain(static_cast<int>(k) + 1, dubs[k], pad));
      all += "[" + pad + "]";
    }
    // The music's inputs follow the dubbing clips'.
    const int shift = static_cast<int>(dubs.size());
    // buildBgmChains numbers its inputs as if music came right after the film. The number between
    // "[" and the first colon is raised by the dubbing count: with three clips, "[2:a]" becomes
    // "[5:a]".
    for (const auto& c : chains) {
      const auto colon = c.find(':');
      const int input = std::stoi(c.substr(1, colon - 1)) + shift;
      parts.push_back("[" + std::to_string(input) + c.substr(colon));
    }
    for (const auto& p : pads) all += p;
    std::string own;
    const std::string mute = mutingChain(dubs, own);
    if (!mute.empty()) parts.push_back(mute);
    // The film's own sound leads because it sets the mix's length; the count is dubbing plus music
    // pads plus that one.
    parts.push_back(mix(own + all, dubs.size() + pads.size() + 1));
    for (const auto& p : parts) graph += (graph.empty() ? "" : ";") + p;
  } else {
    // With nothing to mix, the film's sound passes through unchanged, just to supply the [aout]
    // label that soundTail maps.
    graph = "[0:a]anull[aout]";
  }
  argv.insert(argv.end(), {"-filter_complex", graph});
  argv.insert(argv.end(), soundTail().begin(), soundTail().end());
  // No temporary file is needed here, since the inputs are the segments and sound files and not
  // `output`. A failed run therefore deletes `output` itself.
  argv.push_back(ffmpegFilePath(output));
  ProcessOptions o;
  o.argv = std::move(argv);
  o.ctx = ctx;
  o.timeout = exportLimits().joinLimit;
  o.captureStdout = false;
  auto r = runProcess(o);
  if (r.ok()) return Status::OK();
  std::error_code ec;
  fs::remove(output, ec);
  if (ctx && ctx->done()) return *ctx->err();
  return Error(r.describe() + ": " + toolOutputTail(r.err));
}

}  // namespace q
