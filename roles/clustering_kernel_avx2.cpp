// Built with -mavx2 (see roles/CMakeLists.txt). Nothing here runs before the processor check in
// clustering_kernel_generic.cpp, and the file includes no header with inline code of its own, so
// no wider instruction leaks into code that other files share.
#include "roles/clustering_kernel.h"

namespace {
#include "roles/clustering_kernel_impl.h"
using K = SimTileKernel<8, 6>;
}  // namespace

namespace q::simkernel {

void fillAvx2(KernelOps& out) {
  out.name = "avx2";
  out.panelWidth = K::PW;
  out.pack = &K::pack;
  out.tile = &K::tile;
}

}  // namespace q::simkernel
