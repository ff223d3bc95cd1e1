#include "export/montage_export.h"

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "export/clip_export.h"
#include "export/job_common.h"
#include "export/joining.h"
#include "export/work_shapes.h"
#include "export/limits.h"
#include "export/montage_passes.h"
#include "export/montage_shot.h"
#include "media/ffmpeg_paths.h"
#include "media/probe.h"
#include "media/tools.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "speech/sherpa.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMontageEvent = "montage-export-progress";

// Every distinct picture source probed once, side by side.
std::map<std::string, SourceInfo> probeShots(const std::vector<montageShot>& shots) {
  std::map<std::string, SourceInfo> probes;
  for (const auto& s : shots) {
    const std::string& path = s.type == "image" ? s.imagePath : s.inputPath;
    if (!path.empty()) probes[path] = SourceInfo{};
  }
  std::vector<std::thread> pool;
  for (auto& [path, info] : probes) pool.emplace_back([&path = path, &info = info] { info = probeSource(path); });
  for (auto& t : pool) t.join();
  return probes;
}

// The tracks that fall on [t0, t0 + len), moved onto the shot's clock.
ShotOverlays overlaysOf(const std::vector<MosaicRegion>& boxes, const std::vector<subtitleSegment>& cues, double t0,
                        double len) {
  ShotOverlays ov;
  const double t1 = t0 + len;
  for (const auto& b : boxes) {
    if (b.endSec <= t0 || b.startSec >= t1) continue;
    MosaicRegion m = b;
    m.startSec -= t0;
    m.endSec -= t0;
    ov.boxes.push_back(std::move(m));
  }
  ov.subtitles = !cues.empty();
  for (const auto& c : cues) {
    if (c.EndSec <= t0 || c.StartSec >= t1) continue;
    subtitleSegment s = c;
    s.StartSec -= t0;
    s.EndSec -= t0;
    ov.cues.push_back(std::move(s));
  }
  return ov;
}

class MontageJob {
 public:
  MontageJob(App& app, ContextPtr ctx, std::string id, const montageExportParams& p)
      : app_(app), ctx_(std::move(ctx)), id_(std::move(id)), p_(p), n_(static_cast<int>(p.shots.size())) {}

  // The last event of the job. A failed or cancelled job's own work folder is removed; a
  // folder the request named is the caller's and stays.
  json run();

 private:
  void emit(json ev) {
    ev["jobId"] = id_;
    app_.emit(kMontageEvent, ev);
  }
  json stage(const char* name, int progress) {
    return {{"stage", name}, {"progress", progress}, {"current", n_}, {"total", n_}};
  }
  json fail(const std::string& e) { return ctx_->done() ? cancelledEvent(id_) : failedEvent(id_, e); }
  json render();
  bool settleWorkDir(json& end);
  std::optional<std::string> filmTimesError(const std::map<std::string, SourceInfo>& probes) const;
  std::optional<json> renderSegments(const std::vector<MontageShotRender>& renders, const std::vector<Status>& planned);
  void settleSize(const std::map<std::string, SourceInfo>& probes);

  App& app_;
  ContextPtr ctx_;
  std::string id_;
  const montageExportParams& p_;
  int n_;
  std::string work_;
  WorkRecord workRecord_;  // the folder made for this job, when it was not given one
  int W_ = 0, H_ = 0;
};

bool MontageJob::settleWorkDir(json& end) {
  if (!p_.workDir.empty()) {
    work_ = p_.workDir;
    if (Status s = makeDirs(work_, 0755); !s.ok()) {
      end = failedEvent(id_, "创建临时目录失败: " + s.error().message());
      return false;
    }
    return true;
  }
  // A private folder of this user: nobody else can plant or read files in it. It lies where no
  // start-up sweep looks: recorded, so a kill leaves it to the next start.
  auto dir = makeTempWork(kMontageFolderWork, sanitizeFilename(id_));
  if (!dir.ok()) {
    end = failedEvent(id_, "创建临时目录失败: " + dir.error().message());
    return false;
  }
  workRecord_ = std::move(*dir);
  work_ = workRecord_.path().string();
  return true;
}

