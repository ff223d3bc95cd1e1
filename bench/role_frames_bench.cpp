// Wall time of the role frame steps against the bare ffmpeg command each runs:
//  - ExtractRoleFrames on the 10-minute 1080p film (full decoding);
//  - ExtractAndDetectRoleFrames on a 10-minute film with a face, once with keyframes 25 s apart
//    (full decoding) and once 5 s apart (keyframe mode), each against its own bare command and
//    against the fair anchor: that command with the same face examination beside it in a process
//    of its own (bench_frame_examiner), reading the frames the command writes. The step, the bare
//    command, the pair and the step's two probes alone run in rounds of a rotating order;
//    medians and ratios are printed at the end. The counter "lag_s" is how long after ffmpeg's
//    last progress line the face step's end event came.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "bench_films.h"
#include "bench_pair.h"
#include "core/events.h"
#include "core/numbers.h"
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
  void record(const std::string& name, double secs) { seconds[name].push_back(secs); }
  double median(const std::string& name) const {
    auto it = seconds.find(name);
    return it == seconds.end() ? 0 : bench::medianOf(it->second);
  }
  fs::path root;
  std::shared_ptr<TimingSink> sink;
  App app;
  std::map<std::string, std::vector<double>> seconds;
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
    o.argv = roleFrameArgs(ffmpegFilePath(film), (out / "frame_%06d.jpg").string(), keyframes);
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

std::vector<std::string> bareArgs(const std::string& film, const fs::path& dir, bool keyframes) {
  auto a = roleFrameArgs(ffmpegFilePath(film), (dir / "frame_%06d.jpg").string(), keyframes);
  a.insert(a.begin(), findFFmpeg());
  return a;
}

// Rounds of the combined step, its bare command and the pair, on the film with keyframes `gop`
// frames apart, in a rotating order.
void combinedRounds(benchmark::State& state, int gop, const std::string& mode) {
  Bench& b = bench();
  const std::string film = facesFilm(gop);
  const bool keyframes = gop <= 50;
  const fs::path dir = b.root / "pair";
  const std::string examiner = (fs::read_symlink("/proc/self/exe").parent_path() / "bench_frame_examiner").string();
  std::string answer, examined;
  double lag = 0;
  const std::function<bool()> runs[] = {
      [&] {
        const auto t0 = Clock::now();
        answer = ExtractAndDetectRoleFrames(b.app, film, b.project(), "B");
        b.record(mode + "_Step", std::chrono::duration<double>(Clock::now() - t0).count());
        lag = std::max(lag, b.sink->lagSeconds());
        return json::parse(answer).value("success", false);
      },
      [&] {
        fs::remove_all(dir);
        fs::create_directories(dir);
        ProcessOptions o;
        o.argv = bareArgs(film, dir, keyframes);
        o.captureStdout = false;
        o.captureStderr = false;
        o.onStdoutLine = [](std::string_view) {};
        const auto t0 = Clock::now();
        const bool ok = runProcess(o).ok();
        b.record(mode + "_Bare", std::chrono::duration<double>(Clock::now() - t0).count());
        return ok;
      },
      [&] {
        fs::remove_all(dir);
        fs::create_directories(dir / "crops");
        const auto t = bench::runPair(bareArgs(film, dir, keyframes), {examiner, "crops", dir.string(), (dir / "crops").string()});
        b.record(mode + "_Pair", t.seconds);
        b.record(mode + "_PairFFmpeg", t.ffmpegSeconds);
        examined = t.examinerSays;
        return t.ok;
      },
      [&] {
        // The step's two probes alone (the film's length, then its keyframes), as it runs them
        // before ffmpeg: work the bare command does not do.
        const auto t0 = Clock::now();
        const std::string input = ffmpegFilePath(film);
        const auto length = probeRoleFilm(input);
        (void)probeKeyframes(findFFprobe(), input, background(), length.ok() ? length->duration : 600);
        b.record(mode + "_Probe", std::chrono::duration<double>(Clock::now() - t0).count());
        return true;
      }};
  std::size_t round = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < std::size(runs); ++k) {
      if (!runs[(round + k) % std::size(runs)]()) state.SkipWithError("a run failed");
    }
    ++round;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  checkSuccess(state, answer);
  state.counters["lag_s"] = lag;
  state.SetLabel("pair " + examined);
}

void BM_FramesWithFaces_FullDecoding_Rounds(benchmark::State& state) { combinedRounds(state, 250, "FullDecoding"); }
void BM_FramesWithFaces_KeyframeMode_Rounds(benchmark::State& state) { combinedRounds(state, 50, "KeyframeMode"); }
// The same film decoded in full, to show what keyframe mode saves.
void BM_FramesWithFaces_KeyframeFilmInFull_BareFFmpeg(benchmark::State& state) {
  bareFrames(state, facesFilm(50), false);
}

void printRatios() {
  Bench& b = bench();
  for (const char* mode : {"FullDecoding", "KeyframeMode"}) {
    const std::string m = mode;
    for (const char* what : {"_Step", "_Bare", "_Pair", "_PairFFmpeg", "_Probe"}) {
      std::string runs;
      for (double v : b.seconds[m + what]) runs += " " + formatFixed(v, 2);
      std::printf("[bench] %-26s median %7.2f s; runs:%s\n", (m + what).c_str(), b.median(m + what), runs.c_str());
    }
    const double step = b.median(m + "_Step"), pair = b.median(m + "_Pair"), bare = b.median(m + "_Bare");
    std::printf("[bench] %s: step / pair (fair anchor) %6.3f (target <= 1.1); step / bare ffmpeg (old) %6.3f; "
                "pair / bare %6.3f\n",
                mode, pair > 0 ? step / pair : 0, bare > 0 ? step / bare : 0, bare > 0 ? pair / bare : 0);
    const double probe = b.median(m + "_Probe");
    std::printf("[bench] %s: the step's probes %5.2f s, (step - probes) / pair %6.3f\n", mode, probe,
                pair > 0 ? (step - probe) / pair : 0);
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("[bench] load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

BENCHMARK(BM_ExtractRoleFrames_Ours)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractRoleFrames_BareFFmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FramesWithFaces_FullDecoding_Rounds)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FramesWithFaces_KeyframeMode_Rounds)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FramesWithFaces_KeyframeFilmInFull_BareFFmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  printRatios();
  benchmark::Shutdown();
  return 0;
}
