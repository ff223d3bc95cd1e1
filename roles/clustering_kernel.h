// Similarity tiles of the face clustering's matrix, one implementation per instruction set.
//
// Every vector lane holds one pair of faces and adds that pair's products in element order, in
// float32, without fused multiply-add, so each lane equals the plain sequential loop exactly and
// every instruction set gives the same matrix.
#pragma once

#include <cstddef>

namespace q::simkernel {

struct KernelOps {
  const char* name = "";
  int panelWidth = 0;  // faces per packed column panel
  // Packs `count` (at most panelWidth) vectors of length d into `panel` (panelWidth * d floats,
  // element-major, 64-byte aligned); missing columns are zero.
  void (*pack)(const float* const* vecs, std::size_t count, std::size_t d, float* panel) = nullptr;
  // out[r * panelWidth + c] = dot(rows[r], column c of the panel) for r < nr.
  void (*tile)(const float* const* rows, std::size_t nr, const float* panel, std::size_t d, float* out) = nullptr;
};

// Each returns false when this processor cannot run it.
bool kernelAvx512(KernelOps& out);
bool kernelAvx2(KernelOps& out);
bool kernelGeneric(KernelOps& out);

// The fastest kernel this processor runs.
const KernelOps& bestKernel();

}  // namespace q::simkernel