std::optional<std::string> MontageJob::filmTimesError(const std::map<std::string, SourceInfo>& probes) const {
  for (std::size_t i = 0; i < p_.shots.size(); ++i) {
    const montageShot& s = p_.shots[i];
    if (s.type == "image") continue;
    auto it = probes.find(s.inputPath);
    if (it == probes.end()) continue;
    const std::string what = "第" + std::to_string(i + 1) + "个镜头";
    if (auto e = filmTimeError(what, "srcStart", s.srcStart, it->second.duration)) return e;
    if (auto e = filmTimeError(what, "srcEnd", s.srcEnd, it->second.duration)) return e;
  }
  return std::nullopt;
}

void MontageJob::settleSize(const std::map<std::string, SourceInfo>& probes) {
  auto frameOf = [&](const std::string& path) {
    auto it = probes.find(path);
    return it != probes.end() ? it->second.frame() : probeSource(path).frame();
  };
  // The main film's frame as shown; unknown, the first shot decides: a stream that changes size
  // midway plays badly or not at all.
  FrameSize src = p_.inputPath.empty() ? FrameSize{} : frameOf(p_.inputPath);
  if (!src.known()) {
    const auto& s = p_.shots.front();
    src = frameOf(s.type == "image" ? s.imagePath : s.inputPath);
  }
  // Both sides asked: that frame (even). One asked: the other follows the source's aspect.
  const FrameSize f = p_.width >= 1 && p_.height >= 1 ? FrameSize{evenDown(p_.width), evenDown(p_.height)}
                                                      : frameAt(src, p_.width, p_.height);
  W_ = f.width;
  H_ = f.height;
}

std::optional<json> MontageJob::renderSegments(const std::vector<MontageShotRender>& renders,
                                               const std::vector<Status>& planned) {
  struct Slot {
    bool done = false;
    Status status;
    CancelFunc cancel;
  };
  const std::size_t n = renders.size();
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;
  bool stop = false;
  auto worker = [&] {
    for (;;) {
      std::size_t k;
      ContextPtr sctx;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stop || next >= n) return;
        k = next++;
        auto [c, cancel] = withCancel(ctx_);
        sctx = c;
        slots[k].cancel = cancel;
      }
      const std::string no = std::to_string(k + 1);
      Status st = planned[k];
      if (ctx_->done()) {
        st = *ctx_->err();
      } else if (st.ok()) {
        st = exportMontageShot(sctx, renders[k]);
        if (st.ok() && fileSizeOf(renders[k].segmentPath) <= 0) st = Error("片段文件为空");
      }
      if (!st.ok()) st = Error("第 " + no + " 个段落导出失败: " + st.error().message());
      {
        std::lock_guard<std::mutex> lk(mu);
        slots[k].done = true;
        slots[k].status = st;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  const int size = clipPoolSize(static_cast<int>(n));
  for (int i = 0; i < size; ++i) pool.emplace_back(worker);
  std::optional<json> end;
  for (std::size_t k = 0; k < n && !end; ++k) {
    Status st;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return slots[k].done; });
      st = slots[k].status;
    }
    if (!st.ok()) {
      end = fail(st.error().message());
      break;
    }
    const int i = static_cast<int>(k) + 1;
    emit({{"progress", std::min(85, static_cast<int>(static_cast<double>(i) / n_ * 85))},
          {"stage", "segment"},
          {"current", i},
          {"total", n_}});
  }
  std::vector<CancelFunc> running;
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
    for (auto& s : slots)
      if (s.cancel && (end || !s.done)) running.push_back(s.cancel);
  }
  for (auto& c : running) c();
  for (auto& th : pool) th.join();
  for (auto& s : slots)
    if (s.cancel) s.cancel();
  if (!end && ctx_->done()) end = cancelledEvent(id_);
  return end;
}

