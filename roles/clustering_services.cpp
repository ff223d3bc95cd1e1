// clusterFaces on the real services: the clarity test and the cached sharpness score of the crops,
// the process-wide generator, and debug events on the window's bus.
#include "roles/clustering.h"
#include "roles/face_quality.h"
#include "shell/app.h"

namespace q {

std::pair<std::vector<RoleCluster>, std::vector<RoleCluster>> clusterFaces(
    App& app, const std::vector<FaceEmbedding>& embeddings, const std::string& faceFolder, float threshold) {
  ClusterServices services;
  services.isClear = [](const std::string& path) { return isClearFaceDiag(path); };
  services.sharpness = [](const std::string& path) { return faceLaplacianVariance(path); };
  services.random = processRandom();
  if (app.hasWindow()) services.emit = [&app](const std::string& name, const json& data) { app.emit(name, data); };
  ClusterResult r = clusterFacesWith(embeddings, faceFolder, threshold, services);
  return {std::move(r.roles), std::move(r.garbage)};
}

}  // namespace q
