// Face annotation of a 600-s piece with two faces on every frame (about 600 labels) against the bare
// ffmpeg runs it stands for, all measured in the same run:
//  - Sampling: the call's sampling run (frames examined meanwhile) against the bare command;
//  - Render: the call's render (a box and a label filter per face slot, moved by sendcmd) against
//    the same labels as one filter each, both as bare ffmpeg runs: wall time and peak memory;
//  - WholeCall: annotateChunkFaces against bare sampling plus an unlabelled render.
// The face model is the benchmark stand-in "bench_face_model.onnx" unless QUIMBREL_BENCH_FACE_MODEL
// names another. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "bench_films.h"
#include "core/files.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/tools.h"
#include "roles/embeddings.h"
#include "roles/face_annotate.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/roles_db.h"
#include "shell/app.h"
#include "shell/config.h"

extern char** environ;

using namespace q;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPiece = 600;

// Two faces (one mirrored) moving over busy pictures, 960 x 540 at 10 fps.
std::string twoFacesFilm() {
  return bench::benchFilm(
      "two_faces540_600s.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=960x540:r=10:d=600", "-loop", "1", "-framerate", "10", "-i",
       std::string(QUIMBREL_FACE_FRAMES) + "/astronaut_960x540.jpg", "-filter_complex",
       "[1]split[a0][b0];[a0]scale=480:270[a];[b0]hflip,scale=480:270[b];"
       "[0][a]overlay=x='80+80*sin(t/7)':y=10:shortest=1[t];[t][b]overlay=x=470:y='255+10*sin(t/5)':shortest=1",
       "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-g", "250", "-pix_fmt", "yuv420p"});
}

struct Measured {
  double seconds = 0;
  double peakMB = 0;
  bool ok = false;
};

// One bare program run, output to /dev/null: wall time and the child's peak resident memory.
Measured runMeasured(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  Measured m;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) == pid) {
      m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      m.peakMB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    }
  }
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  return m;
}

std::vector<std::string> withFFmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), findFFmpeg());
  return args;
}

struct Setup {
  fs::path root, project, chunk, frames;
  std::string film;
  App app;
  std::mutex mu;
  std::map<std::string, std::vector<double>> seconds;  // per benchmark, every iteration
  std::map<std::string, double> peakMB;
  FaceAnnotateReport lastReport;

  void record(const std::string& name, double s, double mb = 0) {
    std::lock_guard<std::mutex> lk(mu);
    seconds[name].push_back(s);
    if (mb > 0) peakMB[name] = std::max(peakMB[name], mb);
  }
  double best(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = seconds.find(name);
    if (it == seconds.end() || it->second.empty()) return 0;
    return *std::min_element(it->second.begin(), it->second.end());
  }
  double median(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = seconds.find(name);
    if (it == seconds.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::string framePattern() const { return ffmpegSequencePattern(frames.string(), "frame_%06d.jpg"); }
};

void fail(const std::string& what) {
  std::fprintf(stderr, "[bench] %s\n", what.c_str());
  std::exit(1);
}

// The role library: the astronaut's crops of the two source pictures, one role "AB23".
void makeLibrary(const fs::path& project) {
  const fs::path faces = project / "role_faces";
  fs::create_directories(faces);
  std::vector<std::string> names;
  for (const char* frame : {"astronaut_960x540.jpg", "astronaut_960x540_b.jpg"}) {
    for (const auto& d : detectFacesWithCrops(std::string(QUIMBREL_FACE_FRAMES) + "/" + frame, faces.string(), frame,
                                              *sharedFaceDetector()))
      names.push_back(fs::path(d.cropPath).filename().string());
  }
  auto session = getOrtSession();
  if (!session.ok()) fail("session: " + session.error().message());
  std::vector<FaceEmbedding> vectors;
  std::vector<float> buf;
  for (const auto& n : names) {
    auto e = processOneFace(**session, (faces / n).string(), n, buf);
    if (!e.ok()) fail("embedding: " + e.error().message());
    vectors.push_back(*e);
  }
  if (!SaveFaceEmbeddings(project.string(), vectors).ok()) fail("saving the vectors");
  RoleCluster r;
  r.ID = 1;
  r.Name = "宇航员";
  r.FaceCount = static_cast<std::int64_t>(names.size());
  r.Faces = names;
  r.RoleCode = "AB23";
  auto db = openRolesDB(project.string());
  if (!db.ok() || !dbSaveRoles(**db, {r}).ok()) fail("saving the role");
}

Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    out->root = fs::temp_directory_path() / ("quimbrel-bench-annotate-" + std::to_string(::getpid()));
    out->project = out->root / "projects" / "p";
    out->chunk = out->project / "chunk";
    out->frames = out->root / "frames";
    fs::create_directories(out->root / "bin");
    fs::create_directories(out->chunk);
    const auto exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    const char* model = std::getenv("QUIMBREL_BENCH_FACE_MODEL");
    fs::create_symlink(exeDir / "bin" / "libonnxruntime.so.1", out->root / "bin" / "libonnxruntime.so.1");
    fs::create_symlink(model != nullptr ? fs::path(model) : fs::path(QUIMBREL_FACE_MODELS) / "bench_face_model.onnx",
                       out->root / "bin" / "arcface.onnx");
    setAppDirOverride(out->root);
    out->film = twoFacesFilm();
    makeLibrary(out->project);
    return out;
  }();
  return *s;
}

