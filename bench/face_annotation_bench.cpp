// Face annotation of a 600-s piece with two faces on every frame (about 600 labels) against the bare
// ffmpeg runs it stands for, all measured in the same run:
//  - Sampling: the call's sampling run (frames examined meanwhile) against the bare command, and
//    against the fair anchor: the bare command with the same examination beside it in a process of
//    its own (bench_frame_examiner), reading the frames the command writes;
//  - Render: the call's render (a box and a label filter per face slot, moved by sendcmd) against
//    the same labels as one filter each, both as bare ffmpeg runs: wall time and peak memory;
//  - WholeCall: annotateChunkFaces against bare sampling plus an unlabelled render, and against the
//    fair anchor followed by the call's own render command; its processor time (this process and
//    its ffmpeg children) once with ONNX Runtime's threads spinning as they wait (the library's
//    default) and once without (what the program does).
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
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "bench_films.h"
#include "bench_pair.h"
#include "core/files.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/tools.h"
#include "roles/embeddings.h"
#include "roles/face_annotate.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/onnx_runtime.h"
#include "shell/projects.h"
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
  bool spinning = false;
  std::string examinerSays;
  std::set<int> ortThreads;  // the threads the current session started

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
    return it == seconds.end() ? 0 : bench::medianOf(it->second);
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
  if (!runMeasured(withFFmpeg(annotationSampleArgs(ffmpegFilePath(s.film), s.framePattern(), 0, kPiece))).ok)
    fail("sampling failed");
}

// The labels of the piece, from one call.
// The call on the piece of the bench's project, both handed over as places.
Status annotatePiece(Setup& s, FaceAnnotateReport* report) {
  auto project = projectPlace(s.project);
  if (!project.ok()) return project.error();
  auto piece = project->below("chunk/chunk_000.mp4");
  if (!piece.ok()) return piece.error();
  return annotateChunkFaces(s.app, nullptr, s.film, *piece, *project, 0, kPiece, report);
}

const FaceAnnotateReport& labels() {
  Setup& s = setup();
  if (s.lastReport.annotations.empty()) {
    const Status st = annotatePiece(s, &s.lastReport);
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

// One bare sampling run.
bool bareSampling() {
  Setup& s = setup();
  const fs::path dir = s.root / "bare_frames";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto m = runMeasured(withFFmpeg(
      annotationSampleArgs(ffmpegFilePath(s.film), ffmpegSequencePattern(dir.string(), "frame_%06d.jpg"), 0, kPiece)));
  s.record("Sampling_Bare", m.seconds);
  return m.ok;
}

// Processor seconds (user and system) of this process, or of its children that have been waited for.
double cpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::set<int> threadIds() {
  std::set<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) out.insert(std::atoi(e.path().filename().c_str()));
  return out;
}

// Processor seconds the given threads of this process have used so far.
double threadsCpu(const std::set<int>& tids) {
  double ticks = 0;
  for (int tid : tids) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string f;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && rest >> f; ++i) {
    }
    long long utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += static_cast<double>(utime + stime);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The face session built anew with the library's threads spinning while they wait, or not.
void useSpinning(bool spin) {
  Setup& s = setup();
  if (s.spinning == spin && !s.ortThreads.empty()) return;
  ortSessionTuning().threadsSpin = spin;
  resetOrtSessionForTesting();
  const auto before = threadIds();
  auto session = getOrtSession();
  if (!session.ok()) fail("session: " + session.error().message());
  s.ortThreads.clear();
  for (int tid : threadIds())
    if (before.count(tid) == 0) s.ortThreads.insert(tid);
  s.spinning = spin;
}

// One call; its wall time and processor time recorded under `name`.
bool wholeCall(bool spin, const std::string& name) {
  Setup& s = setup();
  useSpinning(spin);
  FaceAnnotateReport rep;
  const double self0 = cpuSeconds(RUSAGE_SELF), children0 = cpuSeconds(RUSAGE_CHILDREN);
  const double ort0 = threadsCpu(s.ortThreads);
  const auto t0 = Clock::now();
  const Status st = annotatePiece(s, &rep);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st.ok()) {
    std::fprintf(stderr, "[bench] annotateChunkFaces: %s\n", st.error().message().c_str());
    return false;
  }
  s.record(name, secs);
  s.record(name + "_cpu_self", cpuSeconds(RUSAGE_SELF) - self0);
  s.record(name + "_cpu_ffmpeg", cpuSeconds(RUSAGE_CHILDREN) - children0);
  s.record(name + "_cpu_ort_threads", threadsCpu(s.ortThreads) - ort0);
  s.record(name + "_Sampling", rep.sampleSeconds);
  s.record(name + "_ExamineTail", rep.examineSeconds);
  s.record(name + "_Render", rep.renderSeconds);
  s.lastReport = rep;
  return true;
}

