// Face embeddings a second with the real ONNX Runtime library: one face at a time on one task, and
// a folder of 224 x 224 crops through the four-worker pool (each run on two ONNX Runtime threads).
// The model is the benchmark stand-in "bench_face_model.onnx" (a convolution stack of about the
// compute of a light face-recognition network) unless QUIMBREL_BENCH_FACE_MODEL names another.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/files.h"
#include "core/image.h"
#include "roles/embeddings.h"
#include "shell/app.h"
#include "shell/config.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

constexpr int kCrops = 64;

struct Setup {
  fs::path dir;
  fs::path faces;
  OrtSessionPtr session;
};

const Setup& setup() {
  static Setup s = [] {
    Setup out;
    out.dir = fs::temp_directory_path() / ("quimbrel-bench-embed-" + std::to_string(::getpid()));
    fs::create_directories(out.dir / "bin");
    fs::create_directories(out.dir / "faces");
    out.faces = out.dir / "faces";
    const auto exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    const char* model = std::getenv("QUIMBREL_BENCH_FACE_MODEL");
    fs::create_symlink(exeDir / "bin" / "libonnxruntime.so.1", out.dir / "bin" / "libonnxruntime.so.1");
    fs::create_symlink(model != nullptr ? fs::path(model) : fs::path(QUIMBREL_FACE_MODELS) / "bench_face_model.onnx",
                       out.dir / "bin" / "arcface.onnx");
    setAppDirOverride(out.dir);
    auto s = getOrtSession();
    if (!s.ok()) {
      std::fprintf(stderr, "session: %s\n", s.error().what());
      std::exit(1);
    }
    out.session = *s;
    // Crops alike enough that none is dropped as isolated.
    std::mt19937 rng(1);
    for (int i = 0; i < kCrops; ++i) {
      Image img = Image::makeRGBA(224, 224);
      for (int y = 0; y < 224; ++y)
        for (int x = 0; x < 224; ++x) {
          std::uint8_t* p = img.rgbaAt(x, y);
          p[0] = static_cast<std::uint8_t>((x + y) / 2);
          p[1] = static_cast<std::uint8_t>(x ^ y);
          p[2] = static_cast<std::uint8_t>(rng() % 16 + 100);
        }
      auto jpeg = encodeJpeg(img, 85);
      (void)writeFile(out.faces / ("f" + std::to_string(1000 + i) + ".jpg"), *jpeg, 0644);
    }
    std::atexit([] { std::error_code ec; fs::remove_all(setup().dir, ec); });
    return out;
  }();
  return s;
}

void BM_ProcessOneFace(benchmark::State& state) {
  const auto& s = setup();
  std::vector<float> buf(kFaceInputValues);
  const std::string path = (s.faces / "f1000.jpg").string();
  for (auto _ : state) {
    auto r = processOneFace(*s.session, path, "f1000.jpg", buf);
    if (!r.ok()) state.SkipWithError(r.error().what());
  }
  state.counters["faces/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ExtractFaceEmbeddingsFolder(benchmark::State& state) {
  const auto& s = setup();
  App app;
  for (auto _ : state) {
    auto r = extractFaceEmbeddings(app, s.faces.string(), "bench", background());
    if (!r.ok() || r->size() != static_cast<std::size_t>(kCrops)) state.SkipWithError("folder run failed");
  }
  state.counters["faces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCrops, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ProcessOneFace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractFaceEmbeddingsFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
