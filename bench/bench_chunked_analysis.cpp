// The chunked analysis of a 30-minute 640 x 360 film with sound against the in-process fake back
// end (answers at once, no roles), measured against what the run cannot avoid: per piece the
// bare ffmpeg cut with the run's arguments and a bare chunked `curl -T` of that clip.
//  - BM_Put256MB: our chunked PUT of a 256 MB file (sink mode) against curl's, with the peak RSS
//    growth of the PUT; run first so the process's peak is still its own.
//  - BM_ChunkedRun: the whole run; counters "vs_bare" (run / sum of bare cuts and uploads),
//    "overhead_max" (per piece: time from its export to its commit beyond the run's own cut and
//    the bare upload, as a fraction of those), "window_vs_bare_max" (that whole time against the
//    bare cut and upload) and "put_vs_curl" (per clip).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "analysis/control.h"
#include "analysis/run.h"
#include "bench_films.h"
#include "core/events.h"
#include "core/files.h"
#include "core/http.h"
#include "core/numbers.h"
#include "core/process.h"
#include "shell/app.h"
#include "shell/config.h"
#include "tests/fakes/backend/analysis_routes.h"
#include "tests/fakes/backend/fake_backend.h"

using namespace q;
namespace fs = std::filesystem;
using BClock = std::chrono::steady_clock;

namespace {

const std::string& film360() {
  static const std::string path = bench::benchFilm(
      "film360_1800s.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=1800", "-f", "lavfi", "-i",
                            "sine=f=440:d=1800", "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "250",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest"});
  return path;
}

long kbField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  return 0;
}

// Seconds of a bare chunked upload by curl, as curl reports it.
double curlPut(const std::string& file, const std::string& url) {
  ProcessOptions o;
  o.argv = {"curl", "-sS", "-T", file, "-H", "Transfer-Encoding: chunked", "-H", "Expect:", "-o", "/dev/null",
            "-w", "%{time_total}", url};
  auto r = runProcess(o);
  if (!r.ok()) {
    std::fprintf(stderr, "curl failed: %s %s\n", r.describe().c_str(), r.err.c_str());
    std::exit(1);
  }
  return parseDouble(trimAscii(r.out)).value_or(0);
}

double ourPut(const std::string& file, const std::string& url) {
  HttpRequest put;
  put.method = "PUT";
  put.url = url;
  put.uploadFile = file;
  put.uploadChunked = true;
  put.maxRedirects = 0;
  const auto t0 = BClock::now();
  auto r = httpSend(put);
  const double s = std::chrono::duration<double>(BClock::now() - t0).count();
  if (!r.ok() || r->status != 200) {
    std::fprintf(stderr, "PUT failed\n");
    std::exit(1);
  }
  return s;
}