// The fair anchor: the bare sampling command and the same examination, side by side.
bool pairRun() {
  Setup& s = setup();
  const fs::path dir = s.root / "pair_frames";
  const std::string examiner = (fs::read_symlink("/proc/self/exe").parent_path() / "bench_frame_examiner").string();
  fs::remove_all(dir);
  fs::create_directories(dir / "crops");
  const auto t = bench::runPair(
      withFFmpeg(annotationSampleArgs(ffmpegFilePath(s.film), ffmpegSequencePattern(dir.string(), "frame_%06d.jpg"),
                                      0, kPiece)),
      {examiner, "annotate", dir.string(), (dir / "crops").string(), s.project.string(), s.root.string(),
       formatFixed(kPiece, 0)});
  if (!t.ok) return false;
  s.record("Pair", t.seconds);
  s.record("Pair_FFmpeg", t.ffmpegSeconds);
  s.record("Pair_cpu_ffmpeg", t.ffmpegCpu);
  s.record("Pair_cpu_examiner", t.examinerCpu);
  s.examinerSays = t.examinerSays;
  return true;
}

// The call's own render command, bare, over the frames of one bare sampling.
bool bareSlotsRender() {
  Setup& s = setup();
  const auto& rep = labels();
  ensureFrames();
  const fs::path cmdFile = s.root / "rounds.cmd.txt";
  const fs::path script = s.root / "rounds.filter.txt";
  const auto scripts =
      buildAnnotationScripts(rep.annotations, rep.width, rep.height, annotationFontFamily(), cmdFile.string());
  if (!writeFile(script, scripts.filter, 0644).ok() || !writeFile(cmdFile, scripts.commands, 0644).ok())
    fail("render scripts");
  const auto m = runMeasured(withFFmpeg(
      annotationRenderArgs(s.framePattern(), ffmpegFilePath(script), ffmpegFilePath(s.root / "rounds.mp4"))));
  s.record("Render_Slots_InRounds", m.seconds);
  return m.ok;
}

