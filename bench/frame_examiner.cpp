// The frame examination of a role step or of a face annotation, alone in a process of its own: the
// second half of the benchmarks' fair anchor. It watches the folder a bare ffmpeg run is writing and
// examines every finished frame as the step does (the same work per frame, worker count, limits
// and scheduling priority) until its standard input closes (the ffmpeg run has ended) and every
// frame it found is examined.
//   bench_frame_examiner crops <frame-dir> <crop-dir>
//       every ".jpg" frame that can be opened, in name order: faces cut out (the role step)
//   bench_frame_examiner annotate <frame-dir> <crop-dir> <project-dir> <app-dir> <piece-seconds>
//       every even "frame_%06d.jpg" in turn: faces cut out, embedded and matched against the
//       project's role library (the face annotation)
// Prints "ready" when set up and waiting, and at the end "examined <frames> <matches or crops>".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/numbers.h"
#include "core/sync.h"
#include "roles/embeddings.h"
#include "roles/face_annotate.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/face_extraction.h"
#include "roles/frame_files.h"
#include "roles/onnx_runtime.h"
#include "roles/role_frames.h"
#include "roles/roles_db.h"
#include "roles/thread_priority.h"
#include "shell/config.h"
#include "shell/globals.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "[examiner] %s\n", what.c_str());
  std::exit(1);
}

// Ended once standard input reaches its end.
ContextPtr inputEnded() {
  auto [ctx, cancel] = withCancel(background());
  std::thread([cancel = cancel] {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    cancel();
  }).detach();
  return ctx;
}

bool canOpenForReading(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// The role step's examination: a pool of detection workers fed in name order.
int examineCrops(const fs::path& frameDir, const fs::path& cropDir) {
  auto detector = PicoCascade::unpack(faceCascadeData());
  if (!detector.ok()) fail("cascade: " + detector.error().message());
  BoundedQueue<std::string> queue(roleStepLimits().frameQueue);
  std::atomic<int> crops{0}, frames{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < faceExtractionWorkers(); ++w) {
    workers.emplace_back([&] {
      lowerThisThreadPriority();
      while (auto path = queue.get()) {
        crops += static_cast<int>(
            detectFacesWithCrops(*path, cropDir.string(), fs::path(*path).filename().string(), **detector).size());
        ++frames;
      }
    });
  }
  std::cout << "ready" << std::endl;
  const ContextPtr ended = inputEnded();
  std::set<std::string> seen;
  auto scan = [&] {
    auto names = listJpgFiles(frameDir.string());
    if (!names) return;
    for (const auto& name : *names) {
      if (seen.count(name) != 0 || !canOpenForReading(frameDir / name)) continue;
      seen.insert(name);
      queue.put((frameDir / name).string());
    }
  };
  while (!ended->done()) {
    scan();
    ended->waitFor(roleStepLimits().watchInterval);
  }
  scan();
  queue.close();
  for (auto& t : workers) t.join();
  std::cout << "examined " << frames << " " << crops << std::endl;
  return 0;
}

std::vector<libVec> roleLibrary(const std::string& projectDir) {
  auto db = openRolesDB(projectDir);
  if (!db.ok()) fail("roles.db: " + db.error().message());
  std::vector<RoleCluster> roles;
  if (!dbLoadRoles(**db, roles).ok()) fail("reading the roles");
  auto vectors = LoadFaceEmbeddings(projectDir);
  if (!vectors.ok()) fail("vectors: " + vectors.error().message());
  auto lib = buildRoleLibrary(roles, *vectors);
  if (lib.empty()) fail("empty role library");
  return lib;
}

// The face annotation's examination: every even frame of the sequence as soon as it has its name,
// within the process-wide frame and vector-run limits.
int examineAnnotation(const fs::path& frameDir, const fs::path& cropDir, const std::string& projectDir,
                      double seconds) {
  const auto lib = roleLibrary(projectDir);
  const FaceDetector* detector = sharedFaceDetector();
  if (detector == nullptr) fail("no face detector");
  auto session = getOrtSession();
  if (!session.ok()) fail("session: " + session.error().message());
  BoundedQueue<std::string> queue(1u << 20);
  std::atomic<int> frames{0}, matches{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < annotationExaminerWorkers(seconds); ++w) {
    workers.emplace_back([&] {
      lowerThisThreadPriority();
      std::vector<float> buf;
      while (auto name = queue.get()) {
        SemaphoreSlot frameSlot(faceAnnotateFrameSemaphore());
        for (const auto& face : detectFacesWithCrops((frameDir / *name).string(), cropDir.string(), *name, *detector)) {
          if (face.cropPath.empty()) continue;
          std::optional<Result<FaceEmbedding>> emb;
          {
            SemaphoreSlot runSlot(faceAnnotateEmbedSemaphore());
            emb.emplace(processOneFace(**session, face.cropPath, fs::path(face.cropPath).filename().string(), buf));
          }
          if (emb->ok() && matchRoleCode((*emb)->Embedding, lib)) ++matches;
        }
        ++frames;
      }
    });
  }
  std::cout << "ready" << std::endl;
  const ContextPtr ended = inputEnded();
  long next = 0;
  auto scan = [&] {
    for (;;) {
      const std::string name = roleFrameSequenceName(next + 1);
      std::error_code ec;
      if (!fs::exists(frameDir / name, ec)) return;
      if (next % 2 == 0) queue.put(name);
      ++next;
    }
  };
  while (!ended->done()) {
    scan();
    ended->waitFor(faceAnnotateLimits().watchInterval);
  }
  scan();
  queue.close();
  for (auto& t : workers) t.join();
  std::cout << "examined " << frames << " " << matches << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "crops" && argc == 4) return examineCrops(argv[2], argv[3]);
  if (mode == "annotate" && argc == 7) {
    setAppDirOverride(argv[5]);
    return examineAnnotation(argv[2], argv[3], argv[4], parseDouble(argv[6]).value_or(0));
  }
  std::fprintf(stderr,
               "usage: bench_frame_examiner crops <frame-dir> <crop-dir>\n"
               "       bench_frame_examiner annotate <frame-dir> <crop-dir> <project-dir> <app-dir> <seconds>\n");
  return 2;
}
