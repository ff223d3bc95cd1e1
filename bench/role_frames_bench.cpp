// Wall time of the role frame steps against the bare ffmpeg command each runs:
//  - ExtractRoleFrames on the 10-minute 1080p film (full decoding);
//  - ExtractAndDetectRoleFrames on a 10-minute film with a face, once with keyframes 25 s apart
//    (full decoding) and once 5 s apart (keyframe mode), each against its own bare command; the
//    counter "lag_s" is how long after ffmpeg's last progress line the face step's end event came.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "bench_films.h"
#include "core/events.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/tools.h"
#include "roles/role_frames.h"
#include "roles/role_steps.h"
#include "shell/app.h"
#include "shell/config.h"

using namespace q;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A face moving over busy pictures, 1280 x 720 at 10 fps.
std::string facesFilm(int gop) {
  return bench::benchFilm(
      "faces720_600s_g" + std::to_string(gop) + ".mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=10:d=600", "-loop", "1", "-i",
       std::string(QUIMBREL_FACE_FRAMES) + "/astronaut_960x540.jpg", "-filter_complex",
       "[1]scale=480:270[a];[0][a]overlay=x='100+300*(1+sin(t/7))':y=200:shortest=1", "-c:v", "libx264", "-preset",
       "veryfast", "-crf", "30", "-g", std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold",
       "0", "-pix_fmt", "yuv420p"});
}

// Notes when events arrive: the last ffmpeg progress line and the face step's end.
class TimingSink final : public EventSink {
 public:
  void emit(const std::string& name, const json& data) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (name == "role-frames-progress" && !data.contains("done")) lastFrames_ = Clock::now();
    if (name == "role-faces-progress" && data.contains("done")) facesDone_ = Clock::now();
  }
  double lagSeconds() const {
    std::lock_guard<std::mutex> lk(mu_);
    return std::chrono::duration<double>(facesDone_ - lastFrames_).count();
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point lastFrames_{}, facesDone_{};
};

struct Bench {
  Bench() {
    root = fs::temp_directory_path() / "quimbrel-bench-role-frames";
    fs::remove_all(root);
    fs::create_directories(root / "projects" / "p");
    setAppDirOverride(root);
    sink = std::make_shared<TimingSink>();
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
  }
  std::string project() const { return (root / "projects" / "p").string(); }
  fs::path root;
  std::shared_ptr<TimingSink> sink;
  App app;
};

Bench& bench() {
  static Bench b;
  return b;
}

void bareFrames(benchmark::State& state, const std::string& film, bool keyframes) {
  const fs::path out = bench().root / "bare";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    ProcessOptions o;
    o.argv = roleFrameArgs(*ffmpegInputPath(film), (out / "frame_%06d.jpg").string(), keyframes);
    o.argv.insert(o.argv.begin(), findFFmpeg());
    o.captureStdout = false;
    o.captureStderr = false;
    o.onStdoutLine = [](std::string_view) {};
    if (!runProcess(o).ok()) state.SkipWithError("ffmpeg failed");
  }
}

void checkSuccess(benchmark::State& state, const std::string& answer) {
  auto j = json::parse(answer);
  if (j.value("success", false) != true) state.SkipWithError(answer.c_str());
  state.counters["frames"] = j.value("frameCount", 0);
  if (j.contains("faceCount")) state.counters["faces"] = j.value("faceCount", 0);
}

void BM_ExtractRoleFrames_Ours(benchmark::State& state) {
  std::string answer;
  for (auto _ : state) answer = ExtractRoleFrames(bench().app, bench::film1080(), bench().project(), "B");
  checkSuccess(state, answer);
}

void BM_ExtractRoleFrames_BareFFmpeg(benchmark::State& state) { bareFrames(state, bench::film1080(), false); }

void combined(benchmark::State& state, int gop) {
  const std::string film = facesFilm(gop);
  std::string answer;
  double lag = 0;
  for (auto _ : state) {
    answer = ExtractAndDetectRoleFrames(bench().app, film, bench().project(), "B");
    lag = std::max(lag, bench().sink->lagSeconds());
  }
  checkSuccess(state, answer);
  state.counters["lag_s"] = lag;
}

void BM_FramesWithFaces_FullDecoding_Ours(benchmark::State& state) { combined(state, 250); }
void BM_FramesWithFaces_FullDecoding_BareFFmpeg(benchmark::State& state) { bareFrames(state, facesFilm(250), false); }
void BM_FramesWithFaces_KeyframeMode_Ours(benchmark::State& state) { combined(state, 50); }
void BM_FramesWithFaces_KeyframeMode_BareFFmpeg(benchmark::State& state) { bareFrames(state, facesFilm(50), true); }
// The same film decoded in full, to show what keyframe mode saves.
void BM_FramesWithFaces_KeyframeFilmInFull_BareFFmpeg(benchmark::State& state) {
  bareFrames(state, facesFilm(50), false);
}

}  // namespace

BENCHMARK(BM_ExtractRoleFrames_Ours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractRoleFrames_BareFFmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FramesWithFaces_FullDecoding_Ours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FramesWithFaces_FullDecoding_BareFFmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FramesWithFaces_KeyframeMode_Ours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FramesWithFaces_KeyframeMode_BareFFmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FramesWithFaces_KeyframeFilmInFull_BareFFmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
