/*
 * Reads the input as an embeddings file through an in-memory stream and, if that succeeds,
 * converts each embedding to a blob.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "roles/embedding_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  auto r = q::readFaceEmbeddingsBin(f, size);
  std::fclose(f);
  if (r.ok()) {
    for (const auto& e : *r) (void)q::embeddingToBlob(e.Embedding);
  }
  return 0;
}
