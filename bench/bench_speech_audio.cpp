// Wall time of the narration-audio work against the bare ffmpeg commands it wraps: levelling one
// 60-s MP3 (measure, re-encode), a project pass over 40 files and the second pass over the same
// files (nothing left to do), a same-format join (stream copy) and an MP3+WAV join (the concat
// filter). Each "Bare" benchmark is the baseline of the one before it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/process.h"
#include "shell/config.h"
#include "speech/concat.h"
#include "speech/loudness.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

void ff(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = runProcess(o);
  if (!r.ok()) {
    std::cerr << "[bench_speech_audio] ffmpeg failed: " << r.err << "\n";
    std::exit(1);
  }
}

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

void BM_Level60sMp3(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    setup().clearAudio();
    setup().put("long.mp3", "shot_1.mp3");
    state.ResumeTiming();
    benchmark::DoNotOptimize(NormalizeProjectTtsAudio(setup().project.string()));
  }
}

void BM_Level60sMp3_Bare(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    setup().clearAudio();
    const fs::path f = setup().put("long.mp3", "shot_1.mp3");
    state.ResumeTiming();
    barePair(f);
  }
}

void put40() {
  setup().clearAudio();
  for (int i = 0; i < 40; ++i) setup().put("short.mp3", "shot_" + std::to_string(i) + ".mp3");
}

void BM_Pass40Files(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    put40();
    state.ResumeTiming();
    benchmark::DoNotOptimize(NormalizeProjectTtsAudio(setup().project.string()));
  }
}

void BM_Pass40Files_Bare(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    put40();
    state.ResumeTiming();
    for (int i = 0; i < 40; ++i) barePair(setup().audio / ("shot_" + std::to_string(i) + ".mp3"));
  }
}

void BM_Pass40Files_Second(benchmark::State& state) {
  put40();
  (void)NormalizeProjectTtsAudio(setup().project.string());
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeProjectTtsAudio(setup().project.string()));
}

void BM_JoinSameFormat(benchmark::State& state) {
  setup().clearAudio();
  setup().put("long.mp3", "a.mp3");
  setup().put("long.mp3", "b.mp3");
  for (auto _ : state) benchmark::DoNotOptimize(ConcatAudioFiles(setup().project.string(), "a.mp3", "b.mp3", "out.mp3"));
}

void BM_JoinSameFormat_BareCopy(benchmark::State& state) {
  setup().clearAudio();
  setup().put("long.mp3", "a.mp3");
  setup().put("long.mp3", "b.mp3");
  const fs::path list = setup().audio / "list.txt";
  std::FILE* f = std::fopen(list.c_str(), "w");
  std::fputs("file 'a.mp3'\nfile 'b.mp3'\n", f);
  std::fclose(f);
  for (auto _ : state) {
    ff({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", (setup().audio / "out.mp3").string()});
  }
}

void BM_JoinMp3Wav(benchmark::State& state) {
  setup().clearAudio();
  setup().put("long.mp3", "a.mp3");
  setup().put("long.wav", "b.wav");
  for (auto _ : state) benchmark::DoNotOptimize(ConcatAudioFiles(setup().project.string(), "a.mp3", "b.wav", "out.mp3"));
}

void BM_JoinMp3Wav_BareFilter(benchmark::State& state) {
  setup().clearAudio();
  setup().put("long.mp3", "a.mp3");
  setup().put("long.wav", "b.wav");
  const std::string fmt = "aformat=sample_rates=44100:channel_layouts=stereo";
  for (auto _ : state) {
    ff({"-i", (setup().audio / "a.mp3").string(), "-i", (setup().audio / "b.wav").string(), "-filter_complex",
        "[0:a:0]" + fmt + "[a0];[1:a:0]" + fmt + "[a1];[a0][a1]concat=n=2:v=0:a=1[out]", "-map", "[out]", "-c:a",
        "libmp3lame", "-b:a", "128k", (setup().audio / "out.mp3").string()});
  }
}

}  // namespace

BENCHMARK(BM_Level60sMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Level60sMp3_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Pass40Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Pass40Files_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Pass40Files_Second)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_JoinSameFormat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_JoinSameFormat_BareCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_JoinMp3Wav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_JoinMp3Wav_BareFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