// The frames of the piece, sampled once by the bare command, for the render runs.
void ensureFrames() {
  Setup& s = setup();
  if (fs::exists(s.frames / "frame_000600.jpg")) return;
  fs::remove_all(s.frames);
  fs::create_directories(s.frames);
  if (!runMeasured(withFFmpeg(annotationSampleArgs(*ffmpegInputPath(s.film), s.framePattern(), 0, kPiece))).ok)
    fail("sampling failed");
}

// The labels of the piece, from one call.
const FaceAnnotateReport& labels() {
  Setup& s = setup();
  if (s.lastReport.annotations.empty()) {
    const Status st = annotateChunkFaces(s.app, nullptr, s.film, (s.chunk / "chunk_000.mp4").string(),
                                         s.project.string(), 0, kPiece, &s.lastReport);
    if (!st.ok()) fail("annotateChunkFaces: " + st.error().message());
  }
  return s.lastReport;
}

// A filter for every label, each enabled on its own frame.
std::string perLabelScript(const FaceAnnotateReport& rep, const std::string& family) {
  const double W = rep.width, H = rep.height;
  const std::string font = ffmpegFilterValue(family);
  std::string out = "[0:v]scale=-2:240";
  for (const auto& a : rep.annotations) {
    const std::string x = formatFixed(a.x1 / W, 4), y = formatFixed(a.y1 / H, 4);
    const std::string w = formatFixed(a.x2 / W - a.x1 / W, 4), h = formatFixed(a.y2 / H - a.y1 / H, 4);
    const std::string k = std::to_string(a.frameIdx);
    out += ",drawbox=x='iw*" + x + "':y='ih*" + y + "':w='iw*" + w + "':h='ih*" + h +
           "':color=white@0.95:t=2:enable='eq(n," + k + ")'";
    out += ",drawtext=font=" + font + ":text='" + a.roleCode + "':x='min(main_w*" + x + ",main_w-tw-4)':y='" +
           labelYExpression(a, rep.height) + "':fontsize=20:fontcolor=white:box=1:boxcolor=black@0.65:boxborderw=4:enable='eq(n," + k + ")'";
  }
  return out + "[v]";
}

void renderBench(benchmark::State& state, const std::string& name, const std::string& filter,
                 const std::string& commands = "") {
  Setup& s = setup();
  ensureFrames();
  const fs::path script = s.root / (name + ".filter.txt");
  const fs::path cmdFile = s.root / "slots.cmd.txt";
  if (!writeFile(script, filter, 0644).ok()) fail("script");
  if (!commands.empty() && !writeFile(cmdFile, commands, 0644).ok()) fail("commands");
  const fs::path out = s.root / (name + ".mp4");
  Measured last;
  for (auto _ : state) {
    last = runMeasured(
        withFFmpeg(annotationRenderArgs(s.framePattern(), ffmpegFilePath(script), ffmpegFilePath(out))));
    if (!last.ok) state.SkipWithError("render failed");
    state.SetIterationTime(last.seconds);
    s.record(name, last.seconds, last.peakMB);
  }
  state.counters["peak_MB"] = s.peakMB[name];
}

void BM_Sampling_Bare(benchmark::State& state) {
  Setup& s = setup();
  const fs::path dir = s.root / "bare_frames";
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto m = runMeasured(withFFmpeg(
        annotationSampleArgs(*ffmpegInputPath(s.film), ffmpegSequencePattern(dir.string(), "frame_%06d.jpg"), 0, kPiece)));
    if (!m.ok) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(m.seconds);
    s.record("Sampling_Bare", m.seconds);
  }
}

