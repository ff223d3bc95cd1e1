// Wall time of the narration-audio work against the bare ffmpeg commands it wraps: levelling one
// 60-s MP3 (measure, re-encode), a project pass over 40 files and the second pass over the same
// files (nothing left to do), a same-format join (stream copy) and an MP3+WAV join (the concat
// filter). Each benchmark runs its baseline alternately with it; "ratio" is ours over the baseline
// (for the second pass: over the first pass).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <iostream>

#include "bench_ffmpeg.h"
#include "core/process.h"
#include "shell/config.h"
#include "speech/concat.h"
#include "speech/loudness.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

void ff(const std::vector<std::string>& args) { bench::ffmpegOrExit(args, "bench_speech_audio"); }

struct Setup {
  fs::path root, project, audio, fixtures;
  Setup() {
    root = fs::temp_directory_path() / ("bench-speech-" + std::to_string(::getpid()));
    fs::create_directories(root / "projects" / "p" / "audio");
    setAppDirOverride(root);
    project = root / "projects" / "p";
    audio = project / "audio";
    fixtures = root / "fixtures";
    fs::create_directories(fixtures);
    // Quiet narration-like sound: a tone at about -31 dB.
    ff({"-f", "lavfi", "-i", "sine=f=440:sample_rate=44100:d=60", "-af", "volume=-10dB", "-ac", "2", "-c:a",
        "libmp3lame", "-b:a", "128k", (fixtures / "long.mp3").string()});
    ff({"-f", "lavfi", "-i", "sine=f=440:sample_rate=44100:d=3", "-af", "volume=-10dB", "-ac", "1", "-c:a",
        "libmp3lame", "-b:a", "128k", (fixtures / "short.mp3").string()});
    ff({"-f", "lavfi", "-i", "sine=f=330:sample_rate=16000:d=60", "-ac", "1", "-c:a", "pcm_s16le",
        (fixtures / "long.wav").string()});
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void clearAudio() const {
    fs::remove_all(audio);
    fs::create_directories(audio);
  }
  fs::path put(const std::string& fixture, const std::string& name) const {
    fs::copy_file(fixtures / fixture, audio / name, fs::copy_options::overwrite_existing);
    return audio / name;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The bare pair the levelling runs: volumedetect, then the re-encode with the gain.
void barePair(const fs::path& file) {
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-i", file.string(), "-af", "volumedetect", "-f", "null", "-"};
  (void)runProcess(o);
  ff({"-i", file.string(), "-vn", "-af", "volume=15.00dB", "-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a",
      "128k", (file.parent_path() / "bare.norm.mp3").string()});
  fs::rename(file.parent_path() / "bare.norm.mp3", file);
}

double secondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours and the baseline alternate within each iteration (each after its own untimed preparation),
// so both see the same load; the time reported is ours, the counters the baseline and the ratio
// of the totals.
void paired(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& ours,
            const std::function<void()>& preparebare, const std::function<void()>& bare) {
  double o = 0, b = 0;
  for (auto _ : state) {
    prepare();
    const double t = secondsOf(ours);
    preparebare();
    b += secondsOf(bare);
    o += t;
    state.SetIterationTime(t);
  }
  state.counters["bare_ms"] = b * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = o / b;
}

void one60() {
  setup().clearAudio();
  setup().put("long.mp3", "shot_1.mp3");
}

void put40() {
  setup().clearAudio();
  for (int i = 0; i < 40; ++i) setup().put("short.mp3", "shot_" + std::to_string(i) + ".mp3");
}

void BM_Level60sMp3(benchmark::State& state) {
  paired(
      state, one60, [] { (void)NormalizeProjectTtsAudio(setup().project.string()); }, one60,
      [] { barePair(setup().audio / "shot_1.mp3"); });
}

void BM_Pass40Files(benchmark::State& state) {
  paired(
      state, put40, [] { (void)NormalizeProjectTtsAudio(setup().project.string()); }, put40,
      [] {
        for (int i = 0; i < 40; ++i) barePair(setup().audio / ("shot_" + std::to_string(i) + ".mp3"));
      });
}

// The second pass over levelled files, against the first pass over the same files.
void BM_Pass40FilesSecond(benchmark::State& state) {
  paired(
      state,
      [] {
        put40();
        (void)NormalizeProjectTtsAudio(setup().project.string());
      },
      [] { (void)NormalizeProjectTtsAudio(setup().project.string()); }, put40,
      [] { (void)NormalizeProjectTtsAudio(setup().project.string()); });
}

void twoInputs(const char* second) {
  setup().clearAudio();
  setup().put("long.mp3", "a.mp3");
  setup().put(second, std::string("b") + fs::path(second).extension().string());
}

void BM_JoinSameFormat(benchmark::State& state) {
  const fs::path list = setup().audio / "list.txt";
  paired(
      state, [] { twoInputs("long.mp3"); },
      [] { (void)ConcatAudioFiles(setup().project.string(), "a.mp3", "b.mp3", "out.mp3"); },
      [&] {
        twoInputs("long.mp3");
        std::FILE* f = std::fopen(list.c_str(), "w");
        std::fputs("file 'a.mp3'\nfile 'b.mp3'\n", f);
        std::fclose(f);
      },
      [&] {
        ff({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", (setup().audio / "out.mp3").string()});
      });
}

void BM_JoinMp3Wav(benchmark::State& state) {
  const std::string fmt = "aformat=sample_rates=44100:channel_layouts=stereo";
  paired(
      state, [] { twoInputs("long.wav"); },
      [] { (void)ConcatAudioFiles(setup().project.string(), "a.mp3", "b.wav", "out.mp3"); },
      [] { twoInputs("long.wav"); },
      [&] {
        ff({"-i", (setup().audio / "a.mp3").string(), "-i", (setup().audio / "b.wav").string(), "-filter_complex",
            "[0:a:0]" + fmt + "[a0];[1:a:0]" + fmt + "[a1];[a0][a1]concat=n=2:v=0:a=1[out]", "-map", "[out]", "-c:a",
            "libmp3lame", "-b:a", "128k", (setup().audio / "out.mp3").string()});
      });
}

}  // namespace

BENCHMARK(BM_Level60sMp3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_Pass40Files)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_Pass40FilesSecond)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_JoinSameFormat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);
BENCHMARK(BM_JoinMp3Wav)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

BENCHMARK_MAIN();
