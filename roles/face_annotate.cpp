#include "roles/face_annotate.h"

#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/sync.h"
#include "media/ffmpeg_paths.h"
#include "media/probe.h"
#include "media/run.h"
#include "media/tools.h"
#include "core/beneath.h"
#include "roles/embeddings.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/frame_files.h"
#include "roles/onnx_runtime.h"
#include "roles/roles_db.h"
#include "roles/thread_priority.h"
#include "roles/work_dir.h"
#include "shell/globals.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

void annoLog(const std::string& msg) { logLine("FaceAnnotate", msg); }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

Error contextError(const ContextPtr& ctx) {
  if (auto e = ctx->err()) return *e;
  return Error("context canceled", ErrorKind::Cancelled);
}

// Removes what a call made beside its piece, on every way out, in the folder it opened.
class Temporaries {
 public:
  ~Temporaries() {
    for (auto it = places_.rbegin(); it != places_.rend(); ++it) (void)it->remove();
  }
  void add(BeneathPath p) { places_.push_back(std::move(p)); }

 private:
  std::vector<BeneathPath> places_;
};

// The frames of the folder: entries that are not folders named "*.jpg" in any case, by name.
Result<std::vector<std::string>> listFrames(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("读取标注帧失败: " + ec.message());
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error("读取标注帧失败: " + ec.message());
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (hasJpgEnding(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::pair<int, int>> jpegSize(const BeneathPath& frame) {
  auto bytes = readFile(frame, kRolePictureMaxBytes);
  if (!bytes.ok()) return Error::wrap("读取标注帧尺寸失败: ", bytes.error());
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return Error("读取标注帧尺寸失败");
  int w = 0, h = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes->data()),
                                     static_cast<unsigned long>(bytes->size()), &w, &h, &sub, &cs);
  tjDestroy(tj);
  if (rc != 0 || w <= 0 || h <= 0) return Error("读取标注帧尺寸失败");
  return std::make_pair(w, h);
}

struct FrameJob {
  int pos = 0;
  std::string name;
};

struct FrameHits {
  int pos = 0;
  std::string name;
  std::vector<faceAnnotation> faces;
};

// The pool that examines frames as they are handed over: faces found on each, embedded and
// matched against the library, within the process-wide frame and vector-run limits.
class FrameExaminer {
 public:
  FrameExaminer(ContextPtr ctx, fs::path frameDir, fs::path cropDir, const std::vector<libVec>& lib,
                const FaceDetector& detector, const ortSession& session, int workers)
      : ctx_(std::move(ctx)), frameDir_(std::move(frameDir)), cropDir_(std::move(cropDir)), lib_(lib),
        detector_(detector), session_(session), queue_(1u << 20), results_(static_cast<std::size_t>(workers)) {
    for (int w = 0; w < workers; ++w) threads_.emplace_back([this, w] { run(results_[static_cast<std::size_t>(w)]); });
  }
  ~FrameExaminer() { finish(); }

  void submit(int pos, std::string name) { (void)queue_.put(FrameJob{pos, std::move(name)}); }

  // Waits for the frames handed over so far; what each worker found, frames without faces left out.
  std::vector<FrameHits> finish() {
    queue_.close();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::vector<FrameHits> all;
    for (auto& r : results_) {
      for (auto& h : r) all.push_back(std::move(h));
      r.clear();
    }
    return all;
  }

 private:
  void run(std::vector<FrameHits>& out) {
    // The sampling run sets the pace; the examination takes the processors it leaves.
    lowerThisThreadPriority();
    std::vector<float> buf;
    while (auto job = queue_.get()) {
      // After a cancel the frames still queued are passed over.
      if (ctx_->done()) continue;
      SemaphoreSlot frameSlot(faceAnnotateFrameSemaphore(), ctx_);
      if (!frameSlot.held()) continue;
      FrameHits hits{job->pos, job->name, {}};
      const auto faces = detectFacesWithCrops((frameDir_ / job->name).string(), cropDir_.string(), job->name, detector_);
      for (const auto& face : faces) {
        if (face.cropPath.empty()) continue;
        std::optional<Result<FaceEmbedding>> emb;
        {
          // A frame slot is always held before a vector-run slot, so the two limits cannot block
          // each other.
          SemaphoreSlot runSlot(faceAnnotateEmbedSemaphore());
          emb.emplace(processOneFace(session_, face.cropPath, fs::path(face.cropPath).filename().string(), buf));
        }
        if (!emb->ok()) continue;
        if (auto code = matchRoleCode((*emb)->Embedding, lib_))
          hits.faces.push_back(faceAnnotation{job->pos, *code, face.x1, face.y1, face.x2, face.y2});
      }
      if (!hits.faces.empty()) out.push_back(std::move(hits));
    }
  }

  ContextPtr ctx_;
  fs::path frameDir_, cropDir_;
  const std::vector<libVec>& lib_;
  const FaceDetector& detector_;
  const ortSession& session_;
  BoundedQueue<FrameJob> queue_;
  std::vector<std::vector<FrameHits>> results_;
  std::vector<std::thread> threads_;
};

// Hands every even frame to the examiner as soon as ffmpeg has given it its name, in order.
class FrameWatcher {
 public:
  FrameWatcher(const ContextPtr& ctx, fs::path frameDir, FrameExaminer& examiner)
      : frameDir_(std::move(frameDir)), examiner_(examiner) {
    std::tie(stopCtx_, stop_) = withCancel(ctx);
    thread_ = std::thread([this] {
      while (!stopCtx_->done()) {
        scan();
        stopCtx_->waitFor(faceAnnotateLimits().watchInterval);
      }
      scan();
    });
  }
  ~FrameWatcher() { stop(); }

  // Stops after one last look; answers the frames handed over (position, name).
  const std::set<std::pair<int, std::string>>& stop() {
    stop_();
    if (thread_.joinable()) thread_.join();
    return handed_;
  }

 private:
  void scan() {
    for (;;) {
      const std::string name = roleFrameSequenceName(next_ + 1);
      std::error_code ec;
      if (!fs::exists(frameDir_ / name, ec)) return;
      if (next_ % 2 == 0) {
        examiner_.submit(next_, name);
        handed_.insert({next_, name});
      }
      ++next_;
    }
  }

  fs::path frameDir_;
  FrameExaminer& examiner_;
  ContextPtr stopCtx_;
  CancelFunc stop_;
  int next_ = 0;
  std::set<std::pair<int, std::string>> handed_;
  std::thread thread_;
};

// Step 2: the role library of this call, read anew each time from the project folder held open.
Result<std::vector<libVec>> loadRoleLibrary(const BeneathPath& project) {
  if (auto m = migrateRolesFromFiles(project); !m.ok()) return Error::wrap("读取角色失败: ", m.error());
  if (!project.exists()) return Error("角色库为空");
  auto dbFile = project.below("roles.db");
  if (!dbFile.ok()) return dbFile.error();
  // Reading must not leave a new empty database behind.
  if (!dbFile->exists()) return Error("角色库为空");
  auto db = openRolesDB(project);
  if (!db.ok()) return Error::wrap("打开 roles.db 失败: ", db.error());
  std::vector<RoleCluster> roles;
  if (auto st = dbLoadRoles(**db, roles); !st.ok()) return Error::wrap("读取角色失败: ", st.error());
  if (roles.empty()) return Error("角色库为空");
  auto vectors = LoadFaceEmbeddings(project);
  if (!vectors.ok()) return vectors.error();
  auto lib = buildRoleLibrary(roles, *vectors);
  if (lib.empty()) return Error("向量库与角色库无交集");
  return lib;
}

// Runs ffmpeg under the call's context and time limit with its error output kept.
ProcessResult runFFmpeg(std::vector<std::string> args, const ContextPtr& ctx, std::chrono::milliseconds limit) {
  args.insert(args.begin(), findFFmpeg());
  return runTool(std::move(args), limit, ctx, false, true);
}

}  // namespace

