// Wall time of the film probe (metadata with bars and band) on a 10-minute 1080p film, and of the
// scene split of a 600-second piece: this program's way (grabs side by side, a few at a time;
// all frame comparisons in one run) against one ffmpeg run per grab or pair, one after
// another. Both ways must give the same answer; a difference fails the benchmark.
#include <benchmark/benchmark.h>

#include "bench_films.h"
#include "core/process.h"
#include "media/metadata.h"
#include "media/segment_split.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

const std::string& film() { return q::bench::film1080(); }

std::string metadataText(const FrameDetectOptions& opt) {
  auto m = GetVideoMetadata(film(), opt);
  if (!m.ok()) return "error: " + m.error().message();
  return dumpJson(m->toJson());
}

std::string splitText(SsimMode mode) {
  auto s = splitPieceClip(film(), 600, 1, "00:10:00.000", "00:20:00.000", nullptr, mode);
  if (!s.ok()) return "error: " + s.error().message();
  return dumpJson(scenesJson(*s));
}

void checkSame(benchmark::State& state, const std::string& a, const std::string& b) {
  if (a != b) state.SkipWithError(("results differ:\n" + a + "\n" + b).c_str());
}

void BM_GetVideoMetadata_Ours(benchmark::State& state) {
  std::string got;
  for (auto _ : state) got = metadataText(FrameDetectOptions{});
  static const std::string reference = metadataText(FrameDetectOptions{1});
  checkSame(state, got, reference);
}

void BM_GetVideoMetadata_OneRunAtATime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metadataText(FrameDetectOptions{1}));
}

void BM_PieceSplit_Ours(benchmark::State& state) {
  std::string got;
  for (auto _ : state) got = splitText(SsimMode::Batch);
  static const std::string reference = splitText(SsimMode::Pairwise);
  checkSame(state, got, reference);
}

void BM_PieceSplit_OneRunPerPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(splitText(SsimMode::Pairwise));
}

}  // namespace

BENCHMARK(BM_GetVideoMetadata_Ours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GetVideoMetadata_OneRunAtATime)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PieceSplit_Ours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PieceSplit_OneRunPerPair)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