void BM_WholeCall(benchmark::State& state) {
  Setup& s = setup();
  FaceAnnotateReport rep;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Status st = annotateChunkFaces(s.app, nullptr, s.film, (s.chunk / "chunk_000.mp4").string(),
                                         s.project.string(), 0, kPiece, &rep);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
    state.SetIterationTime(secs);
    s.record("WholeCall", secs);
    s.record("Sampling_InCall", rep.sampleSeconds);
    s.record("ExamineTail_InCall", rep.examineSeconds);
    s.record("Render_InCall", rep.renderSeconds);
  }
  s.lastReport = rep;
  state.counters["labels"] = static_cast<double>(rep.annotations.size());
  state.counters["frames"] = static_cast<double>(rep.frames);
  state.counters["sampling_s"] = rep.sampleSeconds;
  state.counters["examine_tail_s"] = rep.examineSeconds;
  state.counters["render_s"] = rep.renderSeconds;
}

void BM_Render_Slots(benchmark::State& state) {
  const auto& rep = labels();
  const auto scripts = buildAnnotationScripts(rep.annotations, rep.width, rep.height, annotationFontFamily(),
                                              (setup().root / "slots.cmd.txt").string());
  state.counters["slots"] = scripts.slots;
  renderBench(state, "Render_Slots", scripts.filter, scripts.commands);
}

void BM_Render_FilterPerLabel(benchmark::State& state) {
  const auto& rep = labels();
  state.counters["labels"] = static_cast<double>(rep.annotations.size());
  renderBench(state, "Render_FilterPerLabel", perLabelScript(rep, annotationFontFamily()));
}

void BM_Render_Unlabelled(benchmark::State& state) { renderBench(state, "Render_Unlabelled", "[0:v]scale=-2:240[v]"); }

void printRatios() {
  Setup& s = setup();
  auto line = [](const char* what, double v, const char* target) {
    std::printf("[bench] %-58s %6.3f   (target %s)\n", what, v, target);
  };
  const double bareSampling = s.best("Sampling_Bare");
  const double unlabelled = s.best("Render_Unlabelled");
  if (bareSampling > 0) line("sampling in the call / bare sampling", s.best("Sampling_InCall") / bareSampling, "<= 1.1");
  const double perLabel = s.best("Render_FilterPerLabel");
  if (perLabel > 0) {
    line("render time, slots / filter per label", s.best("Render_Slots") / perLabel, "<= 0.5");
    line("render peak memory, slots / filter per label",
         s.peakMB["Render_Slots"] / std::max(1.0, s.peakMB["Render_FilterPerLabel"]), "<= 0.25");
  }
  if (bareSampling + unlabelled > 0)
    line("whole call / (bare sampling + unlabelled render)", s.best("WholeCall") / (bareSampling + unlabelled),
         "<= 1.5");
  // On a loaded machine the best runs say little alone: every run's time and the medians too.
  for (const char* name : {"Sampling_Bare", "Sampling_InCall", "ExamineTail_InCall", "Render_InCall", "WholeCall",
                           "Render_Unlabelled"}) {
    std::string runs;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      for (double v : s.seconds[name]) {
        runs += ' ';
        runs += formatFixed(v, 2);
      }
    }
    std::printf("[bench] %-20s median %6.2f s; runs:%s\n", name, s.median(name), runs.c_str());
  }
  const double medBare = s.median("Sampling_Bare");
  if (medBare > 0) line("median sampling in the call / median bare sampling", s.median("Sampling_InCall") / medBare, "<= 1.1");
  if (medBare + s.median("Render_Unlabelled") > 0)
    line("median whole call / (bare sampling + unlabelled render)",
         s.median("WholeCall") / (medBare + s.median("Render_Unlabelled")), "<= 1.5");
  std::printf("[bench] labels %zu on %ld frames; peak MB: slots %.0f, per label %.0f, unlabelled %.0f\n",
              s.lastReport.annotations.size(), s.lastReport.frames, s.peakMB["Render_Slots"],
              s.peakMB["Render_FilterPerLabel"], s.peakMB["Render_Unlabelled"]);
}

}  // namespace

BENCHMARK(BM_Sampling_Bare)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WholeCall)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Render_Unlabelled)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Render_Slots)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Render_FilterPerLabel)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  printRatios();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(setup().root, ec);
  return 0;
}
