// The two records the whole roles subsystem shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace q {

// One role or one garbage cluster.
struct RoleCluster {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t FaceCount = 0;
  std::optional<std::vector<std::string>> Faces;  // none: JSON null
  std::string Representative;
  std::string RepresentativeImage;  // answers to the page only; "representativeImage" left out when empty
  std::string RoleCode;
  std::string Reason;  // garbage clusters; "reason" left out when empty
};

// One face crop's vector: 512 unit-length floats; similarity is the dot product.
struct FaceEmbedding {
  std::string FileName;
  std::vector<float> Embedding;
};

inline constexpr std::size_t kEmbeddingDim = 512;

// A float as its shortest 32-bit form, so 0.1f reaches the page as 0.1.
double shortFloat(float f);

json roleClusterToJson(const RoleCluster& r);
// Decodes one object with the keys above; false when a key has the wrong type.
bool roleClusterFromJson(const json& j, RoleCluster& out);

}  // namespace q
