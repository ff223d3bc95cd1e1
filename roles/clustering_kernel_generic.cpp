// Baseline instruction set, and the choice among the kernels.
#include "roles/clustering_kernel.h"

namespace {
#include "roles/clustering_kernel_impl.h"
using K = SimTileKernel<4, 4>;
}  // namespace

namespace q::simkernel {

// Offers the baseline kernel and picks one for this processor: each wider kernel is filled in only
// after its processor check succeeds, and the choice is then kept.
void fillAvx512(KernelOps& out);
void fillAvx2(KernelOps& out);

bool kernelAvx512(KernelOps& out) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) return false;
  fillAvx512(out);
  return true;
}

bool kernelAvx2(KernelOps& out) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return false;
  fillAvx2(out);
  return true;
}

bool kernelGeneric(KernelOps& out) {
  out.name = "generic";
  out.panelWidth = K::PW;
  out.pack = &K::pack;
  out.tile = &K::tile;
  return true;
}

const KernelOps& bestKernel() {
  static const KernelOps best = [] {
    KernelOps k;
    // Tries the widest first and stops at the first success; a refused kernel leaves k unchanged.
    if (!kernelAvx512(k) && !kernelAvx2(k)) kernelGeneric(k);
    return k;
  }();
  return best;
}

}  // namespace q::simkernel
