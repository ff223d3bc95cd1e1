// The tile kernel for one vector width; included by one source file per instruction set, each
// compiled with its own target flags. Include it inside an unnamed namespace only, after
// <cstddef>, so each file keeps its own copy of the code.
#pragma once

template <int W, int MR>
struct SimTileKernel {
  typedef float V __attribute__((vector_size(W * sizeof(float))));
  static constexpr int PW = 2 * W;

  static void pack(const float* const* vecs, std::size_t count, std::size_t d, float* panel) {
    for (int c = 0; c < PW; ++c) {
      if (static_cast<std::size_t>(c) < count) {
        const float* v = vecs[c];
        for (std::size_t k = 0; k < d; ++k) panel[k * PW + c] = v[k];
      } else {
        for (std::size_t k = 0; k < d; ++k) panel[k * PW + c] = 0.0f;
      }
    }
  }

  static void tile(const float* const* rows, std::size_t nr, const float* panel, std::size_t d, float* out) {
    for (std::size_t r0 = 0; r0 < nr; r0 += MR) {
      const float* rp[MR];
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) rp[r] = rows[r0 + r < nr ? r0 + r : r0];
      V acc0[MR];
      V acc1[MR];
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) {
        acc0[r] = V{};
        acc1[r] = V{};
      }
      const float* p = panel;
      for (std::size_t k = 0; k < d; ++k, p += PW) {
        V b0;
        V b1;
        __builtin_memcpy(&b0, p, sizeof(V));
        __builtin_memcpy(&b1, p + W, sizeof(V));
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
          // x - (+0) is x for every x, signed zeros included: an exact broadcast.
          const V a = rp[r][k] - V{};
          acc0[r] = acc0[r] + a * b0;
          acc1[r] = acc1[r] + a * b1;
        }
      }
      const std::size_t left = nr - r0 < static_cast<std::size_t>(MR) ? nr - r0 : static_cast<std::size_t>(MR);
      for (std::size_t r = 0; r < left; ++r) {
        __builtin_memcpy(out + (r0 + r) * PW, &acc0[r], sizeof(V));
        __builtin_memcpy(out + (r0 + r) * PW + W, &acc1[r], sizeof(V));
      }
    }
  }
};
