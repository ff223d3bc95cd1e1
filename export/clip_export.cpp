/*
 * Exports a clip as a job, from the request's checks to the last event. A request that passes them
 * goes to runClipExport, which runs one ClipJob, removes its work folder and then reports the end.
 * The job probes its inputs, plans the shots in order, then renders the pieces on a pool while
 * another thread makes the sound; the join needs both. Pieces and sound run under children of the
 * job's context, so a failed piece stops others without the job counting as cancelled. The plans
 * are complete before those threads start and are then only read, without a lock.
 */
#include "export/clip_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/random.h"
#include "export/clip_shot.h"
#include "export/job_common.h"
#include "export/limits.h"
#include "media/ffmpeg_paths.h"
#include "media/probe.h"
#include "media/tools.h"
#include "shell/app.h"
#include "shell/projects.h"
#include "speech/loudness.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClipEvent = "clip-export-progress";

std::string fmt2(double v) { return formatFixed(v, 2); }

// The request's narration and music names with their files in the project's audio folder: none
// for a name that is not bare or names no file. Each file is reached through the project folder
// held open, with no link on the way or at its end (a linked "audio" folder would read files from
// anywhere); its place stays good while the map lives. What is not a regular file at such a name
// (a FIFO, a device, a folder) is refused naming it: looked at, never opened.
using AudioFiles = std::map<std::string, std::optional<BeneathPath>>;