json MontageJob::run() {
  json end = render();
  // The folder made for the job goes when it ends, done or not: its pieces run to gigabytes. A
  // kill leaves it to the next start, which finds it by its record.
  workRecord_.end();
  return end;
}

json MontageJob::render() {
  const std::string ffmpeg = findFFmpeg();
  json end;
  if (!settleWorkDir(end)) return end;
  const auto probes = probeShots(p_.shots);
  // Before any shot runs: a cut far past its film's end would render held frames for hours.
  if (auto e = filmTimesError(probes)) return fail(*e);
  settleSize(probes);
  const int fps = p_.fps >= 1 ? p_.fps : 0;
  const bool passes = exportLimits().montagePasses;
  const std::vector<MosaicRegion> boxes = passes ? std::vector<MosaicRegion>{} : flattenMosaicTracks(p_.mosaics);
  const std::vector<subtitleSegment> cues = passes ? std::vector<subtitleSegment>{} : montageSubtitleCues(p_.subtitles);

  // Shots are planned in order (each one's tracks depend on the lengths before it) and rendered
  // on a small pool; they are taken, reported and refused strictly in order.
  std::vector<MontageShotRender> renders(static_cast<std::size_t>(n_));
  std::vector<Status> planned(static_cast<std::size_t>(n_));
  double t = 0;
  for (int i = 0; i < n_; ++i) {
    const montageShot& shot = p_.shots[static_cast<std::size_t>(i)];
    MontageShotRender& r = renders[static_cast<std::size_t>(i)];
    r.ffmpeg = ffmpeg;
    r.segmentPath = (fs::path(work_) / ("seg_" + formatPadded(i, 4) + ".mp4")).string();
    r.workDir = work_;
    r.W = W_;
    r.H = H_;
    r.fps = fps;
    r.shot = shot;
    auto it = probes.find(shot.type == "image" ? shot.imagePath : shot.inputPath);
    if (it != probes.end()) r.source = it->second;
    r.subtitle = p_.subtitle;
    r.audioVolume = p_.audioVolume;
    r.pcmSound = !passes;
    r.encoderThreads = clipEncoderThreads(n_);
    auto plan = planMontageShot(shot, r.source, fps);
    if (!plan.ok()) {
      planned[static_cast<std::size_t>(i)] = plan.error();
      continue;
    }
    r.plan = *plan;
    r.overlays = overlaysOf(boxes, cues, t, r.plan.length);
    t += r.plan.length;
  }
  std::vector<std::string> segments;
  std::vector<double> segmentSeconds;
  if (std::optional<json> end = renderSegments(renders, planned)) return *end;
  for (const auto& r : renders) {
    segments.push_back(r.segmentPath);
    segmentSeconds.push_back(r.plan.length);
  }

  // The working copy lies beside the user's output: made and recorded, and gone with its record
  // unless the rename at the end has taken it.
  auto working = makeRecordedWork(kMontageOutputWork, p_.outputPath, sanitizeFilename(id_));
  if (!working.ok()) return failedEvent(id_, "创建临时文件失败: " + working.error().message());
  WorkRecord outRecord = std::move(*working);
  const std::string out = outRecord.path().string();
  // Each pass renames its result onto the working copy: that file is the work item from then on.
  auto passed = [&] { (void)outRecord.refresh(); };
  emit(stage("concat", 85));
  const bool overlays = !p_.subtitles.empty() || !p_.audios.empty() || !p_.mosaics.empty();
  if (passes) {
    if (Status s = concatSegments(ctx_, ffmpeg, segments, out); !s.ok()) return fail("拼合段落失败: " + s.error().message());
    passed();
    if (overlays) {
      emit(stage("overlay", 92));
      if (Status s = applyMontageOverlays(ctx_, ffmpeg, out, W_, H_, p_); !s.ok()) {
        return fail("叠加字幕/配音失败: " + s.error().message());
      }
      passed();
    }
    if (!p_.bgmTracks.empty()) {
      emit(stage("bgm", 95));
      if (Status s = mixMontageBgmTracks(ctx_, ffmpeg, out, p_.bgmTracks, W_, H_); !s.ok()) {
        return fail("混入 BGM 失败: " + s.error().message());
      }
      passed();
    }
  } else {
    // The picture already carries every track; the join mixes the sound as it copies it.
    if (overlays) emit(stage("overlay", 92));
    if (!p_.bgmTracks.empty()) emit(stage("bgm", 95));
    // The work folder as the job reached it; the list is made in it.
    auto work = pathBeneath(work_, {});
    auto list = work.ok() ? writeConcatList(*work, segments, segmentSeconds) : Result<NewFile>(work.error());
    if (!list.ok()) return fail("拼合段落失败: " + list.error().message());
    bool dubbing = false, music = false;
    if (Status s = joinMontageWithSound(ctx_, ffmpeg, list->path().string(), out, t, p_.audios, p_.bgmTracks, dubbing,
                                        music);
        !s.ok()) {
      const char* prefix = dubbing ? "叠加字幕/配音失败: " : (music ? "混入 BGM 失败: " : "拼合段落失败: ");
      return fail(prefix + s.error().message());
    }
    passed();
  }
  if (ctx_->done()) return cancelledEvent(id_);
  if (fileSizeOf(out) <= 0) return failedEvent(id_, "ffmpeg 执行完成但未生成有效输出文件");
  // Every segment carries sound, so the montage does; a refused working copy goes with its record.
  if (auto e = finishedOutputError(out, t, true)) return failedEvent(id_, *e);
  std::error_code ec;
  fs::rename(out, p_.outputPath, ec);
  if (ec) return failedEvent(id_, "替换输出文件失败: " + ec.message());
  return {{"jobId", id_}, {"success", true}, {"progress", 100}, {"stage", "done"}, {"output", p_.outputPath},
          {"done", true}};
}

}  // namespace

