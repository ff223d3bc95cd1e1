// Wall time of transcribing a 10-minute film (with the recogniser stand-in) against the bare runs
// the job is made of: the sound extraction, the split into 25-s pieces and one recogniser run
// per piece, one after another, and the removal of the files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/events.h"
#include "core/files.h"
#include "core/process.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "shell/config.h"
#include "speech/transcribe.h"

using namespace q;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void run(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  auto r = runProcess(o);
  if (!r.ok()) {
    std::cerr << "[bench_transcribe] " << argv[0] << " failed: " << r.err << "\n";
    std::exit(1);
  }
}

struct Setup {
  fs::path root, film, program, model;
  Setup() {
    root = fs::temp_directory_path() / ("bench-transcribe-" + std::to_string(::getpid()));
    fs::create_directories(root / "bin");
    setAppDirOverride(root);
    film = root / "film600.mp4";
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x36:r=1:d=600", "-f",
         "lavfi", "-i", "sine=f=440:d=600", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
         "aac", "-shortest", film.string()});
    program = root / "bin" / "sherpa-onnx-offline";
    fs::copy_file(QUIMBREL_BENCH_SHERPA_ASR, program);
    fs::permissions(program, fs::perms(0755));
    model = root / "sherpa-onnx-models" / "paraformer";
    fs::create_directories(model);
    (void)writeFile(model / "tokens.txt", "t", 0644);
    (void)writeFile(model / "model.int8.onnx", "m", 0644);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One transcription through the job, waited for until its last event.
double jobSeconds(App& app, RecordingSink& sink) {
  const auto t0 = Clock::now();
  const std::string id = TranscribeVideo(app, setup().film.string());
  sink.waitFor(
      "transcribe-video-progress", [&](const json& e) { return e.value("jobId", "") == id && e.value("done", false); },
      600s);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same work as bare runs, one after another.
double bareSeconds() {
  const fs::path work = setup().root / "bare";
  const auto t0 = Clock::now();
  fs::remove_all(work);
  fs::create_directories(work / "chunks");
  run({"ffmpeg", "-nostdin", "-y", "-i", setup().film.string(), "-vn", "-ac", "1", "-ar", "16000", "-sample_fmt", "s16",
       "-acodec", "pcm_s16le", (work / "a.wav").string()});
  run({"ffmpeg", "-nostdin", "-y", "-i", (work / "a.wav").string(), "-f", "segment", "-segment_time", "25", "-c", "copy",
       (work / "chunks" / "chunk_%03d.wav").string()});
  std::vector<fs::path> pieces;
  for (const auto& e : fs::directory_iterator(work / "chunks")) pieces.push_back(e.path());
  std::sort(pieces.begin(), pieces.end());
  for (const auto& p : pieces) {
    run({setup().program.string(), "--tokens=" + (setup().model / "tokens.txt").string(), "--num-threads=4",
         "--provider=cpu", "--decoding-method=greedy_search", "--debug=False",
         "--paraformer=" + (setup().model / "model.int8.onnx").string(), p.string()});
  }
  fs::remove_all(work);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Ours and the bare runs alternate within each iteration, so that both see the same load; the
// reported time is ours, the counters give the baseline and the ratio of the totals.
void BM_TranscribeFilm600(benchmark::State& state) {
  App app;
  auto sink = std::make_shared<RecordingSink>();
  auto wc = std::make_shared<WindowContext>();
  wc->events = sink;
  app.setWindowContext(wc);
  (void)setup();
  double ours = 0, bare = 0;
  for (auto _ : state) {
    const double o = jobSeconds(app, *sink);
    bare += bareSeconds();
    ours += o;
    state.SetIterationTime(o);
  }
  for (const auto& e : sink->dataOf("transcribe-video-progress")) {
    if (e.value("done", false) && !e.value("success", false)) state.SkipWithError("the job failed");
  }
  state.counters["bare_ms"] = bare * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / bare;
}

}  // namespace

BENCHMARK(BM_TranscribeFilm600)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

BENCHMARK_MAIN();
