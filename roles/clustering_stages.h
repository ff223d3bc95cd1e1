// The stages of the face clustering, one function each, on face indices. clusterFacesFromMatrix
// runs them in order; tests call them one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "roles/clustering.h"
#include "roles/clustering_kernel.h"
#include "roles/clustering_parallel.h"

namespace q::clustering {

inline constexpr int kMaxNeighbours = 10;
inline constexpr int kMaxPasses = 50;

// Stage 2: per face at most 10 edges above the threshold, by descending weight (ascending index
// among equal weights).
struct NeighbourLists {
  struct Edge {
    int to;
    float w;
  };
  std::size_t n = 0;
  std::vector<Edge> edges;  // n * kMaxNeighbours slots
  std::vector<int> degree;
  const Edge* of(std::size_t i) const { return edges.data() + i * kMaxNeighbours; }
};

// A cluster of stages 3 to 5: its label and its members in member order.
struct FaceCluster {
  int label = 0;
  std::vector<int> members;
};

// A role or garbage cluster of stages 6 to 12. faces are indices of the input list; the role's
// face count is faces.size().
struct WorkCluster {
  std::int64_t id = 0;
  std::string name;
  std::vector<int> faces;
  int representative = -1;
  std::string reason;
};

// What the later stages read.
struct StageContext {
  const float* sim = nullptr;  // n x n
  std::size_t n = 0;
  const std::vector<FaceEmbedding>* faces = nullptr;
  std::string folder;
  const ClusterServices* services = nullptr;
  WorkerPool* pool = nullptr;  // none: everything on the calling thread

  float s(int a, int b) const { return sim[static_cast<std::size_t>(a) * n + static_cast<std::size_t>(b)]; }
  const float* row(int a) const { return sim + static_cast<std::size_t>(a) * n; }
  const std::string& fileName(int face) const { return (*faces)[static_cast<std::size_t>(face)].FileName; }
  // The crop inside the face folder; empty for a name that is not a bare file name.
  std::string path(int face) const;
  void log(const std::string& line) const;
  void debug(const std::string& text) const;  // "role-cluster-progress" debug event
};

// Stage 1 with a chosen kernel (tests compare every kernel the processor runs).
SimilarityMatrix computeSimilarityMatrixWith(const simkernel::KernelOps& kernel,
                                             const std::vector<FaceEmbedding>& faces, WorkerPool* pool);
SimilarityMatrix computeSimilarityMatrixWith(const simkernel::KernelOps& kernel,
                                             const std::vector<FaceEmbedding>& faces, int threads);

NeighbourLists buildNeighbourLists(const float* sim, std::size_t n, float threshold, WorkerPool* pool);
// Stage 3: the label of every face.
std::vector<int> propagateLabels(const NeighbourLists& nb, const RandomIndex& rnd);
// Members by label, faces in ascending index; clusters in ascending label.
std::vector<FaceCluster> groupByLabel(const std::vector<int>& labels);
// Stage 4. Small clusters are taken in ascending label and so are the big ones they are matched
// against.
void joinSmallClusters(std::vector<FaceCluster>& clusters, const StageContext& ctx);
// Stage 5.
void mergeByCentroid(std::vector<FaceCluster>& clusters, const StageContext& ctx);
// Stage 6: clusters listed in ascending label, then a stable sort by size.
std::vector<WorkCluster> rolesFromClusters(const std::vector<FaceCluster>& clusters, const NeighbourLists& nb);

void filterGarbage(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage, const StageContext& ctx);
void rescueGarbageFaces(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage,
                        const StageContext& ctx);
void peelOutliers(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage, const StageContext& ctx);
// Stage 10. Components are taken in the order of their first face.
void reclusterGarbage(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage,
                      const StageContext& ctx);
void checkLargeRoles(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage,
                     const StageContext& ctx);
void orderBySharpness(std::vector<WorkCluster>& roles, const StageContext& ctx);
// Stage 13: records, role codes and the summary lines.
ClusterResult finishClustering(const std::vector<WorkCluster>& roles, const std::vector<WorkCluster>& garbage,
                               const StageContext& ctx);

// Statistics over the pairs of a face list, formed in face order. The sum is float32 in that
// order; the median is the element at floor(n/2) of the ascending order, found by selection.
// below[k] counts the pairs under cuts[k].
struct PairStats {
  std::size_t pairs = 0;
  float sum = 0;
  float max = 0;
  float median = 0;
  std::vector<std::size_t> below;
};
// Up to `collectLimit` pairs the median is selected from a copy; above, by two histogram passes
// over the pairs' sort keys (no copy).
inline constexpr std::size_t kPairCollectLimit = std::size_t{1} << 18;
PairStats pairStats(const std::vector<int>& faces, const std::vector<float>& cuts, const StageContext& ctx,
                    bool wantSum, bool wantMedian, std::size_t collectLimit = kPairCollectLimit);

}  // namespace q::clustering
