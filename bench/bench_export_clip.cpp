// Wall time of the exports against one bare ffmpeg command making the same output in the same
// run: a clip of 8 shots of 4 s at 1280x720 with narration, subtitles and ducked music (default
// output parameters, and "720p" + "hevc"), and a crop. Then the piece pool against one piece at
// a time for 8 and 32 pieces. Ours and the baseline alternate within each iteration; "ratio" is
// ours over the baseline, "children_peak_rss_mb" the most that all child programs held at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "core/numbers.h"
#include "bench_child_rss.h"
#include "bench_ffmpeg.h"
#include "core/process.h"
#include "export/clip_export.h"
#include "export/crop.h"
#include "export/joining.h"
#include "export/limits.h"
#include "export/subtitles.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "shell/config.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

// Makes a test film, narration and music with ffmpeg, then times exports run through the app
// against a baseline, both handed to paired() as closures. An export call starts a job and returns
// its id; waitJob() then blocks on the sink shared with the app's window context until that job
// reports its end. The clip baseline is one ffmpeg graph that mirrors the inputs, timings and
// subtitle settings of clipRequest(), so a change to one side must be made to the other.
void ff(const std::vector<std::string>& args) { bench::ffmpegOrExit(args, "bench_export_clip"); }

struct Setup {
  fs::path root, project, film, narration, music, out;
  App app;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Setup() {
    root = fs::temp_directory_path() / ("bench-export-" + std::to_string(::getpid()));
    project = root / "projects" / "p";
    fs::create_directories(project / "audio");
    setAppDirOverride(root);
    out = root / "out";
    fs::create_directories(out);
    film = root / "film.mp4";
    narration = project / "audio" / "n.wav";
    music = project / "audio" / "m.wav";
    // The film has to outlast the latest cut: clip shots reach 7 * 4.5 + 4 = 35.5 s and the crop
    // ends at 35 s, both within 40 s.
    ff({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=40", "-f", "lavfi", "-i",
        "sine=f=2000:sample_rate=44100:d=40,volume=4", "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", film.string()});
    // The speech is 0.5 s shorter than a shot; runBare() repeats this 3.5 as the duration of its
    // subtitles.
    ff({"-f", "lavfi", "-i", "sine=f=600:sample_rate=44100:d=3.5,volume=4", "-ac", "2", "-c:a", "pcm_s16le",
        narration.string()});
    ff({"-f", "lavfi", "-i", "sine=f=150:sample_rate=44100:d=10,volume=4", "-ac", "2", "-c:a", "pcm_s16le",
        music.string()});
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
  }
  ~Setup() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string shotText(int k) { return "第" + std::to_string(k + 1) + "句旁白，字幕测试。"; }

// The clip request: `n` shots of 4 s, shot 3 a silent highlight, music under all of it.
json clipRequest(int n, const json& outputParams) {
  json shots = json::array();
  for (int k = 0; k < n; ++k) {
    // Starts repeat after eight shots: shot 7 begins at 31.5 s and shot 8 at 0 again, so 32 shots
    // still fit the same film.
    const double s = (k % 8) * 4.5;
    json shot = {{"clip_id", "c" + std::to_string(k)}, {"type", "video"}, {"startSec", s}, {"endSec", s + 4}};
    if (k % 8 == 3) {
      shot["highlight"] = "true";
    } else {
      shot["audio"] = "n.wav";
      shot["text"] = shotText(k);
    }
    shots.push_back(shot);
  }
  return {{"inputPath", setup().film.string()},
          {"outputPath", (setup().out / "ours.mp4").string()},
          {"projectDir", setup().project.string()},
          {"shots", shots},
          {"bgmTracks", json::array({{{"audio", "m.wav"}, {"volume", 40}, {"startSec", 0}, {"endSec", 4.0 * n}}})},
          {"subtitle", {{"subtitleMode", "black_bar"}, {"maskHeight", 12}, {"fontSize", 22}, {"bottomOffset", 4},
                        {"previewRefHeight", 360}}},
          {"outputParams", outputParams}};
}

void waitJob(const std::string& event, const std::string& id) {
  json end;
  // Progress events and events of other jobs are passed over. The final event is copied out so
  // that its success flag can be read after the wait; a failed job ends the program, so its time
  // never enters a ratio.
  setup().sink->waitFor(
      event,
      [&](const json& d) {
        if (d.value("jobId", "") != id || !d.value("done", false)) return false;
        end = d;
        return true;
      },
      std::chrono::minutes(30));
  if (!end.value("success", false)) {
    std::cerr << "[bench_export_clip] job failed: " << end.dump() << "\n";
    std::exit(1);
  }
  setup().sink->clear();
}

void runOurs(const json& req) { waitJob("clip-export-progress", ExportClipVideo(setup().app, req.dump())); }

// QUIMBREL_BENCH_POOL sets the pool size of the clip benchmarks (0: by CPUs).
int benchPool() {
  const char* v = std::getenv("QUIMBREL_BENCH_POOL");
  // This call also has a side effect: it writes the shared encoder thread count, but only when the
  // variable is set.
  if (const char* t = std::getenv("QUIMBREL_BENCH_THREADS")) exportLimits().encoderThreads = std::atoi(t);
  return v ? std::atoi(v) : 0;
}

// One ffmpeg command: every cut, subtitle, sound and the music in one graph, one encode.
void runBare(int n, bool hevc) {
  std::vector<std::string> args;
  // These values repeat the subtitle block of clipRequest(): mask height 12, font size 22, bottom
  // offset 4, preview height 360.
  const SubtitleSettings st{"black_bar", 12, 0, 0, "", "", 22, 4, 360};
  std::string graph, concatIn;
  std::vector<DuckInterval> ducks;
  // One 4 s shot at 44100 Hz: 4 * 44100 = 176400 samples.
  const long samples = 176400;
  int narrations = 0;
  for (int k = 0; k < n; ++k) {
    const double s = (k % 8) * 4.5;
    args.insert(args.end(), {"-ss", formatFixed(s, 3), "-to", formatFixed(s + 4, 3), "-i", setup().film.string()});
  }
  // A second loop keeps the input numbers in blocks: film cuts first, from 0 to n - 1, then one
  // narration for each shot that is not a highlight, then the music.
  for (int k = 0; k < n; ++k) {
    if (k % 8 == 3) continue;
    args.insert(args.end(), {"-i", setup().narration.string()});
  }
  args.insert(args.end(), {"-stream_loop", "-1", "-i", setup().music.string()});
  // (n + 4) / 8 counts the highlights among n shots. For n = 8 that is 1, so there are 7
  // narrations and the music is input 8 + 7 = 15.
  const int musicIn = n + (n - (n + 4) / 8);
  for (int k = 0; k < n; ++k) {
    const bool highlight = k % 8 == 3;
    const std::string subs =
        highlight ? "" : buildSubtitleFilterChain(buildSubtitleSegments(shotText(k), 3.5), 1280, 720, st);
    const std::string fit = "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:-1:-1:color=black";
    // The comma after the subtitles is added only when there are some, since a highlight would
    // otherwise leave an empty filter in the chain.
    std::string v = "[" + std::to_string(k) + ":v]setpts=PTS-STARTPTS," + fit + "," + (subs.empty() ? "" : subs + ",");
    if (hevc) v += "scale=1280:720,";
    // 100 frames at 25 fps last 4 s, exactly as long as the 176400 samples of sound, so picture
    // and sound stay level at every join.
    graph += v + "fps=25,trim=end_frame=100,setpts=PTS-STARTPTS[v" + std::to_string(k) + "];";
    // Padding and trimming together force the exact length: 3.5 s of narration is 154350 samples
    // and gains 22050 of silence, while longer sound is cut.
    const std::string fitA = "aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,apad=whole_len=" +
                             std::to_string(samples) + ",atrim=end_sample=" + std::to_string(samples);
    // A highlight plays the film's own sound from its cut's input, with the fade out running from
    // 3.4 s to the end at 4 s.
    if (highlight) {
      graph += "[" + std::to_string(k) + ":a]asetpts=PTS-STARTPTS,afade=t=in:st=0:d=0.600,afade=t=out:st=3.400:d=0.600," +
               fitA + "[a" + std::to_string(k) + "];";
      // The interval is on the joined clip's timeline, not the film's: shot 3 gives 12 to 16 s.
      ducks.push_back({k * 4.0, k * 4.0 + 4});
    } else {
      // The counter moves on only for narrated shots. With n = 8, shots 0 to 2 take inputs 8 to 10
      // and shot 4 takes 11, because shot 3 has no narration input.
      graph += "[" + std::to_string(n + narrations++) + ":a]" + fitA + "[a" + std::to_string(k) + "];";
    }
    concatIn += "[v" + std::to_string(k) + "][a" + std::to_string(k) + "]";
  }
  graph += concatIn + "concat=n=" + std::to_string(n) + ":v=1:a=1[vc][ac];";
  clipExportBgmTrack music{"", "m.wav", 40, 0, 4.0 * n};
  graph += bgmTrackFilter(musicIn, music, mergeDuckIntervals(ducks), "bgm") + ";";
  // duration=first ends the mix with the joined clip's sound rather than the looped music, and
  // normalize=0 stops amix from lowering both inputs.
  graph += "[ac][bgm]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]";
  const std::string script = (setup().root / "bare_graph.txt").string();
  // The temporary stream closes at the end of this statement, so the whole graph is on disk before
  // ffmpeg reads it.
  std::ofstream(script) << graph;
  args.insert(args.end(), {"-filter_complex_script", script, "-map", "[vc]", "-map", "[aout]"});
  if (hevc) {
    args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "log-level=error", "-preset", "veryfast", "-crf", "18",
                             "-tag:v", "hvc1"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"});
  }
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-ac", "2",
                           "-movflags", "+faststart", (setup().out / "bare.mp4").string()});
  ff(args);
}

double secondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Only the time of ours is reported as the iteration's time. The ratio divides the totals, so 10 s
// and 12 s against 10 s and 10 s give 1.1, not a mean of separate ratios.
void paired(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& bare) {
  double o = 0, b = 0, rss = 0;
  bench::ChildRss meter;
  for (auto _ : state) {
    meter.start();
    const double t = secondsOf(ours);
    // The meter stops before the baseline starts, which keeps the baseline's children out of the
    // peak; the join falls after the clock was read.
    rss = std::max(rss, meter.stopMb());
    b += secondsOf(bare);
    o += t;
    state.SetIterationTime(t);
  }
  state.counters["bare_s"] = b / static_cast<double>(state.iterations());
  state.counters["ratio"] = o / b;
  state.counters["children_peak_rss_mb"] = rss;
}

void BM_Clip8_Defaults(benchmark::State& state) {
  // The limits are shared by the whole process, so each clip benchmark sets its pool size itself
  // instead of relying on what ran before.
  exportLimits().poolSize = benchPool();
  paired(state, [] { runOurs(clipRequest(8, json::object())); }, [] { runBare(8, false); });
}

void BM_Clip8_720pHevc(benchmark::State& state) {
  exportLimits().poolSize = benchPool();
  paired(
      state, [] { runOurs(clipRequest(8, {{"resolution", "720p"}, {"encoder", "hevc"}})); },
      [] { runBare(8, true); });
}