// Rounds of the bare sampling, the pair, the call's own render command, and the call with and
// without spinning threads, in a rotating order, so that a change in the machine's load falls on
// all of them alike.
void BM_Rounds(benchmark::State& state) {
  std::size_t round = 0;
  const std::function<bool()> runs[] = {bareSampling, pairRun, [] { return wholeCall(true, "WholeCallSpinning"); },
                                        bareSlotsRender, [] { return wholeCall(false, "WholeCall"); }};
  constexpr std::size_t kRuns = std::size(runs);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < kRuns; ++k) {
      if (!runs[(round + k) % kRuns]()) state.SkipWithError("a run failed");
    }
    ++round;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  Setup& s = setup();
  state.SetLabel(s.examinerSays);
  state.counters["labels"] = static_cast<double>(s.lastReport.annotations.size());
  state.counters["frames"] = static_cast<double>(s.lastReport.frames);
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
    std::printf("[bench] %-66s %6.3f   (target %s)\n", what, v, target);
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  // On a loaded machine the best runs say little alone: every run's time and the medians too.
  for (const char* name : {"Sampling_Bare", "Pair", "Pair_FFmpeg", "WholeCall", "WholeCall_Sampling",
                           "WholeCall_ExamineTail", "WholeCall_Render", "WholeCallSpinning", "WholeCallSpinning_Sampling",
                           "Render_Slots_InRounds", "Render_Unlabelled", "Render_Slots", "Render_FilterPerLabel"}) {
    std::string runs;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      for (double v : s.seconds[name]) {
        runs += ' ';
        runs += formatFixed(v, 2);
      }
    }
    std::printf("[bench] %-26s median %7.2f s; runs:%s\n", name, s.median(name), runs.c_str());
  }
  const double bare = s.median("Sampling_Bare"), unlabelled = s.median("Render_Unlabelled");
  const double pair = s.median("Pair"), pairFFmpeg = s.median("Pair_FFmpeg");
  const double slots = s.median("Render_Slots_InRounds");
  const double whole = s.median("WholeCall");
  std::printf("[bench] medians against the fair anchor (bare sampling with the examination beside it):\n");
  line("sampling in the call / ffmpeg's run in the pair", ratio(s.median("WholeCall_Sampling"), pairFFmpeg), "<= 1.1");
  line("whole call / (pair + the call's own render command, bare)", ratio(whole, pair + slots), "<= 1.2");
  line("whole call / (pair + unlabelled render)", ratio(whole, pair + unlabelled), "-");
  std::printf("[bench] medians against the old anchor (bare sampling alone):\n");
  line("sampling in the call / bare sampling", ratio(s.median("WholeCall_Sampling"), bare), "<= 1.1");
  line("whole call / (bare sampling + unlabelled render)", ratio(whole, bare + unlabelled), "<= 1.5");
  line("ffmpeg's run in the pair / bare sampling (what the examination beside it costs)", ratio(pairFFmpeg, bare), "-");
  const double perLabel = s.best("Render_FilterPerLabel");
  if (perLabel > 0) {
    line("render time (best), slots / filter per label", s.best("Render_Slots") / perLabel, "<= 0.5");
    line("render peak memory, slots / filter per label",
         s.peakMB["Render_Slots"] / std::max(1.0, s.peakMB["Render_FilterPerLabel"]), "<= 0.25");
  }
  // Processor time of one call: this process (examination, ONNX Runtime) and its ffmpeg runs.
  auto cpu = [&](const std::string& n) {
    return s.median(n + "_cpu_self") + s.median(n + "_cpu_ffmpeg");
  };
  for (const char* n : {"WholeCallSpinning", "WholeCall"}) {
    std::printf("[bench] %-18s processor s (median): %.1f = this process %.1f (ONNX Runtime's own threads %.1f) "
                "+ ffmpeg %.1f; wall %.2f s\n",
                n, cpu(n), s.median(std::string(n) + "_cpu_self"), s.median(std::string(n) + "_cpu_ort_threads"),
                s.median(std::string(n) + "_cpu_ffmpeg"), s.median(n));
  }
  const double spinCpu = cpu("WholeCallSpinning");
  if (spinCpu > 0) {
    line("processor time fall without spinning (share of the spinning call's)", 1 - cpu("WholeCall") / spinCpu,
         ">= the spin share");
    line("wall time without spinning / with spinning", ratio(whole, s.median("WholeCallSpinning")), "<= 1");
  }
  std::printf("[bench] pair processor s (median): ffmpeg %.1f + examiner %.1f\n", s.median("Pair_cpu_ffmpeg"),
              s.median("Pair_cpu_examiner"));
  std::printf("[bench] labels %zu on %ld frames; peak MB: slots %.0f, per label %.0f, unlabelled %.0f\n",
              s.lastReport.annotations.size(), s.lastReport.frames, s.peakMB["Render_Slots"],
              s.peakMB["Render_FilterPerLabel"], s.peakMB["Render_Unlabelled"]);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("[bench] load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

BENCHMARK(BM_Rounds)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(5);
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
