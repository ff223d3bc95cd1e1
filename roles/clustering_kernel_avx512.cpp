// Built with -mavx512f (see roles/CMakeLists.txt). Nothing here runs before the processor check in
// clustering_kernel_generic.cpp, and the file includes no header with inline code of its own, so
// no wider instruction leaks into code that other files share.
#include "roles/clustering_kernel.h"

namespace {
#include "roles/clustering_kernel_impl.h"
using K = SimTileKernel<16, 8>;
}  // namespace

namespace q::simkernel {

void fillAvx512(KernelOps& out) {
  out.name = "avx512";
  out.panelWidth = K::PW;
  out.pack = &K::pack;
  out.tile = &K::tile;
}

}  // namespace q::simkernel