// Keys are the names as the request wrote them, while the lookup uses the bare name: "voice/a.mp3"
// is stored under that key and read from a.mp3 in the audio folder.
Result<AudioFiles> audioFilesOf(const clipExportParams& p) {
  auto dir = projectPlace(p.projectDir, "audio");
  // No projects folder yet: no audio folder either.
  const bool none = !dir.ok() && dir.error().is(ErrorKind::NotFound);
  if (!dir.ok() && !none) return dir.error();
  std::vector<std::string> names;
  for (const auto& s : p.shots) names.push_back(s.audio);
  for (const auto& t : p.bgmTracks) names.push_back(t.audio);
  AudioFiles files;
  for (const auto& name : names) {
    if (files.count(name)) continue;
    // The entry is made before the lookup, so a name that finds nothing keeps an empty optional
    // and is not looked up again for the next shot using it.
    auto& file = files[name];
    const std::string bare = bareAudioName(name);
    // `none` has to be tested before dir is used, since dir holds an error and no folder in that
    // case.
    if (bare.empty() || none || !dir->isFolder()) continue;
    auto place = dir->below(bare);
    if (!place.ok()) return place.error();
    if (!place->exists()) continue;
    struct stat st {};
    if (::fstatat(place->parentFd(), place->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
    if (!S_ISREG(st.st_mode)) return Error("读取配音文件失败: 不是普通文件: " + place->shown().string());
    file = std::move(*place);
  }
  return files;
}

// The file of a narration or music name; none when it names none.
const BeneathPath* audioFileOf(const AudioFiles& files, const std::string& name) {
  // The pointer leads into the map, so the map must neither go away nor be reassigned while it is
  // in use.
  auto it = files.find(name);
  return it == files.end() || !it->second ? nullptr : &*it->second;
}

// What the plan needs of each distinct narration file (by its name) and video source, probed side
// by side.
struct ProbeCache {
  std::map<std::string, double> duration, gain;
  std::map<std::string, SourceInfo> sources;
};

// All map entries are created here on one thread before the pool starts. Nodes of a std::map do
// not move, so each task then writes to its own entries without a lock. A narration that cannot be
// measured keeps a duration of 0, which planShot reads as unknown.
ProbeCache probeInputs(const std::vector<clipExportShot>& shots, const std::string& inputPath,
                       const AudioFiles& audio) {
  ProbeCache c;
  for (const auto& s : shots) {
    if (audioFileOf(audio, s.audio)) c.duration[s.audio] = c.gain[s.audio] = 0;
    // The same choice of file as planShot makes for a shot without an image, so that run finds the
    // entry under plan.source.
    const std::string src = s.type == "ad" && !s.videoPath.empty() ? s.videoPath : inputPath;
    if (s.imagePath.empty() && isRegularFile(src)) c.sources[src] = SourceInfo{};
  }
  std::vector<std::function<void()>> tasks;
  for (auto& [name, d] : c.duration) {
    // A structured binding cannot be captured by name in C++17, hence the named references. They
    // point into `c`, which outlives the pool because the threads are joined before it is
    // returned.
    tasks.push_back([file = audioFileOf(audio, name), &d = d, &g = c.gain[name]] {
      // Read from the file itself, held while it is measured.
      const auto in = ffmpegInputPath(*file);
      // An input that cannot be opened gives an error here and so a length of 0; the gain is still
      // computed below.
      auto r = in ? probeMediaDuration(in->arg) : Result<double>(Error(""));
      d = r.ok() ? *r : 0;
      g = computeTtsNormalizeGainDb(*file);
    });
  }
  for (auto& [path, info] : c.sources) {
    tasks.push_back([&path = path, &info = info] { info = probeSource(path); });
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  // At most eight threads: 3 tasks get 3, 20 tasks get 8, and none start when there is nothing to
  // probe.
  const std::size_t width = std::min<std::size_t>(tasks.size(), 8);
  for (std::size_t i = 0; i < width; ++i) {
    pool.emplace_back([&] {
      // The atomic increment hands each index to just one thread, and a thread ends when it draws
      // an index past the last task.
      for (std::size_t k; (k = next++) < tasks.size();) tasks[k]();
    });
  }
  for (auto& th : pool) th.join();
  return c;
}

// The job's outcome; the last event goes out after the work folder and the entry are gone.
struct Outcome {
  // Failed is the default, so an outcome nobody filled in can never pass for a success.
  enum Kind { Failed, Cancelled, Succeeded } kind = Failed;
  std::string error;
};

// Good for a single run, because warnings and piece lengths are appended and never cleared. The
// parameters are held by reference and must outlive the job, as they do in runClipExport.
class ClipJob {
 public:
  ClipJob(App& app, ContextPtr ctx, std::string id, const clipExportParams& p)
      : app_(app), ctx_(std::move(ctx)), id_(std::move(id)), p_(p), total_(static_cast<int>(p.shots.size())) {}

  // `work` receives the job's work folder in the project as soon as it is made.
  Outcome run(std::optional<BeneathPath>& work);
  // Problems the export got past, such as refused output settings or lost music. They are sent as
  // they happen and once more with the success event.
  std::vector<std::string> warnings;

 private:
  // Called from the pool's threads as well as from run's own. The event is taken by value, so the
  // id is added to a private copy.
  void emit(json ev) {
    ev["jobId"] = id_;
    app_.emit(kClipEvent, ev);
  }
  // Once the job is cancelled, tools fail because they were stopped, so any error from then on is
  // reported as the cancel and its text is dropped.
  Outcome fail(const std::string& e) { return ctx_->done() ? Outcome{Outcome::Cancelled, ""} : Outcome{Outcome::Failed, e}; }
  // False means some piece failed or the job was cancelled, and `out` then holds the outcome to
  // return. All its threads have ended by the time it returns.
  bool renderPieces(std::vector<ShotRender>& renders, Outcome& out);
  Outcome join(const std::vector<ShotRender>& renders, const std::vector<DuckInterval>& intervals);

  App& app_;
  ContextPtr ctx_;
  std::string id_;
  const clipExportParams& p_;
  int total_;
  AudioFiles audio_;
  // Exact piece lengths in shot order, whole frames each. Music placement, the join and the final
  // length check all use these same figures.
  std::vector<double> pieceLengths_;
};

// No piece is rendered until the last shot's plan has passed, so a bad shot at the end costs no
// rendering. The work folder is left in place on every return; the caller removes it.
Outcome ClipJob::run(std::optional<BeneathPath>& workPlace) {
  if (!isRegularFile(p_.inputPath)) return {Outcome::Failed, "源视频文件不存在: " + p_.inputPath};
  auto audio = audioFilesOf(p_);
  if (!audio.ok()) return {Outcome::Failed, audio.error().message()};
  audio_ = std::move(*audio);
  // Made and held open: the pieces are written through the folder itself, whatever its name
  // comes to point at meanwhile. Its name is one nobody could guess, so no link can be waiting
  // in it at the names the tools write.
  auto dir = projectPlace(p_.projectDir, kClipWorkPrefix + sanitizeFilename(id_) + "." + randomHex(16),
                          MakeFolders::All);
  if (!dir.ok()) return {Outcome::Failed, "创建临时目录失败: " + dir.error().message()};
  // Handed to the caller before any later step can fail, otherwise an early return would leave the
  // folder behind.
  workPlace = std::move(*dir);
  const std::string work = workPlace->path().string();
  const SourceInfo film = probeSource(p_.inputPath);
  int images = 0, ads = 0;
  for (const auto& s : p_.shots) {
    images += s.type == "image";
    ads += s.type == "ad";
  }
  emit({{"stage", "prepare"}, {"current", 0}, {"total", total_},
        {"msg", "准备导出 " + std::to_string(total_) + " 个分镜（含 image=" + std::to_string(images) +
                    ", ad=" + std::to_string(ads) + "）"}});

  clipExportOutputParams op = p_.outputParams;
  op.fillDefaults();
  const std::string ffmpeg = findFFmpeg();
  // The settings are tried once before the pieces are made. If they do not work, the whole set is
  // dropped for the defaults, resolution and frame rate included, and the export goes on with a
  // warning instead of failing at every piece.
  if (!op.isDefault()) {
    if (Status s = tryOutputParams(ctx_, ffmpeg, op); !s.ok()) {
      // A trial stopped by the cancel says nothing about the settings, so it must not lead to the
      // warning.
      if (ctx_->done()) return {Outcome::Cancelled, ""};
      const std::string warn = "输出参数转码失败，已保留原成片: " + s.error().message();
      emit({{"stage", "output-params-warn"}, {"warn", warn}});
      warnings.push_back(warn);
      op = clipExportOutputParams{};
      op.fillDefaults();
    }
  }
  // One rate serves all pieces: the requested one if given, else the film's, else the 25/1 that
  // Rate starts with.
  Rate rate = film.rateKnown ? film.rate : Rate{};
  if (op.fps > 0) rate = Rate{op.fps, 1};
  // A named resolution sizes the short side: a portrait film stays upright.
  const FrameSize outFrame = op.targetHeight() > 0 ? frameAtShortSide(film.frame(), op.targetHeight()) : FrameSize{};

  const ProbeCache probes = probeInputs(p_.shots, p_.inputPath, audio_);
  if (ctx_->done()) return {Outcome::Cancelled, ""};
  std::vector<ShotRender> renders;
  std::vector<DuckInterval> intervals;
  // Where the next piece begins on the finished clip. After pieces of 2.00 and 3.04 seconds the
  // third begins at 5.04. It adds planned lengths, since rounding to frames and long narrations
  // make them differ from endSec - startSec.
  double t = 0;
  for (std::size_t k = 0; k < p_.shots.size(); ++k) {
    const clipExportShot& shot = p_.shots[k];
    const std::string n = std::to_string(k + 1);
    // Written as a negated comparison so that equal times, and any that do not compare at all
    // (NaN), are refused too.
    if (shot.startSec < 0 || !(shot.startSec < shot.endSec)) {
      return {Outcome::Failed, "第 " + n + " 个分镜时间无效（start=" + formatFixed(shot.startSec, 3) +
                                   " end=" + formatFixed(shot.endSec, 3) + "）"};
    }
    const BeneathPath* narrationFile = audioFileOf(audio_, shot.audio);
    // The plan and every message name the narration as its user knows it.
    const std::string narration = narrationFile ? narrationFile->shown().string() : "";
    // Zero stands for no narration and for one of unknown length; planShot tells them apart by the
    // path.
    const double D = narration.empty() ? 0 : probes.duration.at(shot.audio);
    ShotRender r;
    r.plan = planShot(shot, p_.inputPath, narration, D, isFirstSlice(p_.shots, k), rate);
    if (narrationFile) r.narration = *narrationFile;
    if (!isRegularFile(r.plan.source)) {
      return {Outcome::Failed, "第 " + n + " 个分镜导出失败: 源文件不存在: " + r.plan.source};
    }
    if (r.plan.image) {
      // An image has no sound and no duration to hold the cut against, so the checks below are for
      // video alone.
      r.sourceHasAudio = false;
    } else {
      const SourceInfo& src = probes.sources.at(r.plan.source);
      r.source = src;
      // Before any shot runs: a cut far past its film's end would render held frames for hours.
      const std::string what = "第" + n + "个分镜";
      if (auto e = filmTimeError(what, "startSec", shot.startSec, src.duration)) return {Outcome::Failed, *e};
      if (auto e = filmTimeError(what, "endSec", shot.endSec, src.duration)) return {Outcome::Failed, *e};
      r.sourceHasAudio = src.hasAudio;
    }
    r.ffmpeg = ffmpeg;
    r.cues = shotCues(shot, r.plan);
    r.dialogues = shot.dialogues;
    r.subtitle = p_.subtitle;
    r.W = film.width;
    r.H = film.height;
    r.outW = outFrame.width;
    r.outH = outFrame.height;
    r.rate = rate;
    r.audioVolume = p_.audioVolume;
    r.gainDb = narration.empty() ? 0 : probes.gain.at(shot.audio);
    r.videoCodecArgs = outputVideoCodecArgs(op);
    r.encoderThreads = clipEncoderThreads(static_cast<int>(p_.shots.size()));
    // File names count shots from 0, while events and messages count from 1.
    r.videoOut = (fs::path(work) / ("seg_" + formatPadded(static_cast<long>(k), 4) + ".mp4")).string();
    r.workDir = work;
    // Kept only where the film's own sound is heard. The offset must be read before this piece's
    // length is added to it.
    DuckInterval iv;
    if (filmSoundInterval(r.plan, t, iv)) intervals.push_back(iv);
    t += r.plan.length;
    pieceLengths_.push_back(r.plan.length);
    renders.push_back(std::move(r));
  }
  if (ctx_->done()) return {Outcome::Cancelled, ""};

  // The sound needs no picture: it is made in one run beside the pieces.
  SoundRequest sound;
  sound.ffmpeg = ffmpeg;
  sound.work = *workPlace;
  sound.output = (fs::path(work) / "sound.m4a").string();
  sound.shots = renders.size();
  // Refers to renders, so that vector must not change until the last renderSound call below has
  // returned. The opened inputs move into the result because `in` ends with this call.
  sound.shotSound = [&renders](std::size_t k, int first, const std::string& label) -> Result<ShotSound> {
    auto in = openShotSound(renders[k]);
    if (!in.ok()) return in.error();
    ShotSound s = buildShotSound(renders[k], *in, first, label);
    s.held = std::move(in->held);
    return s;
  };
  if (!p_.bgmTracks.empty()) {
    sound.merged = mergeDuckIntervals(intervals);
    std::vector<double> pageLengths;
    // Track times come from the page, which counts a shot as endSec - startSec. They have to be
    // moved to where the shots really lie in the clip.
    for (const auto& s : p_.shots) pageLengths.push_back(s.endSec - s.startSec);
    for (const auto& tr : p_.bgmTracks) {
      const BeneathPath* file = audioFileOf(audio_, tr.audio);
      // A track whose file was not found, or which has no length, is left out without an error.
      if (!file || !(tr.endSec - tr.startSec > 0)) continue;
      clipExportBgmTrack placed = tr;
      placed.startSec = mapClipTime(tr.startSec, pageLengths, pieceLengths_);
      placed.endSec = mapClipTime(tr.endSec, pageLengths, pieceLengths_);
      // A short track can vanish in the mapping. At 25 fps a shot of 1.01 seconds becomes 25
      // frames, or 1.00 second, so a track from 1.002 to 1.008 starts and ends at 1.00.
      if (placed.endSec - placed.startSec > 0) sound.music.emplace_back(*file, placed);
    }
  }
  // The sound gets its own child context: stopping it through the job's context would make fail()
  // report a failed piece as a cancel.
  auto [soundCtx, soundCancel] = withCancel(ctx_);
  Status soundStatus;
  // Writes soundStatus and reads sound by reference, so neither may be touched until the join
  // below.
  std::thread soundRun([&, sctx = soundCtx] { soundStatus = renderSound(sctx, sound); });
  Outcome out;
  const bool piecesOk = renderPieces(renders, out);
  // Without this the join would wait for a sound that is no longer wanted.
  if (!piecesOk) soundCancel();
  soundRun.join();
  soundCancel();
  if (!piecesOk) return out;

  // Pieces fill the progress up to 85, the stages after them go on from there, and 100 comes with
  // the final event. The sound is finished by now, so the next two events just mark stages.
  emit({{"stage", "concat"}, {"progress", 85}, {"current", total_}, {"total", total_}});
  if (!p_.bgmTracks.empty()) {
    emit({{"stage", "bgm-mix"}, {"progress", 92}, {"current", total_}, {"total", total_},
          {"msg", "混入 " + std::to_string(p_.bgmTracks.size()) + " 个 BGM 轨道（" +
                      std::to_string(sound.merged.size()) + " 段视频原声闪避区间）"}});
  }
  // Music is the part a clip can do without: if the sound fails with it, the sound is made again
  // with narration and film sound alone. With no music to drop, or after a cancel, the first error
  // stands.
  if (!soundStatus.ok() && !sound.music.empty() && !ctx_->done()) {
    const std::string warn = "BGM 混音失败: " + soundStatus.error().message();
    emit({{"stage", "bgm-mix-warn"}, {"warn", warn}});
    warnings.push_back(warn);
    sound.music.clear();
    // Takes the job's context because soundCancel has already ended the child one.
    soundStatus = renderSound(ctx_, sound);
  }
  if (!soundStatus.ok()) return fail("拼合分镜失败: " + soundStatus.error().message());
  JoinRequest jr;
  jr.ffmpeg = ffmpeg;
  jr.work = *workPlace;
  for (const auto& r : renders) jr.videoPieces.push_back(r.videoOut);
  jr.pieceSeconds = pieceLengths_;
  jr.sound = sound.output;
  // Apple's players expect HEVC in an MP4 to carry the hvc1 tag.
  if (op.encoder == "hevc") jr.muxVideoArgs = {"-tag:v", "hvc1"};
  jr.output = p_.outputPath;
  jr.jobId = id_;
  if (Status s = joinPieces(ctx_, jr); !s.ok()) return fail("拼合分镜失败: " + s.error().message());
  if (fileSizeOf(p_.outputPath) <= 0) return {Outcome::Failed, "ffmpeg 执行完成但未生成有效输出文件"};
  // A join that ends well may still leave a file that does not play; it is not reported done.
  double planned = 0;
  for (double len : pieceLengths_) planned += len;
  if (auto e = finishedOutputError(p_.outputPath, planned, true)) {
    // The rejected file is removed so that it cannot be taken for a finished clip. An error in
    // removing it is ignored in favour of the one that caused it.
    std::error_code ec;
    fs::remove(p_.outputPath, ec);
    return fail(*e);
  }
  return {Outcome::Succeeded, ""};
}

// Workers take pieces in order and finish them in any order, while the calling thread waits for
// them in order. Events for finished pieces therefore follow the shots, and the error returned is
// that of the lowest failed piece.
bool ClipJob::renderPieces(std::vector<ShotRender>& renders, Outcome& out) {
  // Guarded by mu. The cancel function is empty until a worker takes the piece, and done is set
  // together with the final status.
  struct Slot {
    bool done = false;
    Status status;
    CancelFunc cancel;
  };
  const std::size_t n = renders.size();
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, stopAt = n;  // no piece after a failed one starts
  auto worker = [&] {
    for (;;) {
      std::size_t k;
      ContextPtr pctx;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Pieces are taken in order, so everything up to a failed one has already been handed out
        // and will be marked done. The waiting loop below never gets past stopAt and cannot wait
        // for a piece nobody took.
        if (next >= n || next > stopAt) return;
        k = next++;
        // Made under the same lock as the taking of the piece, so a worker that fails finds a
        // cancel function for every later piece already taken.
        auto [c, cancel] = withCancel(ctx_);
        pctx = c;
        slots[k].cancel = cancel;
      }
      Status st;
      // After a cancel the remaining pieces are still taken and marked done with the context's
      // error; the waiting loop would hang if they were skipped.
      if (ctx_->done()) {
        st = *ctx_->err();
      } else {
        const ShotRender& r = renders[k];
        emit({{"stage", "segment-start"}, {"current", k + 1}, {"total", total_},
              {"msg", "开始处理分镜 " + std::to_string(k + 1) + "/" + std::to_string(total_) + " (type=" +
                          p_.shots[k].type + ", start=" + fmt2(p_.shots[k].startSec) + ", end=" +
                          fmt2(p_.shots[k].endSec) + ", input=" +
                          (p_.shots[k].type == "image" ? p_.shots[k].imagePath
                           : p_.shots[k].type == "ad"  ? p_.shots[k].videoPath
                                                       : p_.inputPath) +
                          ")"}});
        st = exportOneShot(pctx, r);
        if (!st.ok()) {
          st = Error("第 " + std::to_string(k + 1) + " 个分镜导出失败: " + st.error().message());
        } else if (fileSizeOf(r.videoOut) <= 0) {
          st = Error("第 " + std::to_string(k + 1) + " 个分镜导出失败: 片段文件为空 (type=" + p_.shots[k].type +
                     ", input=" + r.plan.source + ")");
        }
      }
      // Collected under the lock and called after it, so that no cancel runs while mu is held.
      std::vector<CancelFunc> later;
      {
        std::lock_guard<std::mutex> lk(mu);
        slots[k].done = true;
        slots[k].status = st;
        // Only a lower failure moves stopAt. If piece 4 fails while 2 and 3 run, they go on; if 2
        // then fails, 3 is cancelled, and its own error is never the one reported.
        if (!st.ok() && k < stopAt) {
          stopAt = k;
          for (std::size_t j = k + 1; j < n; ++j) {
            if (slots[j].cancel && !slots[j].done) later.push_back(slots[j].cancel);
          }
        }
      }
      for (auto& c : later) c();
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  const int size = clipPoolSize(static_cast<int>(n));
  for (int i = 0; i < size; ++i) pool.emplace_back(worker);
  bool ok = true;
  for (std::size_t k = 0; k < n && ok; ++k) {
    Status st;
    {
      std::unique_lock<std::mutex> lk(mu);
      // The predicate also covers a piece that was done before the wait began, whose notification
      // has already gone by.
      cv.wait(lk, [&] { return slots[k].done; });
      st = slots[k].status;
    }
    if (!st.ok()) {
      out = fail(st.error().message());
      ok = false;
      break;
    }
    const ShotRender& r = renders[k];
    const auto& shot = p_.shots[k];
    emit({{"stage", "segment-info"}, {"current", k + 1}, {"total", total_},
          {"msg", "分镜 " + std::to_string(k + 1) + "/" + std::to_string(total_) + " (type=" + shot.type +
                      ", clip_id=" + shot.clipId + ") 完成: " + fs::path(r.videoOut).filename().string() +
                      ", start=" + fmt2(r.plan.s) + " end=" + fmt2(r.plan.E) +
                      " size=" + std::to_string(fileSizeOf(r.videoOut))}});
    // With 4 shots the events say 21, 42, 63 and 85.
    const int pct = std::min(static_cast<int>(static_cast<double>(k + 1) / total_ * 85), 85);
    emit({{"stage", "segment"}, {"progress", pct}, {"current", k + 1}, {"total", total_}, {"clipId", shot.clipId}});
  }
  if (!ok) {
    std::vector<CancelFunc> all;
    {
      std::lock_guard<std::mutex> lk(mu);
      // A failure seen here means piece 0 was taken, so next is above 0 and each worker ends at
      // its next turn.
      stopAt = 0;
      for (auto& s : slots) {
        if (s.cancel && !s.done) all.push_back(s.cancel);
      }
    }
    for (auto& c : all) c();
  }
  // The workers use mu, cv and slots of this call, so it cannot return before they have ended.
  for (auto& th : pool) th.join();
  for (auto& s : slots) {
    if (s.cancel) s.cancel();
  }
  return ok;
}

}  // namespace

// Refusals happen here, before a job exists. The checks go from the request's own fields to its
// files, so the media files are not probed for a request that is already known to be bad.
std::string ExportClipVideo(App& app, const std::string& request) {
  auto fail = [&](const std::string& e) { return refuseExportJob(app, kClipEvent, e); };
  auto parsed = parseClipExportParams(request);
  if (!parsed.ok()) return fail("参数解析失败: " + parsed.error().message());
  clipExportParams p = std::move(*parsed);
  if (p.inputPath.empty() || p.outputPath.empty()) return fail("缺少原视频路径或输出路径");
  if (p.shots.empty()) return fail("剪辑脚本为空，无可导出的分镜");
  if (auto e = clipBoundsError(p)) return fail(*e);
  std::vector<std::string> inputs = {p.inputPath};
  // A failed lookup is kept until the output has been compared with the other inputs. The job
  // looks the files up again for itself.
  const auto audio = audioFilesOf(p);
  for (const auto& s : p.shots) {
    inputs.push_back(s.videoPath);
    inputs.push_back(s.imagePath);
  }
  if (audio.ok()) {
    for (const auto& [name, file] : *audio)
      if (file) inputs.push_back(file->path().string());
  }
  for (const auto& in : inputs) {
    // The output is written while the sources are still needed, so naming one of them as the
    // output would destroy it.
    if (sameFile(in, p.outputPath)) return fail("输出文件不能与源文件相同");
  }
  if (!audio.ok()) return fail(audio.error().message());
  // A film without a picture is refused before anything is made; so is an ad's video.
  if (auto e = noPictureError(p.inputPath)) return fail(*e);
  std::set<std::string> ads;
  for (std::size_t k = 0; k < p.shots.size(); ++k) {
    const auto& s = p.shots[k];
    // The insert comes last so that only videos really used as a picture enter the set. Each is
    // checked once, and the message names the first shot using it. An ad without a video falls
    // back to the film, which was checked above.
    if (s.type != "ad" || !s.imagePath.empty() || s.videoPath.empty() || !ads.insert(s.videoPath).second) continue;
    if (auto e = noPictureError(s.videoPath)) return fail("第 " + std::to_string(k + 1) + " 个分镜的视频: " + *e);
  }

  // Read out first, because p is moved into the lambda within the call below and arguments have no
  // fixed order of evaluation.
  const std::string output = p.outputPath;
  const std::size_t total = p.shots.size();
  return startExportJob(app, kClipEvent, output, total,
                        [&app, p = std::move(p)](const ContextPtr& ctx, const std::string& id) { runClipExport(app, ctx, id, p); });
}

// Success means that the cancel was asked for; how the job ended comes with its own last event.
std::string CancelExportClipVideo(App& app, const std::string& jobId) {
  return cancelExportJob(app, jobId, R"({"success":false,"message":"未找到对应的导出任务"})",
                         R"({"success":true,"message":"已请求取消导出任务"})");
}

// Goes by the name's prefix alone, which a running job's folder has as well, so it must run before
// any export in this project starts.
void removeLeftClipExportFolders(const std::string& projectDir) {
  auto project = projectPlace(projectDir);
  if (!project.ok() || !project->isFolder()) return;
  // Names are gathered first and removed afterwards, since removing entries during the walk may
  // upset the iterator. If the walk breaks off, those found so far still go.
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::directory_iterator it(project->path(), ec), end; !ec && it != end; it.increment(ec))
    if (const std::string n = it->path().filename().string(); n.rfind(kClipWorkPrefix, 0) == 0) left.push_back(n);
  for (const auto& n : left) {
    // One folder that cannot be removed is logged and does not keep the others.
    if (Status s = project->removeEntry(n); !s.ok()) logLine("ClipExport", s.error().message());
  }
  if (!left.empty()) logLine("ClipExport", "removed the work folders killed exports left in " + project->shown().string());
}

void runClipExport(App& app, const ContextPtr& ctx, const std::string& jobId, const clipExportParams& p) {
  ClipJob job(app, ctx, jobId, p);
  // Stays empty when the run ends before the folder is made. A failed removal does not change the
  // outcome; the folder keeps its prefix, by which the sweep above finds it.
  std::optional<BeneathPath> work;
  const Outcome outcome = job.run(work);
  // Removed through the project folder held open, no link followed: nothing outside goes.
  if (work) (void)work->remove();
  json end;
  switch (outcome.kind) {
    case Outcome::Failed:
      end = failedEvent(jobId, outcome.error);
      break;
    case Outcome::Cancelled:
      end = cancelledEvent(jobId);
      break;
    case Outcome::Succeeded:
      end = {{"jobId", jobId},
             {"success", true},
             {"progress", 100},
             {"stage", "done"},
             {"output", p.outputPath},
             {"done", true},
             {"warnings", job.warnings}};
      break;
  }
  finishExportJob(app, kClipEvent, ctx, jobId, std::move(end));
}

}  // namespace q
