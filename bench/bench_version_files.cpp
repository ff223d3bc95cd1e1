// Changing one script version of a large history: UpdateScriptVersion on a 200-version file of
// about 10 MB against the least any whole-file rewrite costs (reading the same bytes and writing
// them back atomically). Time should stay within 3x of that, the memory the change adds within
// 4x the file's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "shell/config.h"
#include "writing/versions.h"

namespace fs = std::filesystem;
using namespace q;

namespace {

constexpr int kVersions = 200;

// Resident-set figures of this process in bytes; the peak is reset by writing 5 to clear_refs.
std::size_t statusBytes(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stoull(line.substr(k.size())) * 1024;
  return 0;
}
// Freed memory goes back to the system before every measured call, ours and the baseline alike:
// both then pay for the memory they touch, and the peak shows what one call adds.
void resetPeak() {
  ::malloc_trim(0);
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// A chapter list as the script screen stores it: about 50 KB of compact JSON with shot lists.
std::string chapterContent(int seed) {
  json chapters = json::array();
  for (int c = 0; c < 6; ++c) {
    json shots = json::array();
    for (int s = 0; s < 40; ++s) {
      shots.push_back({{"shot_id", std::string("S") + std::to_string(c) + "-" + std::to_string(s)},
                       {"text", std::string("雨夜里他推开门，灯光落在旧照片上。<") + std::to_string(seed + s) + ">"},
                       {"highlight", "false"},
                       {"start", "00:01:02.000"},
                       {"end", "00:01:05.500"}});
    }
    chapters.push_back({{"chapter_index", c}, {"title", std::string("第") + std::to_string(c) + "章"}, {"summary", "概要 & 线索"},
                        {"script", shots.dump()}});
  }
  return chapters.dump();
}

struct Setup {
  fs::path root, dir, file;
  std::string content;
  std::size_t size = 0;

  Setup() {
    root = fs::temp_directory_path() / ("bench-versions-" + std::to_string(::getpid()));
    fs::remove_all(root);
    dir = root / "projects" / "P";
    fs::create_directories(dir);
    setAppDirOverride(root);
    for (int i = 0; i < kVersions; ++i) SaveScriptVersion(dir.string(), chapterContent(i), "中文");
    file = dir / "script_versions.json";
    size = fs::file_size(file);
    content = chapterContent(7);
  }
  ~Setup() { fs::remove_all(root); }
};

Setup& setup() {
  static Setup s;
  return s;
}

double bareRewriteSeconds() {
  ::malloc_trim(0);
  const auto t0 = std::chrono::steady_clock::now();
  auto bytes = readFile(setup().file);
  (void)atomicWriteFile(setup().file, *bytes, 0644);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BareReadAndAtomicWrite(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    state.ResumeTiming();
    auto bytes = readFile(s.file);
    benchmark::DoNotOptimize(atomicWriteFile(s.file, *bytes, 0644));
  }
  state.counters["file_MB"] = static_cast<double>(s.size) / 1e6;
}

void BM_UpdateScriptVersion(benchmark::State& state) {
  auto& s = setup();
  double ours = 0, bare = 0;
  std::size_t peak = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetPeak();
    const std::size_t before = statusBytes("VmRSS");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    std::string r = UpdateScriptVersion(s.dir.string(), kVersions / 2, s.content, "中文");
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    peak = std::max(peak, statusBytes("VmHWM") - before);
    if (r.find("\"success\":true") == std::string::npos) state.SkipWithError(r.substr(0, 200).c_str());
    bare += bareRewriteSeconds();  // the baseline, measured beside each call
    state.ResumeTiming();
    ++n;
  }
  state.counters["file_MB"] = static_cast<double>(s.size) / 1e6;
  state.counters["x_bare_time"] = ours / bare;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_x_file"] = static_cast<double>(peak) / static_cast<double>(s.size);
}

}  // namespace

// The machine may be shared: the median of five runs is reported.
BENCHMARK(BM_BareReadAndAtomicWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpdateScriptVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