json cropRequest() {
  return {{"inputPath", setup().film.string()}, {"outputPath", (setup().out / "crop.mp4").string()},
          {"startSec", 5}, {"endSec", 35}, {"fps", 15}, {"rawFps", 25}, {"height", 480}, {"rawHeight", 720},
          {"rawWidth", 1280}, {"preset", "veryfast"}};
}

void BM_Crop(benchmark::State& state) {
  paired(
      state, [] { waitJob("crop-video-progress", StartCropVideo(setup().app, cropRequest().dump())); },
      [] {
        // The baseline's arguments come from the export's own parser and builder, with only the
        // output path changed, so the ratio shows what running it as a job adds.
        videoCropParams p = *parseCropParams(cropRequest().dump());
        p.outputPath = (setup().out / "crop_bare.mp4").string();
        auto a = buildCropFFmpegArgs("ffmpeg", false, p);
        // The first element is the program name, which ff() does not take.
        ff(std::vector<std::string>(a.begin() + 1, a.end()));
      });
}

// The pool (default size) against one piece at a time.
void BM_Pool(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Here the baseline is the same export with one piece at a time, so bare_s holds that time and a
  // ratio below 1 means the pool is faster.
  paired(
      state,
      [n] {
        exportLimits().poolSize = benchPool();
        runOurs(clipRequest(n, json::object()));
      },
      [n] {
        exportLimits().poolSize = 1;
        runOurs(clipRequest(n, json::object()));
      });
  // The last baseline run left the size at 1; it is set back before the pool counter is read.
  exportLimits().poolSize = benchPool();
  state.counters["pool"] = clipPoolSize(n);
}

}  // namespace

// UseManualTime makes the library report the time given by paired(), and the fixed iteration
// counts stop it from choosing its own number of these long runs.
BENCHMARK(BM_Clip8_Defaults)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Clip8_720pHevc)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Crop)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Pool)->Arg(8)->Arg(32)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
