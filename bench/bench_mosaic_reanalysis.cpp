// The mosaic re-analysis of a segment's scenes: ApplyMosaicAndAnalyzeScenes on ten 20-s 720p
// scenes with two boxes each, the in-process fake back end answering at once (no roles, so the
// plain analysis clip goes up), against the same cut, mosaic and conversion commands run bare in
// the same run. Counters: "vs_bare" (operation time / bare time; ours and bare take turns first)
// and "own_overhead" (the operation's time beyond its own cut, mosaic and conversion runs, as a
// fraction of them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "analysis/mosaic.h"
#include "analysis/mosaic_ops.h"
#include "bench_films.h"
#include "core/events.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "shell/app.h"
#include "media/timetext.h"
#include "shell/config.h"
#include "tests/fakes/backend/analysis_routes.h"
#include "tests/fakes/backend/fake_backend.h"

using namespace q;
namespace fs = std::filesystem;
using BClock = std::chrono::steady_clock;

namespace {

constexpr int kScenes = 10;
constexpr double kSceneSeconds = 20;

const std::string& film720() {
  static const std::string path = bench::benchFilm(
      "film720_200s.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=200", "-f", "lavfi", "-i",
                           "sine=f=440:d=200", "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "250",
                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest"});
  return path;
}

// Time spent between the operation's stages, summed over scenes ("probe" is the time from the
// "analyzing" event to the mosaic, "exchange" from the upload to the answer).
class StageSink final : public EventSink {
 public:
  void emit(const std::string& name, const json& d) override {
    if (name != "mosaic-analysis-progress") return;
    const auto now = BClock::now();
    std::lock_guard<std::mutex> lk(mu);
    const std::string stage = d.value("stage", "");
    if (!last.empty()) spent[last + ">" + stage] += std::chrono::duration<double>(now - at).count();
    last = stage == "done" ? "" : stage;
    at = now;
  }
  std::mutex mu;
  std::string last;
  BClock::time_point at;
  std::map<std::string, double> spent;
};

std::vector<MosaicRegion> boxesOf(int scene) {
  MosaicRegion a, b;
  a.x = 0.1, a.y = 0.1, a.w = 0.3, a.h = 0.2, a.startSec = 0, a.endSec = 10, a.sceneLocalIndex = scene;
  b.x = 0.5, b.y = 0.6, b.w = 0.2, b.h = 0.3, b.startSec = 5, b.endSec = 20, b.sceneLocalIndex = scene;
  return {a, b};
}

void runOrExit(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.captureStdout = false;
  auto r = runProcess(o);
  if (!r.ok()) {
    std::fprintf(stderr, "bare command failed: %s\n%s\n", r.describe().c_str(), r.err.c_str());
    std::exit(1);
  }
}

// The operation's three ffmpeg commands per scene, bare.
double bare(const std::string& film, const fs::path& dir) {
  const auto t0 = BClock::now();
  for (int k = 0; k < kScenes; ++k) {
    const std::string src = (dir / "src.mp4").string(), mosaic = (dir / "mosaic.mp4").string(),
                      raw = (dir / "raw.mp4").string();
    runOrExit({"ffmpeg", "-y", "-ss", formatFixed(k * kSceneSeconds, 3), "-i", "file:" + film, "-t",
               formatFixed(kSceneSeconds, 3), "-vf", "setpts=PTS-STARTPTS", "-c:v", "libx264", "-preset", "ultrafast",
               "-crf", "23", "-c:a", "aac", "-b:a", "128k", src});
    const auto boxes = mosaicPixelBoxes(boxesOf(k), 1280, 720);
    runOrExit({"ffmpeg", "-y", "-i", src, "-filter_complex", mosaicFilterGraph(boxes), "-map",
               "[base" + std::to_string(boxes.size()) + "]", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23",
               "-c:a", "copy", mosaic});
    runOrExit({"ffmpeg", "-y", "-i", mosaic, "-vf", "fps=1,scale=-2:240", "-an", "-c:v", "libx264", "-preset",
               "veryfast", "-crf", "30", raw});
  }
  return std::chrono::duration<double>(BClock::now() - t0).count();
}

void BM_MosaicReanalysis(benchmark::State& state) {
  const std::string film = film720();
  const fs::path root = fs::temp_directory_path() / "quimbrel-bench-mosaic";
  fs::remove_all(root);
  fs::create_directories(root / "bare");
  setAppDirOverride(root / "app");
  fake::FakeBackend fb;
  fb.start();
  json scenes = json::array();
  json regions = json::array();
  for (int k = 0; k < kScenes; ++k) {
    scenes.push_back({{"segmentIndex", 0},
                      {"localSceneIndex", k},
                      {"start_time", formatSeconds(k * kSceneSeconds)},
                      {"end_time", formatSeconds((k + 1) * kSceneSeconds)},
                      {"plot", ""}});
    for (const auto& b : boxesOf(k)) regions.push_back(mosaicRegionJson(b));
  }
  fb.analysis().seedProject("B1", {{"video_path", film}, {"scenes", scenes}});
  App app;
  auto wc = std::make_shared<WindowContext>();
  auto stages = std::make_shared<StageSink>();
  wc->events = stages;
  app.setWindowContext(wc);
  const std::string regionsText = regions.dump();

  double ours = 0, theirs = 0;
  bool bareFirst = false;
  for (auto _ : state) {
    double b = bareFirst ? bare(film, root / "bare") : 0;
    const auto t0 = BClock::now();
    auto r = json::parse(ApplyMosaicAndAnalyzeScenes(app, "B1", 0, "tok", fb.url(), regionsText));
    const double s = std::chrono::duration<double>(BClock::now() - t0).count();
    if (r["success"] != true || !r["violating_scenes"].empty()) {
      std::fprintf(stderr, "operation failed: %s\n", r.dump().c_str());
      std::exit(1);
    }
    if (!bareFirst) b = bare(film, root / "bare");
    bareFirst = !bareFirst;
    ours += s;
    theirs += b;
    state.SetIterationTime(s);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["bare_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["vs_bare"] = ours / theirs;
  // What the operation adds to its own three commands in the same iterations (probe, copy, upload,
  // exchange, bookkeeping): free of the drift between the operation's and the bare runs.
  const double commands =
      stages->spent["slice>analyzing"] + stages->spent["mosaic>mosaic_done"] + stages->spent["mosaic_done>annotate"];
  state.counters["own_overhead"] = (ours - commands) / commands;
  fb.stop();
  fs::remove_all(root);
}

BENCHMARK(BM_MosaicReanalysis)->Iterations(4)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
