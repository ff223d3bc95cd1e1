/*
 * Runs a project's role steps: film frames with face crops, grouping the crops into roles,
 * cancelling, and clearing the results. The combined step is a pipeline: ffmpeg writes frames into
 * a folder, a watcher thread queues their paths, workers cut out the faces, and the crops are
 * renamed along with their frames once the threads have stopped. Grouping turns those crops into
 * vectors and saves the clusters in the roles database. A cancel reaches both steps through the
 * context of their step run, and they answer with an OpResult string while app events carry the
 * progress.
 */
#include "roles/role_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/job_slot.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/process.h"
#include "core/sync.h"
#include "media/ffmpeg_paths.h"
#include "media/output_parsers.h"
#include "media/tools.h"
#include "roles/clustering.h"
#include "roles/embeddings.h"
#include "roles/face_crops.h"
#include "roles/face_extraction.h"
#include "roles/frame_files.h"
#include "roles/role_frames.h"
#include "roles/roles_db.h"
#include "roles/thread_priority.h"
#include "shell/app.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// The entry `name` of the opened folder when it is a link: the link itself goes, what it points at stays.
Status linkRemoved(const BeneathPath& folder, const char* name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes the call describe the link itself; without it S_ISLNK could not be
  // true. Anything that is not a link is refused, so this helper cannot delete a real file or
  // folder.
  if (::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return Error("无法打开: " + (folder.shown() / name).string());
  // Removal goes through the opened folder's descriptor, so it stays in that folder even if its
  // path is renamed meanwhile. ENOENT counts as success, since the link is gone either way.
  if (::unlinkat(folder.fd(), name, 0) != 0 && errno != ENOENT) return Error(errnoText(errno));
  return Status::OK();
}

bool canOpenForReading(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Crop names filed under their frame's stem: the text before the last "_person_".
std::map<std::string, std::vector<std::string>> cropsByFrameStem(const std::string& faceDir) {
  std::map<std::string, std::vector<std::string>> out;
  auto names = listJpgFiles(faceDir);
  if (!names) return out;
  for (auto& name : *names) {
    // The last marker is searched for, so a stem that itself contains "_person_" stays whole.
    // "frame_000012_person_1.jpg" has it at 12 and is filed under "frame_000012"; a name without
    // the marker, or with nothing before it, is left out.
    const std::size_t at = name.rfind("_person_");
    if (at == std::string::npos || at == 0) continue;
    out[name.substr(0, at)].push_back(name);
  }
  return out;
}

// `expected` is an estimate, so more frames may be examined than it says: 50 of 200 gives 25, and
// 210 of 200 is held at 100. With nothing expected the progress stays 0, which also avoids a
// division by zero.
json facesProgress(const std::string& code, int examined, long expected, int faces) {
  int progress = 0;
  if (expected > 0) {
    progress = static_cast<int>(std::min(100.0, static_cast<double>(examined) / static_cast<double>(expected) * 100));
  }
  return json{{"code", code}, {"progress", progress}, {"current", examined}, {"total", expected}, {"faces", faces}};
}

json clusterEvent(const std::string& code, int progress, const char* stage) {
  return json{{"code", code}, {"progress", progress}, {"stage", stage}};
}

}  // namespace

std::string ExtractAndDetectRoleFrames(App& app, const std::string& filmPath, const std::string& projectDir,
                                       const std::string& projectCode) {
  OpResult res(json{{"frameDir", ""}, {"facesDir", ""}, {"frameCount", 0}, {"faceCount", 0}});
  if (auto bad = checkRoleStepInput(filmPath, projectDir)) return res.fail(*bad);
  const auto checkedInput = ffmpegInputPath(filmPath);
  if (!checkedInput) return res.fail("视频文件不存在");
  const std::string& input = checkedInput->arg;
  // Linked folders are refused before anything runs; the run fills the folders it opened.
  auto checkedFrames = projectPlace(projectDir, "role_frames");
  if (!checkedFrames.ok()) return res.fail(checkedFrames.error().message());
  auto checkedFaces = projectPlace(projectDir, "role_faces");
  if (!checkedFaces.ok()) return res.fail(checkedFaces.error().message());
  // The film and both folders are checked before this, so a refused request does not end a run
  // already filling the same folder. The folders are made after it, when the earlier run has left
  // the slot.
  RoleStepRun step(app, projectCode, "frames-faces", checkedFrames->shown().string());
  const ContextPtr& stepCtx = step.ctx();

  auto film = probeRoleFilm(input);
  if (!film.ok()) return res.fail(film.error().message());
  const double total = film->duration;

  auto madeFrames = makeRunFolder(projectDir, "role_frames");
  if (!madeFrames.ok()) return res.fail("创建帧目录失败: " + madeFrames.error().message());
  auto madeFaces = makeRunFolder(projectDir, "role_faces");
  if (!madeFaces.ok()) return res.fail("创建人脸输出目录失败: " + madeFaces.error().message());
  const BeneathPath &frames = *madeFrames, &facePlace = *madeFaces;
  const std::string frameDir = frames.path().string(), faceDir = facePlace.path().string();

  if (faceCascadeData().empty()) return res.fail("人脸检测级联文件未加载");
  auto unpacked = PicoCascade::unpack(faceCascadeData());
  if (!unpacked.ok()) return res.fail("初始化人脸检测器失败: " + unpacked.error().message());
  const std::shared_ptr<const FaceDetector> detector = *unpacked;

  // Deletes both folders, so it may be called only while no worker or watcher is running: before
  // they start or after joinPool().
  auto cancelledAnswer = [&]() {
    (void)frames.remove();
    (void)facePlace.remove();
    app.emit("role-frames-progress", roleFramesCancelled(projectCode));
    res.set("cancelled", true);
    return res.fail("用户取消了任务");
  };

  // The time limit hangs below the step's context. A cancel ends both, but a timeout ends limitCtx
  // alone, which is how the code after the run tells a cancel (stepCtx done) from ffmpeg running
  // too long.
  auto [limitCtx, limitCancel] = withTimeout(stepCtx, roleStepLimits().ffmpeg);
  const std::string ffprobe = findFFprobe();
  const KeyframeProbe keys = probeKeyframes(ffprobe, input, stepCtx, total);
  // A cancel during the probe is a cancel, not a failure to start ffmpeg.
  if (stepCtx->done()) return cancelledAnswer();
  // A failed probe reports the largest double, fails this test and so falls back to full decoding.
  const bool keyframesOnly = keys.interval <= kKeyframeModeMaxInterval;
  // Only the progress events use this figure: a 100 s film gives 33, whatever number of frames
  // ffmpeg really writes.
  long expected = static_cast<long>(total / kRoleFrameStep);
  if (keyframesOnly) {
    logLine("RoleFrames", "关键帧模式启用：只解码关键帧截帧");
    expected = static_cast<long>(selectSpacedTimes(keys.times).size());
  }

  BoundedQueue<std::string> queue(roleStepLimits().frameQueue);
  std::atomic<int> crops{0};
  std::atomic<int> examined{0};
  std::vector<std::thread> workers;
  const int nWorkers = faceExtractionWorkers();
  for (int w = 0; w < nWorkers; ++w) {
    workers.emplace_back([&, ctx = stepCtx] {
      // ffmpeg's decoding sets the pace; detection takes the processors it leaves.
      lowerThisThreadPriority();
      // The loop ends when the queue is closed and emptied. After a cancel the worker goes on
      // taking paths without examining them, so it still reaches that end.
      while (auto path = queue.get()) {
        // Frames still queued after a cancel are passed over.
        if (ctx->done()) continue;
        const std::string name = fs::path(*path).filename().string();
        const auto faces = detectFacesWithCrops(*path, faceDir, name, *detector);
        // The atomic updates hand each worker its own running totals, so no lock is needed. Two
        // workers may still emit their events out of order.
        const int c = crops += static_cast<int>(faces.size());
        const int f = ++examined;
        if (!ctx->done()) app.emit("role-faces-progress", facesProgress(projectCode, f, expected, c));
      }
    });
  }

  // Frame watcher: hands every complete frame to the workers once, in name order.
  auto [endedCtx, markEnded] = withCancel(limitCtx);
  // The two contexts differ on purpose: `ended` stops the periodic scans at the end of the run or
  // its time limit, while `stop` gives up a blocked put only when the step is cancelled.
  std::thread watcher([&, stop = stepCtx, ended = endedCtx] {
    std::set<std::string> seen;
    auto scan = [&] {
      auto names = listJpgFiles(frameDir);
      if (!names) return;
      for (const auto& name : *names) {
        if (seen.count(name) != 0) continue;
        const fs::path p = fs::path(frameDir) / name;
        // A file that cannot be opened yet is not marked as seen, so the next scan tries it again.
        if (!canOpenForReading(p)) continue;
        seen.insert(name);
        // Only a cancel ends the hand-over: by the last look the run's time limit is over, and
        // frames waiting for a free worker must still reach one.
        if (!queue.put(p.string(), stop)) return;
      }
    };
    while (!ended->done()) {
      scan();
      ended->waitFor(roleStepLimits().watchInterval);
    }
    // Frames written since the previous scan are picked up here. The queue must be closed after
    // this scan, because closing it is what lets the workers finish.
    scan();
    queue.close();
  });
  // Has to run on every way out once the threads exist, since destroying a joinable std::thread
  // terminates the program. The order matters: markEnded() releases the watcher, the watcher
  // closes the queue, and the closed queue releases the workers.
  auto joinPool = [&] {
    markEnded();
    if (watcher.joinable()) watcher.join();
    for (auto& t : workers)
      if (t.joinable()) t.join();
  };

  std::mutex timesMu;
  std::vector<double> shownTimes;
  ProcessOptions o = roleFrameProcess(input, frameDir, keyframesOnly, film->picture, limitCtx);
  o.onStdoutLine = [&](std::string_view line) {
    if (auto at = progressOutTimeSeconds(line)) app.emit("role-frames-progress", roleFramesProgress(projectCode, *at, total));
  };
  LineTail said;
  // In keyframe mode a line carrying a frame time is stored in order of arrival, so entry N-1
  // belongs to frame N. Other lines go to the tail quoted if ffmpeg fails.
  o.onStderrLine = [&](std::string_view line) {
    if (auto t = keyframesOnly ? showinfoPtsTime(line) : std::nullopt) {
      std::lock_guard<std::mutex> lk(timesMu);
      shownTimes.push_back(*t);
      return;
    }
    said.add(line);
  };
  const ProcessResult r = runProcess(o);
  limitCancel();

  // Tested before the run's result, because a cancelled ffmpeg also ends badly and would otherwise
  // be reported as a failure.
  if (stepCtx->done()) {
    // The folders go first so that frames still queued fail at once; a crop a worker was writing
    // meanwhile goes with the second removal.
    (void)frames.remove();
    (void)facePlace.remove();
    joinPool();
    return cancelledAnswer();
  }
  if (r.end == ProcessEnd::StartFailed) {
    joinPool();
    return res.fail(roleFrameStartError(r));
  }
  // A run over its time limit ends up here too. Cancelling the step first lets the workers skip
  // the queued frames, so the failure is answered without waiting for their detection.
  if (!r.ok()) {
    step.cancel();
    joinPool();
    return res.fail("FFmpeg 执行失败: " + r.describe() + said.text("\n"));
  }
  joinPool();
  // Cancelled while the workers examined the last frames: they passed the rest over.
  if (stepCtx->done()) return cancelledAnswer();

  auto count = countFiles(frameDir);
  if (!count.ok()) return res.fail(count.error().message());
  if (*count == 0) {
    (void)frames.remove();
    (void)facePlace.remove();
    return res.fail(noRoleFramesMessage(total));
  }
  // Taken after the workers have ended, so every crop is on disk, and before the renaming, while
  // the crops still carry the frame names ffmpeg gave.
  auto filed = cropsByFrameStem(faceDir);
  std::optional<std::vector<double>> times;
  if (keyframesOnly) {
    std::lock_guard<std::mutex> lk(timesMu);
    times = shownTimes;
  }
  // Crops follow their frame: the old stem is cut off and the rest kept, so "_person_1.jpg" is put
  // behind the new stem. In full decoding frame_000005 stands for 3 × (5 - 1) = 12 s. A crop that
  // cannot be renamed keeps its old name.
  renameRoleFrames(frameDir, *count, times, [&](const std::string& oldStem, const std::string& newStem) {
    auto it = filed.find(oldStem);
    if (it == filed.end()) return;
    for (const auto& crop : it->second) {
      std::error_code ec;
      fs::rename(fs::path(faceDir) / crop, fs::path(faceDir) / (newStem + crop.substr(oldStem.size())), ec);
    }
  });

  markRunFolderFinished(frames);
  markRunFolderFinished(facePlace);
  // Taken over after ffmpeg ended: the folders are the later run's to fill once this one has left.
  if (stepCtx->done() || !step.finish()) return cancelledAnswer();

  // Final by now, as the workers were joined before the renaming.
  const int faceCount = crops.load();
  app.emit("role-frames-progress", roleFramesDone(projectCode, total));
  app.emit("role-faces-progress", json{{"code", projectCode},
                                       {"progress", 100},
                                       {"current", *count},
                                       {"total", *count},
                                       {"faces", faceCount},
                                       {"done", true}});
  res.set("frameDir", frames.shown().string())
      .set("facesDir", facePlace.shown().string())
      .set("frameCount", *count)
      .set("faceCount", faceCount);
  return res.succeed();
}

// Works on the crops an earlier step left in role_faces. Its events run from 0 through 90
// (clustering) and 95 (saving) to 100; the extraction in between gets the app and the step's
// context.
std::string ClusterRoleFaces(App& app, const std::string& projectDir, const std::string& projectCode) {
  OpResult res(json{{"faceCount", 0}, {"roleCount", 0}});
  auto checkedFaces = projectPlace(projectDir, "role_faces");
  if (!checkedFaces.ok()) return res.fail(checkedFaces.error().message());
  const BeneathPath& facePlace = *checkedFaces;
  const std::string faceDir = facePlace.path().string();

  // No frame folder is named, so this step does not take over a run that is filling one.
  RoleStepRun step(app, projectCode, "grouping");
  const ContextPtr& stepCtx = step.ctx();
  app.emit("role-cluster-progress", clusterEvent(projectCode, 0, "start"));

  if (!facePlace.exists()) return res.fail("人脸目录不存在，请先执行人脸检测");
  auto crops = listJpgFiles(faceDir);
  if (!crops || crops->empty()) return res.fail("人脸目录为空，请先执行人脸检测");
  res.set("faceCount", crops->size());

  auto cancelled = [&](bool withEvent) {
    if (withEvent) {
      json e = clusterEvent(projectCode, 0, "cancelled");
      e["cancelled"] = true;
      app.emit("role-cluster-progress", e);
    }
    res.set("cancelled", true);
    return res.fail("用户取消了任务");
  };

  auto vectors = extractFaceEmbeddings(app, faceDir, projectCode, stepCtx, facePlace.shown().string());
  if (!vectors.ok()) {
    // A cancel can surface as a failed extraction, so it is looked for before the error is
    // reported as one.
    if (stepCtx->done()) return cancelled(true);
    return res.fail("ArcFace 推理失败: " + vectors.error().message());
  }
  // Returning on an empty result leaves the saved roles as they were, instead of replacing them
  // with an empty grouping.
  if (vectors->empty()) return res.fail("ArcFace 推理返回空结果（可能找不到 onnxruntime.dll 或 arcface.onnx）");
  // Last look at the cancel: from here on, clustering and saving run to their end.
  if (stepCtx->done()) return cancelled(false);

  app.emit("role-cluster-progress", clusterEvent(projectCode, 90, "clustering"));
  auto [roles, garbage] = clusterFaces(app, *vectors, faceDir, kClusterThreshold);
  app.emit("role-cluster-progress", clusterEvent(projectCode, 95, "saving"));

  auto db = openRolesDB(projectDir);
  if (!db.ok()) return res.fail("打开 roles.db 失败: " + db.error().message());
  // Roles, garbage clusters and vectors land together: a kill leaves the old library or this one.
  if (Status st = dbSaveGrouping(**db, roles, garbage, *vectors); !st.ok()) {
    logArcFace("保存分组失败: " + st.error().message());
    return res.fail("写入角色到 SQLite 失败: " + st.error().message());
  }
  logArcFace("分组已保存: " + std::to_string(roles.size()) + " 个角色, " + std::to_string(garbage.size()) +
             " 个垃圾簇, " + std::to_string(vectors->size()) + " 条向量 → roles.db");

  res.set("roleCount", roles.size());
  const std::string answer = res.succeed();
  // Sent only after the save has succeeded, so a page that reloads on this event finds the new
  // roles.
  json done = clusterEvent(projectCode, 100, "done");
  done["done"] = true;
  app.emit("role-cluster-progress", done);
  return answer;
}

// Repeats face detection over frames already on disk, without running ffmpeg. Both folders are
// checked before role_faces is made anew, so missing frames do not cost the project its existing
// crops.
std::string DetectRoleFaces(App& app, const std::string& projectDir, const std::string& projectCode) {
  OpResult res(json{{"facesDir", ""}, {"faceCount", 0}});
  auto checkedFrames = projectPlace(projectDir, "role_frames");
  if (!checkedFrames.ok()) return res.fail(checkedFrames.error().message());
  if (auto checkedFaces = projectPlace(projectDir, "role_faces"); !checkedFaces.ok())
    return res.fail(checkedFaces.error().message());
  const BeneathPath& frames = *checkedFrames;
  if (!frames.exists()) return res.fail("截帧目录不存在，请先执行截帧");
  // A folder that cannot be listed gets the same answer as an empty one.
  auto listed = countFiles(frames.path().string());
  if (!listed.ok() || *listed == 0) return res.fail("截帧目录为空，请先执行截帧");

  auto made = makeRunFolder(projectDir, "role_faces");
  if (!made.ok()) return res.fail("创建人脸输出目录失败: " + made.error().message());
  const BeneathPath& facePlace = *made;
  // Held in a variable so that the entry stays among the running jobs until the function returns.
  const auto shown = showRoleStep(app, projectCode, "faces");

  FaceExtractionOptions options;
  options.projectDir = projectDir;
  options.shownFaceDir = facePlace.shown().string();
  const int faces = detectAndCropFaces(app, frames.path().string(), facePlace.path().string(), projectCode, options);
  markRunFolderFinished(facePlace);
  res.set("facesDir", facePlace.shown().string()).set("faceCount", faces);
  return res.succeed();
}

// Only asks for the cancel and does not wait; the step sends its own cancelled answer. The reply
// is the same when nothing was running.
std::string CancelRoleExtraction(App& app) {
  // The slot's step is the latest one: another project's step started before it goes on.
  (void)cancelLatest(app.roles.roleExtract);
  return R"({"success":true,"message":"已请求终止角色库提取"})";
}

// Clears the entries one after another and stops at the first failure. What was removed before it
// stays removed, but the failed answer still carries an empty "cleared" list.
std::string ResetProjectWorkflow(const std::string& projectDir) {
  OpResult res(json{{"cleared", json::array()}});
  if (projectDir.empty()) return res.fail("缺少项目目录");
  std::error_code ec;
  const fs::path abs = fs::absolute(projectDir, ec);
  if (ec) return res.fail("项目目录路径解析失败: " + ec.message());
  // Deleting is only ever done inside the projects folder, in the folder opened there.
  auto project = projectPlace(abs);
  if (!project.ok()) return res.fail("非法的项目目录路径");

  // Closed first, so the file can go and the next user of the folder starts a new library.
  closeRolesDBHandles(abs.string());

  std::vector<std::string> cleared;
  for (const char* entry : {"role_frames", "role_faces", "roles.db", "roles.json", "cast_bindings.json"}) {
    // A project folder that does not exist has nothing to clear, which counts as success with an
    // empty list.
    if (!project->isFolder()) break;
    // A link at the entry's name is removed itself, never what it points at.
    auto at = project->below(entry);
    // An entry that cannot be opened beneath the project may be a link; linkRemoved() deletes it
    // if so and otherwise returns the error that ends the reset.
    if (!at.ok()) {
      if (Status gone = linkRemoved(*project, entry); !gone.ok())
        return res.fail(std::string("清理 ") + entry + " 失败: " + gone.error().message());
      cleared.push_back(entry);
      continue;
    }
    // Absent entries are skipped, so "cleared" names just what was really there.
    if (!at->exists()) continue;
    if (Status gone = at->remove(); !gone.ok())
      return res.fail(std::string("清理 ") + entry + " 失败: " + gone.error().message());
    cleared.push_back(entry);
  }
  std::string list = "[";
  // Builds the log form, separated by spaces, such as "[role_frames roles.db]"; the answer gets
  // the list itself.
  for (std::size_t i = 0; i < cleared.size(); ++i) list += (i ? " " : "") + cleared[i];
  list += "]";
  logLine("Workflow", "已清空项目工作流本地数据: " + list + " (dir=" + abs.string() + ")");
  res.set("cleared", cleared);
  return res.succeed();
}

}  // namespace q
