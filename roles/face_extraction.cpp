/*
 * Takes a folder of frames to a stored set of roles: worker threads cut the face crops, then the
 * calling thread has them embedded, clustered and saved. Frame positions reach the workers through
 * one queue and face counts come back through another, which the calling thread drains to add up
 * and report progress. Embedding starts only when every worker has ended, because it is given the
 * folder they write to.
 */
#include "roles/face_extraction.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/numbers.h"
#include "core/sync.h"
#include "roles/clustering.h"
#include "roles/embeddings.h"
#include "roles/face_crops.h"
#include "roles/frame_files.h"
#include "roles/roles_db.h"
#include "shell/app.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// The project folder of a face folder: its parent, whatever separators the text ends with.
std::string projectFolderOf(const std::string& faceDir) {
  // "/p/faces/" keeps its final separator when normalised, which leaves an empty last part;
  // dropping that first makes the parent "/p" instead of "/p/faces". A bare "faces" has no parent
  // and gives ".".
  fs::path p = fs::path(faceDir).lexically_normal();
  if (!p.empty() && p.filename().empty()) p = p.parent_path();
  fs::path parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

int faceExtractionWorkers() {
  // hardware_concurrency may answer 0 when the count is unknown; the clamp turns the resulting -1
  // into one worker.
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus - 1, 1, 6);
}

int detectAndCropFaces(App& app, const std::string& frameDir, const std::string& faceDir,
                       const std::string& projectCode) {
  return detectAndCropFaces(app, frameDir, faceDir, projectCode, FaceExtractionOptions{});
}

int detectAndCropFaces(App& app, const std::string& frameDir, const std::string& faceDir,
                       const std::string& projectCode, const FaceExtractionOptions& options) {
  const ContextPtr ctx = options.ctx ? options.ctx : background();

  if (options.cascade.empty()) return 0;
  auto unpacked = PicoCascade::unpack(options.cascade);
  if (!unpacked.ok()) return 0;
  const std::shared_ptr<const FaceDetector> detector = *unpacked;

  auto listed = listJpgFiles(frameDir);
  if (!listed) return 0;
  const std::vector<std::string>& frames = *listed;
  const std::size_t total = frames.size();
  if (total == 0) return 0;

  // Both queues have room for every frame, so nobody ever waits for room.
  BoundedQueue<std::size_t> work(total);
  BoundedQueue<frameResult> results(total);
  // Filled and closed before any worker starts, so a worker's loop ends when the queue has run
  // empty instead of waiting for more.
  for (std::size_t i = 0; i < total; ++i) work.put(i);
  work.close();

  const int wanted = options.workers > 0 ? options.workers : faceExtractionWorkers();
  // No more threads than frames: 3 frames start 3 workers even when 6 are wanted.
  const std::size_t nWorkers = std::min<std::size_t>(static_cast<std::size_t>(wanted), total);
  std::vector<std::thread> workers;
  workers.reserve(nWorkers);
  for (std::size_t w = 0; w < nWorkers; ++w) {
    workers.emplace_back([&] {
      while (auto index = work.get()) {
        // Looked at between frames only: a frame already begun is finished and counted, one just
        // taken is dropped without a result.
        if (ctx->done()) return;
        const std::string& name = frames[*index];
        const auto faces =
            detectFacesWithCrops((fs::path(frameDir) / name).string(), faceDir, name, *detector);
        results.put(frameResult{static_cast<int>(faces.size()), *index});
      }
    });
  }
  // The results may be closed only after the last worker has put its own. Joining on a separate
  // thread leaves this one free to report while the frames are still being examined.
  std::thread closer([&] {
    for (auto& t : workers) t.join();
    results.close();
  });

  // One result per examined frame, in order of completion; only this task counts and reports.
  int faces = 0;
  std::size_t done = 0;
  while (auto r = results.get()) {
    ++done;
    faces += r->faces;
    // Whole percent, rounded down: the first of 3 frames reports 33, and 100 comes only with the
    // last. A cancelled run can stop short of it.
    app.emit("role-faces-progress", {{"code", projectCode},
                                     {"progress", static_cast<int>(done * 100 / total)},
                                     {"current", done},
                                     {"total", total},
                                     {"faces", faces}});
  }
  // The closer ends soon after it closes the results, but it must be joined: destroying a joinable
  // thread terminates the program.
  closer.join();

  if (faces == 0 || ctx->done()) return faces;

  auto embedded = extractFaceEmbeddings(app, faceDir, projectCode, ctx, options.shownFaceDir);
  // From here on a failure is logged and the count still returned, since the crops are already in
  // the folder.
  if (!embedded.ok()) {
    logArcFace("推理失败: " + embedded.error().message());
    return faces;
  }
  const std::vector<FaceEmbedding>& vectors = *embedded;
  if (vectors.empty()) {
    logArcFace("推理返回空结果（可能找不到 onnxruntime.dll 或 arcface.onnx）");
    return faces;
  }

  logArcFace("开始聚类 " + std::to_string(vectors.size()) + " 个人脸...");
  auto [roles, garbage] = clusterFaces(app, vectors, faceDir, kClusterThreshold);

  // A run cancelled meanwhile leaves the stored library as it was.
  if (ctx->done()) return faces;
  auto db = openRolesDB(options.projectDir.empty() ? projectFolderOf(faceDir) : options.projectDir);
  if (db.ok()) {
    // Roles, garbage clusters and vectors land together: a kill leaves the old library or this one.
    if (Status st = dbSaveGrouping(**db, roles, garbage, vectors); !st.ok())
      logArcFace("写入角色到 SQLite 失败: " + st.error().message());
  }

  logArcFace("聚类完成: " + std::to_string(vectors.size()) + " 个人脸 → " + std::to_string(roles.size()) +
      " 个角色 (threshold=" + formatFixed(kClusterThreshold, 2) + ")");
  return faces;
}

}  // namespace q