std::string ExportMontageVideo(App& app, const std::string& requestJson) {
  auto refuse = [&](const std::string& e) { return refuseExportJob(app, kMontageEvent, e); };
  auto parsed = parseMontageExportParams(requestJson);
  if (!parsed.ok()) return refuse("参数解析失败: " + parsed.error().message());
  montageExportParams p = std::move(*parsed);
  if (p.outputPath.empty()) return refuse("缺少输出路径");
  if (p.shots.empty()) return refuse("新素材为空，无可导出的段落");
  if (auto e = montageBoundsError(p)) return refuse(*e);
  for (const auto& in : montageInputs(p)) {
    if (sameFile(in, p.outputPath)) return refuse("输出文件不能与源文件相同");
  }
  // A video without a picture is refused before anything is made.
  if (auto e = noPictureError(p.inputPath)) return refuse(*e);
  std::set<std::string> videos = {p.inputPath};
  for (std::size_t i = 0; i < p.shots.size(); ++i) {
    const auto& s = p.shots[i];
    if (s.type == "image" || !videos.insert(s.inputPath).second) continue;
    if (auto e = noPictureError(s.inputPath)) return refuse("第" + std::to_string(i + 1) + "个镜头的视频: " + *e);
  }
  const std::string output = p.outputPath;
  const std::size_t total = p.shots.size();
  return startExportJob(app, kMontageEvent, output, total,
                        [&app, p = std::move(p)](const ContextPtr& ctx, const std::string& id) { runMontageExport(app, ctx, id, p); });
}

void runMontageExport(App& app, const ContextPtr& ctx, const std::string& jobId, const montageExportParams& p) {
  MontageJob job(app, ctx, jobId, p);
  finishExportJob(app, kMontageEvent, ctx, jobId, job.run());
}

}  // namespace q