int annotationExaminerWorkers(double duration) {
  const int cpus = static_cast<int>(availableProcessors());
  int n = std::clamp(cpus - 1, 1, 3);
  if (duration > 0) n = std::min<int>(n, std::max(1, static_cast<int>(duration + 0.999)));
  return n;
}

Status annotateChunkFaces(App&, const ContextPtr& ctxIn, const std::string& source, const BeneathPath& piece,
                          const BeneathPath& project, double start, double duration, FaceAnnotateReport* report) {
  const ContextPtr ctx = ctxIn ? ctxIn : background();
  if (ctx->done()) return contextError(ctx);
  if (piece.name().empty()) return Error("标注输出路径为空");
  SemaphoreSlot callSlot(faceAnnotateSemaphore(), ctx);
  if (!callSlot.held()) return contextError(ctx);

  auto lib = loadRoleLibrary(project);
  if (!lib.ok()) return lib.error();

  const FaceDetector* detector = sharedFaceDetector();
  if (detector == nullptr) return Error("人脸检测级联文件未加载");
  auto session = getOrtSession();
  if (!session.ok()) return Error::wrap("ArcFace 初始化失败: ", session.error());

  // Only an existing regular file reaches ffmpeg, as the descriptor it was checked on.
  const auto input = ffmpegInputPath(source);
  if (!input) return Error("截取标注帧失败: 视频文件不存在: " + source);

  // Every work file of the call is made in the piece's own folder, reached through the folder the
  // piece's place holds, and removed from it.
  auto opened = folderHolding(piece);
  if (!opened.ok()) return opened.error();
  if (!opened->isFolder()) return Error("标注输出目录不存在: " + opened->shown().string());
  const BeneathPath& folder = *opened;
  const std::string base = piece.name();
  auto shown = [&](const std::string& m) { return shownText(m); };
  auto workFile = [&](const std::string& suffix) { return folder.below(base + suffix); };

  Temporaries temps;
  if (auto old = workFile("_anno_frames"); !old.ok() || !old->remove().ok())
    return Error("创建标注帧目录失败: " + (old.ok() ? std::string("无法清理旧的标注帧") : old.error().message()));
  auto framesMade = folder.below(base + "_anno_frames", MakeFolders::All);
  if (!framesMade.ok()) return Error::wrap("创建标注帧目录失败: ", framesMade.error());
  const BeneathPath framePlace = *framesMade;
  temps.add(framePlace);
  auto cropsMade = framePlace.below("crops", MakeFolders::All);
  if (!cropsMade.ok()) return Error::wrap("创建人脸裁剪目录失败: ", cropsMade.error());
  const fs::path frameDir = framePlace.path(), cropDir = cropsMade->path();
  const std::string pattern = ffmpegSequencePattern(frameDir.string(), "frame_%06d.jpg");

  // Frames are examined while ffmpeg is still writing the next ones; a failed run stops that too.
  auto [workCtx, stopWork] = withCancel(ctx);
  struct StopAtEnd {
    CancelFunc stop;
    ~StopAtEnd() { stop(); }
  } stopAtEnd{stopWork};
  FrameExaminer examiner(workCtx, frameDir, cropDir, *lib, *detector, **session, annotationExaminerWorkers(duration));
  FrameWatcher watcher(ctx, frameDir, examiner);
  const auto sampleStart = std::chrono::steady_clock::now();
  const ProcessResult sampled = runFFmpeg(annotationSampleArgs(input->arg, pattern, start, duration), ctx,
                                          faceAnnotateLimits().sample);
  const auto handed = watcher.stop();
  const auto sampleEnd = std::chrono::steady_clock::now();
  if (ctx->done()) {
    examiner.finish();
    return contextError(ctx);
  }
  if (!sampled.ok()) {
    stopWork();
    examiner.finish();
    return Error(shown("截取标注帧失败: " + sampled.describe() + ", ffmpeg: " + toolOutputTail(sampled.err, 500)));
  }

  auto frames = listFrames(frameDir);
  if (!frames.ok()) {
    examiner.finish();
    return frames.error();
  }
  if (frames->empty()) {
    examiner.finish();
    return Error("未截取到任何帧");
  }
  const long F = static_cast<long>(frames->size());
  // Every even position of the final list is examined once, whatever the watcher saw.
  for (long k = 0; k < F; k += 2) {
    const std::string& name = (*frames)[static_cast<std::size_t>(k)];
    if (handed.count({static_cast<int>(k), name}) == 0) examiner.submit(static_cast<int>(k), name);
  }
  std::vector<faceAnnotation> annotations;
  for (auto& hits : examiner.finish()) {
    if (hits.pos >= F || (*frames)[static_cast<std::size_t>(hits.pos)] != hits.name) continue;
    for (auto& a : hits.faces) annotations.push_back(std::move(a));
  }
  if (ctx->done()) return contextError(ctx);
  if (annotations.empty()) return Error("本段无人脸匹配角色库，不标注");
  sortForDrawing(annotations);

  annoLog("段 " + base + ": " + std::to_string(F) + " 帧中 " + std::to_string(annotations.size()) +
          " 处人脸命中角色库，开始渲染标注");

  auto firstFrame = framePlace.below(frames->front());
  if (!firstFrame.ok()) return firstFrame.error();
  auto size = jpegSize(*firstFrame);
  if (!size.ok()) return size.error();
  const auto [W, H] = *size;
  const auto examineEnd = std::chrono::steady_clock::now();
  if (report != nullptr) {
    *report = FaceAnnotateReport{F, W, H, annotations};
    report->sampleSeconds = seconds(sampleEnd - sampleStart);
    report->examineSeconds = seconds(examineEnd - sampleEnd);
  }

  // The scripts and the render are made under names nobody can guess (no link can be waiting
  // there), handed to ffmpeg by those names and removed on every way out; the render takes the
  // piece's name only once it has been checked.
  auto commandFile = NewFile::make(folder, base + "_anno.cmd.txt");
  if (!commandFile.ok()) return Error::wrap("写入滤镜脚本失败: ", commandFile.error());
  auto scriptFile = NewFile::make(folder, base + "_anno.filter.txt");
  if (!scriptFile.ok()) return Error::wrap("写入滤镜脚本失败: ", scriptFile.error());
  auto clip = NewFile::make(folder, base);
  if (!clip.ok()) return Error::wrap("渲染标注视频失败: ", clip.error());
  AnnotationScripts scripts =
      buildAnnotationScripts(annotations, W, H, annotationFontFamily(), commandFile->path().string());
  if (auto st = commandFile->write(scripts.commands); !st.ok())
    return Error("写入滤镜脚本失败: " + shown(st.error().message()));
  if (auto st = scriptFile->write(scripts.filter); !st.ok())
    return Error("写入滤镜脚本失败: " + shown(st.error().message()));

  const ProcessResult rendered =
      runFFmpeg(annotationRenderArgs(pattern, ffmpegFilePath(scriptFile->path()), ffmpegFilePath(clip->path())), ctx,
                faceAnnotateLimits().render);
  if (report != nullptr) report->renderSeconds = seconds(std::chrono::steady_clock::now() - examineEnd);
  if (ctx->done()) return contextError(ctx);
  if (!rendered.ok())
    return Error(shown("渲染标注视频失败: " + rendered.describe() + ", ffmpeg: " + toolOutputTail(rendered.err, 500)));

  // Measured on the file ffmpeg wrote, opened the one way.
  auto madeClip = folder.below(clip->madeName());
  if (!madeClip.ok()) return madeClip.error();
  const auto measured = ffmpegInputPath(*madeClip);
  if (!measured) return Error("渲染标注视频失败: 输出不是普通文件: " + clip->shown().string());
  if (auto st = checkRenderedDuration(probeVideoDuration(measured->file.path()), F); !st.ok()) return st;

  if (auto st = clip->commit(base); !st.ok()) return Error::wrap("替换输出文件失败: ", st.error());
  annoLog("段 " + base + ": 标注完成 (" + std::to_string(F) + " 秒, " + std::to_string(annotations.size()) +
          " 处标注)");
  return Status::OK();
}

}  // namespace q
