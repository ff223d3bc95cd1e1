// Stage 1 of the face clustering: the similarity matrix, computed once, in parallel, from the
// upper triangle and mirrored.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "roles/clustering.h"
#include "roles/clustering_kernel.h"
#include "roles/clustering_parallel.h"
#include "roles/clustering_stages.h"

namespace q {

SimilarityMatrix::SimilarityMatrix(std::size_t n) : n_(n) {
  if (n == 0) return;
  const std::size_t need = n * n * sizeof(float);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (need < kHuge / 2) {
    bytes_ = need;
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<float*>(p);
    return;
  }
  // Whole, aligned huge pages: page faults in a virtual machine cost microseconds each, and a
  // matrix written once in full would otherwise take one per 4 KB.
  bytes_ = (need + kHuge - 1) / kHuge * kHuge;
  void* p = mmap(nullptr, bytes_ + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  char* base = static_cast<char*>(p);
  char* start = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
  if (start > base) munmap(base, static_cast<std::size_t>(start - base));
  char* end = start + bytes_;
  if (base + bytes_ + kHuge > end) munmap(end, static_cast<std::size_t>(base + bytes_ + kHuge - end));
  madvise(start, bytes_, MADV_HUGEPAGE);
  data_ = reinterpret_cast<float*>(start);
}

SimilarityMatrix::~SimilarityMatrix() {
  if (data_ != nullptr) munmap(data_, bytes_);
}

SimilarityMatrix::SimilarityMatrix(SimilarityMatrix&& o) noexcept : n_(o.n_), data_(o.data_), bytes_(o.bytes_) {
  o.n_ = 0;
  o.data_ = nullptr;
  o.bytes_ = 0;
}

SimilarityMatrix& SimilarityMatrix::operator=(SimilarityMatrix&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) munmap(data_, bytes_);
    n_ = o.n_;
    data_ = o.data_;
    bytes_ = o.bytes_;
    o.n_ = 0;
    o.data_ = nullptr;
    o.bytes_ = 0;
  }
  return *this;
}

int clusterThreads(std::size_t n, int requested) {
  if (requested > 0) return requested;
  if (n < 400) return 1;
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw == 0 ? 1u : hw, 1u, 8u));
}

namespace clustering {

namespace {

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<float[], AlignedFree>;

AlignedBuf alignedFloats(std::size_t count) {
  const std::size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return AlignedBuf(static_cast<float*>(p));
}

}  // namespace

SimilarityMatrix computeSimilarityMatrixWith(const simkernel::KernelOps& kernel,
                                             const std::vector<FaceEmbedding>& faces, int threads) {
  WorkerPool pool(threads);
  return computeSimilarityMatrixWith(kernel, faces, &pool);
}

SimilarityMatrix computeSimilarityMatrixWith(const simkernel::KernelOps& kernel,
                                             const std::vector<FaceEmbedding>& faces, WorkerPool* pool) {
  const std::size_t n = faces.size();
  SimilarityMatrix m(n);
  if (n == 0) return m;
  float* S = m.data();
  const std::size_t d = faces[0].Embedding.size();

  // Rows are read in place; only a vector of another length gets a zero-padded copy.
  std::vector<const float*> rows(n);
  std::vector<std::vector<float>> padded;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = faces[i].Embedding;
    if (e.size() == d) {
      rows[i] = e.data();
    } else {
      std::vector<float> v(d, 0.0f);
      std::copy_n(e.begin(), std::min(d, e.size()), v.begin());
      padded.push_back(std::move(v));
      rows[i] = padded.back().data();
    }
  }
  if (d == 0) {
    // No elements: every sum is 0.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) S[i * n + j] = i == j ? 1.0f : 0.0f;
    return m;
  }

  // Work items: a group of rows against a run of column panels right of the group's start.
  // Groups come first to last, so the widest items are handed out first.
  // Runs are shorter when there are few faces, so every worker gets several items; a panel is
  // packed once per group whatever the run length.
  const std::size_t workers = workerCount(pool);
  const std::size_t pw = static_cast<std::size_t>(kernel.panelWidth);
  const std::size_t groupRows = pw * std::max<std::size_t>(1, 256 / pw);
  const std::size_t panels = (n + pw - 1) / pw;
  const std::size_t panelsPerItem = std::clamp<std::size_t>(panels / (2 * workers), 1, std::max<std::size_t>(1, 1024 / pw));
  struct Item {
    std::size_t row0, panel0, panel1;
  };
  std::vector<Item> items;
  for (std::size_t r0 = 0; r0 < n; r0 += groupRows)
    for (std::size_t p = r0 / pw; p < panels; p += panelsPerItem)
      items.push_back({r0, p, std::min(panels, p + panelsPerItem)});

  std::vector<AlignedBuf> panelBuf;
  std::vector<AlignedBuf> tileBuf;
  for (std::size_t w = 0; w < workers; ++w) {
    panelBuf.push_back(alignedFloats(pw * d));
    tileBuf.push_back(alignedFloats(groupRows * pw));
  }

  parallelFor(pool, items.size(), [&](std::size_t it, std::size_t w) {
    const Item& item = items[it];
    float* panel = panelBuf[w].get();
    float* tile = tileBuf[w].get();
    const std::size_t nr = std::min(groupRows, n - item.row0);
    for (std::size_t p = item.panel0; p < item.panel1; ++p) {
      const std::size_t c0 = p * pw;
      const std::size_t nc = std::min(pw, n - c0);
      kernel.pack(rows.data() + c0, nc, d, panel);
      kernel.tile(rows.data() + item.row0, nr, panel, d, tile);
      // Store the pairs above the diagonal, each at (a, i) and at (i, a).
      for (std::size_t r = 0; r < nr; ++r) {
        const std::size_t a = item.row0 + r;
        const std::size_t cFirst = a + 1 > c0 ? a + 1 - c0 : 0;
        float* dst = S + a * n + c0;
        const float* src = tile + r * pw;
        for (std::size_t c = cFirst; c < nc; ++c) dst[c] = src[c];
      }
      for (std::size_t c = 0; c < nc; ++c) {
        const std::size_t i = c0 + c;
        if (i <= item.row0) continue;
        const std::size_t rEnd = std::min(nr, i - item.row0);
        float* dst = S + i * n + item.row0;
        for (std::size_t r = 0; r < rEnd; ++r) dst[r] = tile[r * pw + c];
      }
    }
    if (item.panel0 == item.row0 / pw)
      for (std::size_t r = 0; r < nr; ++r) S[(item.row0 + r) * n + item.row0 + r] = 1.0f;
  });
  return m;
}

}  // namespace clustering

SimilarityMatrix computeSimilarityMatrix(const std::vector<FaceEmbedding>& faces, int threads) {
  return clustering::computeSimilarityMatrixWith(simkernel::bestKernel(), faces,
                                                 clusterThreads(faces.size(), threads));
}

}  // namespace q
