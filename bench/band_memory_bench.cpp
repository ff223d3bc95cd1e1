// Peak memory of the band check's ffmpeg children (summed over those running at once) on a
// 5-minute and a 120-minute film of the same picture: the check must not grow with the length.
// Counters: peak_mb for each film; the long film's run also reports ratio (120 min / 5 min) and
// fails when it is over 1.5.
#include <benchmark/benchmark.h>

#include "bench_child_rss.h"
#include "bench_films.h"
#include "media/frame_detect.h"
#include "media/probe.h"

using namespace q;

namespace {

std::string bandFilm(int minutes) {
  const std::string d = std::to_string(minutes * 60);
  return q::bench::benchFilm("band_" + std::to_string(minutes) + "min_320x180.mp4",
                             {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=" + d, "-f", "lavfi", "-i",
                              "sine=f=440:sample_rate=44100:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-g",
                              "250", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"});
}

double peakMb(const std::string& film) {
  const double duration = *probeVideoDuration(film);
  q::bench::ChildRss rss;
  rss.start();
  benchmark::DoNotOptimize(detectHardSubtitle(film, 180, duration));
  return rss.stopMb();
}

double gShortPeak = 0;

void BM_BandCheckPeakMemory(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const std::string film = bandFilm(minutes);
  double peak = 0;
  for (auto _ : state) peak = std::max(peak, peakMb(film));
  state.counters["peak_mb"] = peak;
  if (minutes == 5) gShortPeak = peak;
  if (minutes == 120 && gShortPeak > 0) {
    state.counters["ratio"] = peak / gShortPeak;
    if (peak > gShortPeak * 1.5) state.SkipWithError("the band check's memory grows with the film's length");
  }
}

}  // namespace

BENCHMARK(BM_BandCheckPeakMemory)->Arg(5)->Arg(120)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
