// The byte forms of face vectors: the stored blob (4 bytes a value, IEEE-754 single precision,
// little-endian, no header) and the older "face_embeddings.bin" file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"
#include "roles/types.h"

namespace q {

std::string embeddingToBlob(const std::vector<float>& v);
// Whole values only: a partial last value is dropped.
std::vector<float> embeddingFromBlob(const std::string& blob);

// Reads a "face_embeddings.bin" from `f`, which holds `size` bytes from where it stands. The first
// failure ends the read with no records.
Result<std::vector<FaceEmbedding>> readFaceEmbeddingsBin(std::FILE* f, std::uint64_t size);

}  // namespace q