double bareCut(const std::string& film, const std::string& out, double start, double duration) {
  ProcessOptions o;
  o.argv = {"ffmpeg", "-y", "-ss", formatFixed(start, 3), "-t", formatFixed(duration, 3), "-i", "file:" + film,
            "-vf", "fps=1:start_time=0,scale=-2:240", "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30",
            out};
  const auto t0 = BClock::now();
  auto r = runProcess(o);
  if (!r.ok()) {
    std::fprintf(stderr, "bare cut failed: %s\n", r.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(BClock::now() - t0).count();
}

class TimingSink final : public EventSink {
 public:
  void emit(const std::string& name, const json& d) override {
    if (name != "chunked-analysis-progress") return;
    std::lock_guard<std::mutex> lk(mu_);
    const std::string st = d.value("status", "");
    if (st == "exporting" && d.contains("progress")) exporting[d["current"].get<int>() - 1] = BClock::now();
    if (st == "annotating") annotating[d["current"].get<int>() - 1] = BClock::now();
    if (st == "chunk_done") done[d["segmentIndex"].get<int>()] = BClock::now();
  }
  std::mutex mu_;
  std::map<int, BClock::time_point> exporting, annotating, done;
};

void BM_Put256MB(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "quimbrel-bench-put";
  fs::create_directories(dir);
  const fs::path file = dir / "big.bin";
  if (!fs::exists(file) || fs::file_size(file) != (256u << 20)) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (int i = 0; i < 256 * (1 << 20) / static_cast<int>(block.size() * 8); ++i) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  fake::FakeBackend fb;
  fb.start();
  fb.analysis().setSinkMode(true);
  double ours = 0, theirs = 0;
  long growthKb = 0;
  bool curlFirst = false;
  for (auto _ : state) {
    // Ours and curl take turns going first, so neither always meets the warmer cache.
    double c = curlFirst ? curlPut(file.string(), fb.objectUrl("big/curl.bin")) : 0;
    const long rssBefore = kbField("VmRSS:");
    const double s = ourPut(file.string(), fb.objectUrl("big/ours.bin"));
    growthKb = std::max(growthKb, kbField("VmHWM:") - rssBefore);
    if (!curlFirst) c = curlPut(file.string(), fb.objectUrl("big/curl.bin"));
    curlFirst = !curlFirst;
    ours += s;
    theirs += c;
    state.SetIterationTime(s);
  }
  const double mb = 256.0 * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = mb / ours;
  state.counters["curl_MBps"] = mb / theirs;
  state.counters["put_vs_curl"] = (mb / ours) / (mb / theirs);
  state.counters["rss_growth_MB"] = static_cast<double>(growthKb) / 1024.0;
  fs::remove_all(dir);
}

void BM_ChunkedRun(benchmark::State& state) {
  const std::string film = film360();
  const fs::path root = fs::temp_directory_path() / "quimbrel-bench-analysis";
  fs::remove_all(root);
  fs::create_directories(root);
  setAppDirOverride(root);
  fake::FakeBackend fb;
  fb.start();
  App app;
  auto sink = std::make_shared<TimingSink>();
  auto wc = std::make_shared<WindowContext>();
  wc->events = sink;
  app.setWindowContext(wc);

  double run = 0, bare = 0, overheadMax = 0, windowVsBareMax = 0, putRatio = 0;
  int pieces = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lk(sink->mu_);
      sink->exporting.clear();
      sink->annotating.clear();
      sink->done.clear();
    }
    // The bare work goes before the run in every other iteration, so a machine whose load drifts
    // weighs on both sides alike.
    const bool bareFirst = state.iterations() > 1 && (pieces / 3) % 2 == 1;
    const fs::path chunk = root / "projects" / "bench" / "chunk";
    fs::create_directories(chunk);
    double cuts[3] = {0, 0, 0}, ups[3] = {0, 0, 0};
    double ours = 0, theirs = 0;
    auto bareWork = [&] {
      for (int i = 0; i < 3; ++i) {
        const std::string clip = (chunk / ("bare_" + std::to_string(i) + ".mp4")).string();
        cuts[i] = bareCut(film, clip, i * 600.0, 600);
        ups[i] = curlPut(clip, fb.objectUrl("bare/" + std::to_string(i) + ".mp4"));
        // A clip uploads in milliseconds: take turns five times each for the throughput figure.
        for (int k = 0; k < 5; ++k) {
          if (k % 2 == 1) theirs += curlPut(clip, fb.objectUrl("bare/" + std::to_string(i) + ".mp4"));
          ours += ourPut(clip, fb.objectUrl("ours/" + std::to_string(i) + ".mp4"));
          if (k % 2 == 0) theirs += curlPut(clip, fb.objectUrl("bare/" + std::to_string(i) + ".mp4"));
        }
        bare += cuts[i] + ups[i];
      }
    };
    if (bareFirst) bareWork();
    const auto t0 = BClock::now();
    StartChunkedAnalysis(app, film, "bench", "", fb.url());
    waitForAnalysisIdle(app, "bench", std::chrono::minutes(30));
    const double r = std::chrono::duration<double>(BClock::now() - t0).count();
    state.SetIterationTime(r);
    run += r;
    if (!bareFirst) bareWork();
    for (int i = 0; i < 3; ++i) {
      std::lock_guard<std::mutex> lk(sink->mu_);
      // The run's own cut is the time from its export to its annotation; what follows it besides
      // the upload is the work of the run itself.
      const double window = std::chrono::duration<double>(sink->done[i] - sink->exporting[i]).count();
      const double runCut = std::chrono::duration<double>(sink->annotating[i] - sink->exporting[i]).count();
      overheadMax = std::max(overheadMax, (window - runCut - ups[i]) / (runCut + ups[i]));
      windowVsBareMax = std::max(windowVsBareMax, window / (cuts[i] + ups[i]));
      ++pieces;
    }
    putRatio = theirs / ours;
  }
  state.counters["run_s"] = run / static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare / static_cast<double>(state.iterations());
  state.counters["vs_bare"] = run / bare;
  state.counters["overhead_max"] = overheadMax;
  state.counters["window_vs_bare_max"] = windowVsBareMax;
  state.counters["put_vs_curl"] = putRatio;
  fb.stop();
  fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_Put256MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_ChunkedRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK_MAIN();
