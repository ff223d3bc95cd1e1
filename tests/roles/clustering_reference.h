// A slow, literal face clustering to compare the real one against: every stage written the
// plain way (full recomputation, restarts, sweeps, sorts, lookups by file name), with the same
// fixed choices where the order is free (ascending labels, stable sorts, components by their
// first face, Fisher-Yates from the last position).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "roles/clustering.h"

namespace q::reference {

struct Outcome {
  ClusterResult result;
  std::vector<std::string> log;
  std::vector<json> events;
};

// Plain float32 dot products in element order (a missing element counts as 0).
std::vector<float> similarityMatrix(const std::vector<FaceEmbedding>& faces);

Outcome clusterFaces(const std::vector<FaceEmbedding>& faces, const std::vector<float>& sim,
                     const std::string& folder, float threshold, const ClusterServices& services);

}  // namespace q::reference
