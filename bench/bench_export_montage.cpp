// Wall time of the montage export against one bare ffmpeg command making the same output in the
// same run: 8 shots of 4 s (videos and stills, 1280x720, 30 fps) with a mosaic track, 20
// subtitle tracks, 2 dubbing clips and one music track. "ratio" is ours over the bare command,
// "passes_ratio" the way with a pass per track kind over it. Then the same montage with 300
// subtitle tracks: "child_peak_rss_mb" is the most that any one ffmpeg child held.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "bench_child_rss.h"
#include "bench_ffmpeg.h"
#include "core/numbers.h"
#include "core/process.h"
#include "export/crop.h"
#include "export/limits.h"
#include "export/montage_export.h"
#include "export/montage_request.h"
#include "export/mosaic.h"
#include "export/subtitles.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "shell/config.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

// Ends the program on the first failed command, so no time is ever reported for an output that was
// not made.
void ff(const std::vector<std::string>& args) { bench::ffmpegOrExit(args, "bench_export_montage"); }

// Everything lives in one temporary folder named after the process id, which the destructor
// removes. The sink is shared with the app's window context, which is how runOurs sees the
// export's events.
struct Setup {
  fs::path root, filmA, filmB, still, dub1, dub2, music, out;
  App app;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Setup() {
    root = fs::temp_directory_path() / ("bench-montage-" + std::to_string(::getpid()));
    fs::create_directories(root);
    setAppDirOverride(root);
    out = root / "out";
    fs::create_directories(out);
    filmA = root / "a.mp4";
    filmB = root / "b.mp4";
    still = root / "still.png";
    dub1 = root / "dub1.wav";
    dub2 = root / "dub2.wav";
    music = root / "music.wav";
    // At 30 fps, "-g 60" puts a keyframe at least every 2 s, which bounds how much a cut has to
    // decode before its first frame.
    const std::vector<std::string> enc = {"-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt",
                                          "yuv420p", "-c:a", "aac", "-ac", "2"};
    // Both films last 20 s. The latest cut is shot 7, from 14 s to 18 s, so no shot runs past its
    // source; raise this length if shots are added or lengthened.
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=20", "-f", "lavfi", "-i",
                                  "sine=f=2000:sample_rate=44100:d=20,volume=4"};
    a.insert(a.end(), enc.begin(), enc.end());
    a.push_back(filmA.string());
    ff(a);
    std::vector<std::string> b = {"-f", "lavfi", "-i", "smptehdbars=s=1280x720:r=30:d=20", "-f", "lavfi", "-i",
                                  "sine=f=1000:sample_rate=44100:d=20,volume=4"};
    b.insert(b.end(), enc.begin(), enc.end());
    b.push_back(filmB.string());
    ff(b);
    ff({"-f", "lavfi", "-i", "testsrc=s=1280x720:d=1", "-frames:v", "1", still.string()});
    ff({"-f", "lavfi", "-i", "sine=f=600:sample_rate=44100:d=3,volume=4", "-ac", "2", dub1.string()});
    ff({"-f", "lavfi", "-i", "sine=f=800:sample_rate=44100:d=3,volume=4", "-ac", "2", dub2.string()});
    ff({"-f", "lavfi", "-i", "sine=f=150:sample_rate=44100:d=10,volume=4", "-ac", "2", music.string()});
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
  }
  ~Setup() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on first use. Both benchmarks call montageRequest before their loops, so making the
// fixtures is not timed.
Setup& setup() {
  static Setup s;
  return s;
}

constexpr int kShots = 8;
constexpr double kLen = 4;

// One still replaces an even shot and one an odd shot, which leaves three cuts from each film: 0,
// 4 and 6 from filmA, 1, 3 and 7 from filmB.
bool isStill(int k) { return k == 2 || k == 5; }
const fs::path& filmOf(int k) { return k % 2 == 0 ? setup().filmA : setup().filmB; }
double startOf(int k) { return k * 2.0; }

