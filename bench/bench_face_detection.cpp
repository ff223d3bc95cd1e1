// Face detection speed on 960 x 540 film frames, three rotations a frame: the straightforward
// cascade evaluation on one core, the detector on one core, and the detector over all cores (one
// frame a worker, the way the role step's detection pool runs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "core/image.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "tests/roles/reference_cascade.h"

using namespace q;

namespace {

struct Frames {
  std::vector<std::vector<std::uint8_t>> gray;
  std::shared_ptr<PicoCascade> cascade;
};

const Frames& frames() {
  static Frames f = [] {
    Frames out;
    auto c = PicoCascade::unpack(faceCascadeData());
    if (!c.ok()) {
      std::fprintf(stderr, "cascade: %s\n", c.error().what());
      std::exit(1);
    }
    out.cascade = *c;
    for (const char* name : {"astronaut_960x540.jpg", "astronaut_960x540_b.jpg"}) {
      auto img = decodeImageFile(std::string(QUIMBREL_FACE_FRAMES) + "/" + name);
      if (!img.ok() || img->width != 960 || img->height != 540) {
        std::fprintf(stderr, "frame %s: %s\n", name, img.ok() ? "not 960x540" : img.error().what());
        std::exit(1);
      }
      out.gray.push_back(grayBytes(*img));
    }
    return out;
  }();
  return f;
}

GrayFrame frameAt(std::size_t i) {
  const auto& g = frames().gray[i % frames().gray.size()];
  return GrayFrame{g.data(), 540, 960, 960};
}

void BM_ReferenceOneCore(benchmark::State& state) {
  const auto& c = *frames().cascade;
  std::size_t i = 0, dets = 0;
  for (auto _ : state) {
    const GrayFrame f = frameAt(i++);
    for (double rot : kFaceRotations) dets += q::testing::referenceRunCascade(c, f, kCropCascadeParams, rot).size();
  }
  benchmark::DoNotOptimize(dets);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DetectorOneCore(benchmark::State& state) {
  const auto& c = *frames().cascade;
  std::size_t i = 0, dets = 0;
  for (auto _ : state) {
    const GrayFrame f = frameAt(i++);
    dets += clusterDetections(runCascadeRotations(c, f, kCropCascadeParams, kFaceRotations, false), kFaceMergeIoU)
                .size();
  }
  benchmark::DoNotOptimize(dets);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// 2,400 frames (a film sampled every 3 s for two hours) over `threads` workers; each frame's three
// rotations run in parallel as detectFacesWithCrops runs them.
void BM_DetectorFilm(benchmark::State& state) {
  const auto& c = *frames().cascade;
  const int threads = static_cast<int>(state.range(0));
  constexpr int kFrames = 2400;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<std::size_t> dets{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < kFrames;) {
          const GrayFrame f = frameAt(static_cast<std::size_t>(i));
          dets += clusterDetections(runCascadeRotations(c, f, kCropCascadeParams, kFaceRotations, true),
                                    kFaceMergeIoU)
                      .size();
        }
      });
    }
    for (auto& t : pool) t.join();
    benchmark::DoNotOptimize(dets.load());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

// The whole per-frame step as the role step runs it: decode the JPEG, three rotations in parallel,
// merge, and write the crops.
void BM_DetectFacesWithCropsFrame(benchmark::State& state) {
  const auto& c = *frames().cascade;
  const auto dir = std::filesystem::temp_directory_path() / ("quimbrel-bench-crops-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string frame = std::string(QUIMBREL_FACE_FRAMES) + "/astronaut_960x540.jpg";
  std::size_t faces = 0;
  for (auto _ : state) faces += detectFacesWithCrops(frame, dir.string(), "frame_000001.jpg", c).size();
  std::filesystem::remove_all(dir);
  if (faces != static_cast<std::size_t>(state.iterations())) state.SkipWithError("the face was not found");
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DetectFacesWithCropsFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectorOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectorFilm)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
