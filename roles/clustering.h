// Face clustering: one ArcFace vector per crop in, roles and garbage clusters out.
//
// The core takes its outside services as callbacks (clarity test, sharpness score, random
// source, event sink, log), so it runs and is tested without images or a window. The binding to
// the real services is `clusterFaces` (roles/clustering_services.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "roles/face_quality.h"
#include "roles/types.h"

namespace q {

class App;

inline constexpr float kClusterThreshold = 0.36f;  // what every caller passes

struct ClusterServices {
  // Both may be called from several threads at once; they must be safe for that.
  std::function<FaceClarity(const std::string& path)> isClear;
  std::function<double(const std::string& path)> sharpness;
  // Stage 3's shuffles and the role-code draws; called from the calling thread only.
  // None: the process-wide generator.
  RandomIndex random;
  // Debug events ("role-cluster-progress"); none: no events are sent.
  std::function<void(const std::string& name, const json& data)> emit;
  // Diagnostic lines without their newline; none: standard output.
  std::function<void(std::string_view line)> log;
  // Worker threads; 0: 1 below 400 faces, otherwise min(logical processors, 8).
  int threads = 0;
};

struct ClusterResult {
  std::vector<RoleCluster> roles;
  std::vector<RoleCluster> garbage;
};

// N x N float32 similarities, both halves stored, diagonal 1. Owns its memory (huge pages where
// the system gives them).
class SimilarityMatrix {
 public:
  SimilarityMatrix() = default;
  explicit SimilarityMatrix(std::size_t n);
  ~SimilarityMatrix();
  SimilarityMatrix(SimilarityMatrix&& o) noexcept;
  SimilarityMatrix& operator=(SimilarityMatrix&& o) noexcept;
  SimilarityMatrix(const SimilarityMatrix&) = delete;
  SimilarityMatrix& operator=(const SimilarityMatrix&) = delete;

  std::size_t size() const { return n_; }
  float* data() { return data_; }
  const float* data() const { return data_; }
  float at(std::size_t i, std::size_t j) const { return data_[i * n_ + j]; }

 private:
  std::size_t n_ = 0;
  float* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Threads actually used for n faces and a requested count (0: the default rule above).
int clusterThreads(std::size_t n, int requested);

// Stage 1. Each similarity is the float32 dot product summed in element order over the first
// vector's length (a shorter vector counts as padded with zeros).
SimilarityMatrix computeSimilarityMatrix(const std::vector<FaceEmbedding>& faces, int threads = 0);

// The whole clustering. Empty input gives two empty lists.
ClusterResult clusterFacesWith(const std::vector<FaceEmbedding>& faces, const std::string& faceFolder,
                               float threshold, const ClusterServices& services);

// The same on a given similarity matrix (n x n, row-major, n = faces.size()). The vectors are read
// only for the centroids of stage 5; they may be empty, and then no centroid merge happens.
ClusterResult clusterFacesFromMatrix(const std::vector<FaceEmbedding>& faces, const float* similarity,
                                     const std::string& faceFolder, float threshold,
                                     const ClusterServices& services);

// The real services: the clarity test, the cached sharpness score, the process-wide generator,
// and debug events on the window's bus when App has a window.
std::pair<std::vector<RoleCluster>, std::vector<RoleCluster>> clusterFaces(
    App& app, const std::vector<FaceEmbedding>& embeddings, const std::string& faceFolder, float threshold);

}  // namespace q