// The one description of the montage for both sides. runBare takes the mosaics and subtitles from
// it, but writes shots, dubbing, music and output settings by hand, so a change to those here must
// be repeated there or the ratio compares different work.
json montageRequest(int subtitles) {
  json shots = json::array();
  for (int k = 0; k < kShots; ++k) {
    if (isStill(k)) {
      shots.push_back({{"type", "image"}, {"imagePath", setup().still.string()}, {"dur", kLen}});
    } else {
      shots.push_back({{"type", "video"}, {"inputPath", filmOf(k).string()}, {"srcStart", startOf(k)},
                       {"srcEnd", startOf(k) + kLen}});
    }
  }
  json subs = json::array();
  // Spreads the subtitles evenly over the 32 s: 20 of them start 1.6 s apart and show for 1.44 s,
  // 300 start about 0.107 s apart and show for 0.096 s, about three frames. The factor 0.9 leaves
  // a gap, so no two overlap.
  const double step = kShots * kLen / subtitles;
  for (int i = 0; i < subtitles; ++i) {
    subs.push_back({{"text", "第" + std::to_string(i + 1) + "条字幕 subtitle"}, {"start", i * step}, {"dur", step * 0.9}});
  }
  return {{"outputPath", (setup().out / "ours.mp4").string()},
          {"shots", shots},
          {"width", 1280},
          {"height", 720},
          {"fps", 30},
          {"audioVolume", 100},
          {"subtitles", subs},
          {"mosaics", json::array({{{"id", "m"},
                                    {"start", 3},
                                    {"regions", json::array({{{"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.2},
                                                              {"start_sec", 0}, {"end_sec", 6}},
                                                             {{"x", 0.6}, {"y", 0.5}, {"w", 0.25}, {"h", 0.25},
                                                              {"start_sec", 8}, {"end_sec", 12}, {"mode", "block"}}})}}})},
          {"audios", json::array({{{"path", setup().dub1.string()}, {"start", 4}, {"dur", 3}, {"muteOriginal", true}},
                                  {{"path", setup().dub2.string()}, {"start", 18}, {"dur", 3}}})},
          {"bgmTracks", json::array({{{"path", setup().music.string()}, {"start", 0}, {"dur", 0}, {"volume", 40}}})},
          {"subtitle", {{"maskHeight", 8}, {"fontSize", 22}, {"bottomOffset", 4}, {"previewRefHeight", 360}}}};
}

// Runs one export to its end. ExportMontageVideo hands back a job id and the result comes as an
// event, so the time measured around this call covers the whole job. The pass switch sits in the
// shared limits rather than in the request, so it stays set until the wait is over.
void runOurs(const json& req, bool passes) {
  exportLimits().montagePasses = passes;
  const std::string id = ExportMontageVideo(setup().app, req.dump());
  json end;
  setup().sink->waitFor(
      "montage-export-progress",
      [&](const json& d) {
        // Skips events of other jobs and progress events that are not the last; the final one is
        // copied out so that success can be checked after the wait.
        if (d.value("jobId", "") != id || !d.value("done", false)) return false;
        end = d;
        return true;
      },
      std::chrono::minutes(30));
  exportLimits().montagePasses = false;
  if (!end.value("success", false)) {
    std::cerr << "[bench_export_montage] job failed: " << end.dump() << "\n";
    std::exit(1);
  }
  // Drops this job's events so they don't pile up from run to run.
  setup().sink->clear();
}

// One ffmpeg command: every shot, the mosaic, the subtitles, dubbing and music in one graph.
void runBare(int subtitles) {
  const json req = montageRequest(subtitles);
  // Uses the exporter's own parser, so the mosaic and subtitle builders below get their data in
  // the form the parser gives it.
  const auto p = parseMontageExportParams(req.dump());
  std::vector<std::string> args;
  std::string graph, cat;
  // 4 s at 44,100 Hz is 176,400 samples, the exact sound length of each shot.
  const long samples = static_cast<long>(kLen * 44100);
  int input = 0;
  // Input numbers for each shot's picture and sound. A video uses one input for both and a still
  // takes two, so shots 0 to 7 have pictures at 0, 1, 2, 4, 5, 6, 8 and 9, the silences sit at 3
  // and 7, and the dubbing starts at 10.
  std::vector<int> picture(kShots), sound(kShots);
  for (int k = 0; k < kShots; ++k) {
    if (isStill(k)) {
      // Both inputs are endless, the looped picture and the silence; the trims in the graph end
      // them.
      args.insert(args.end(), {"-loop", "1", "-i", setup().still.string(), "-f", "lavfi", "-i",
                               "anullsrc=channel_layout=stereo:sample_rate=44100"});
      picture[k] = input++;
      sound[k] = input++;
    } else {
      // Placed before "-i", these options seek in the input instead of decoding it from the
      // beginning.
      args.insert(args.end(), {"-ss", formatFixed(startOf(k), 3), "-to", formatFixed(startOf(k) + kLen, 3), "-i",
                               filmOf(k).string()});
      picture[k] = sound[k] = input++;
    }
  }
  const int dub = input;
  args.insert(args.end(), {"-i", setup().dub1.string(), "-i", setup().dub2.string()});
  args.insert(args.end(), {"-stream_loop", "-1", "-i", setup().music.string()});
  const int musicIn = dub + 2;
  for (int k = 0; k < kShots; ++k) {
    const std::string v = std::to_string(picture[k]), a = std::to_string(sound[k]), n = std::to_string(samples);
    // Cloning the last frame without end and then cutting at frame 120 gives exactly 4 s at 30
    // fps, whether the source came up short or never ends. The 120 is written out, so it must
    // follow kLen and the frame rate.
    graph += "[" + v + ":v]setpts=PTS-STARTPTS,fps=30,scale=1280:720:force_original_aspect_ratio=decrease,"
             "pad=1280:720:-1:-1:color=black,tpad=stop=-1:stop_mode=clone,trim=end_frame=120,setpts=PTS-STARTPTS[v" +
             std::to_string(k) + "];";
    // Padding and then cutting to the same sample count keeps each shot's sound as long as its
    // picture, so concat adds no drift between them.
    graph += "[" + a + ":a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,apad=whole_len=" + n +
             ",atrim=end_sample=" + n + ",asetpts=PTS-STARTPTS[a" + std::to_string(k) + "];";
    cat += "[v" + std::to_string(k) + "][a" + std::to_string(k) + "]";
  }
  graph += cat + "concat=n=" + std::to_string(kShots) + ":v=1:a=1[cv][ca];";
  // The mosaic comes before the subtitles, so the text is drawn over it and is not blurred or
  // blocked.
  graph += buildMosaicFilterChain("[cv]", "[mos]", flattenMosaicTracks(p->mosaics), 1280, 720) + ";";
  graph += "[mos]" + buildSubtitleFilterChain(montageSubtitleCues(p->subtitles), 1280, 720, p->subtitle) + "[vout];";
  const std::string stereo = "aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo";
  // adelay counts in milliseconds for each channel, so 4000|4000 is the first clip's start of 4 s
  // on both sides of the stereo pair.
  graph += "[" + std::to_string(dub) + ":a]atrim=0:3.000,asetpts=PTS-STARTPTS," + stereo + ",adelay=4000|4000[d0];";
  graph += "[" + std::to_string(dub + 1) + ":a]atrim=0:3.000,asetpts=PTS-STARTPTS," + stereo +
           ",adelay=18000|18000[d1];";
  // The trim to 32 s ends the endlessly looped music with the montage, and 0.400 is the request's
  // volume of 40.
  graph += "[" + std::to_string(musicIn) + ":a]atrim=0:32.000,asetpts=PTS-STARTPTS," + stereo +
           ",adelay=0|0,volume=0.400[m0];";
  // Only the first dubbing clip has muteOriginal, so the shots' own sound is silent from 4 s to 4
  // + 3 = 7 s and plays on under the second clip.
  graph += "[ca]volume=0:enable='between(t,4.000,7.000)'[orig];";
  // The shots' sound comes first, so "duration=first" fixes the length at 32 s; "normalize=0"
  // stops amix from turning each input down because there are four.
  graph += "[orig][d0][d1][m0]amix=inputs=4:duration=first:dropout_transition=0:normalize=0[aout]";
  const std::string script = (setup().root / "bare_graph.txt").string();
  // The temporary stream closes at the end of this statement, so the graph is complete on disk
  // before ffmpeg reads it.
  std::ofstream(script) << graph;
  args.insert(args.end(), {"-filter_complex_script", script, "-map", "[vout]", "-map", "[aout]", "-c:v", "libx264",
                           "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                           "-ar", "44100", "-ac", "2", "-movflags", "+faststart", (setup().out / "bare.mp4").string()});
  ff(args);
}

template <class F>
double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The three ways take turns within each iteration, so a slow spell of the machine tends to touch
// all of them. Only our single-graph time goes to the library as the iteration's time; the others
// show up as counters.
void BM_Montage8(benchmark::State& state) {
  const json req = montageRequest(20);
  double ours = 0, bare = 0, passes = 0;
  for (auto _ : state) {
    const double b = seconds([] { runBare(20); });
    const double o = seconds([&] { runOurs(req, false); });
    const double s = seconds([&] { runOurs(req, true); });
    bare += b;
    ours += o;
    passes += s;
    state.SetIterationTime(o);
  }
  state.counters["bare_s"] = bare / static_cast<double>(state.iterations());
  state.counters["passes_s"] = passes / static_cast<double>(state.iterations());
  // A ratio of sums, not a mean of ratios: 10 s and 12 s against 8 s and 8 s give 22 / 16 = 1.375.
  state.counters["ratio"] = ours / bare;
  state.counters["passes_ratio"] = passes / bare;
}

void BM_Montage300Subtitles(benchmark::State& state) {
  const bool passes = state.range(0) != 0;
  const json req = montageRequest(300);
  bench::ChildRss peak(bench::ChildRss::Measure::Largest);
  for (auto _ : state) {
    peak.start();
    const double o = seconds([&] { runOurs(req, passes); });
    // Assigned, not summed, so it holds the last iteration's peak; with one iteration registered
    // that is the only one.
    state.counters["child_peak_rss_mb"] = peak.stopMb();
    state.SetIterationTime(o);
  }
}

}  // namespace

// Manual time makes the library count what SetIterationTime gives it; otherwise the bare and
// per-pass runs would be in the reported time too.
BENCHMARK(BM_Montage8)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Montage300Subtitles)->ArgName("passes")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
