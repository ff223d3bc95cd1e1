// Face clustering on synthetic films of 1,000 to 20,000 faces, with 1 thread and with all cores:
// the whole clustering (wall time, peak memory against 4 bytes x N^2 + 25 %), the similarity
// matrix alone, and the machine's float32 dot-product rate measured with a plain vectorised loop.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "roles/clustering.h"
#include "tests/roles/face_synth.h"

using namespace q;

namespace {

// Builds the film for a size on first request and hands the same one out afterwards, so the runs
// being compared see identical faces. The lock is held while a film is generated. The returned
// reference outlives the lock because inserting into a std::map never moves its existing entries.
const std::vector<FaceEmbedding>& film(std::size_t n) {
  static std::mutex mu;
  static std::map<std::size_t, std::vector<FaceEmbedding>> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(n);
  if (it == cache.end()) {
    synth::Options o;
    o.faces = n;
    o.garbageShare = 0.1;
    // The seed depends only on the size, so a film of n faces is requested with the same options
    // in every run of the program.
    o.seed = 20261215 + n;
    it = cache.emplace(n, synth::faces(o)).first;
  }
  return it->second;
}

int allCores() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; one thread is used then.
  return hw == 0 ? 1 : static_cast<int>(hw);
}

// The second benchmark argument is the thread count, with 0 standing for all cores.
int threadsArg(const benchmark::State& state) { return state.range(1) == 0 ? allCores() : static_cast<int>(state.range(1)); }

// Resident-set figures of this process in bytes; the peak is reset by writing 5 to clear_refs.
std::size_t statusBytes(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The colon makes the key match a whole field name rather than the start of a longer one.
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stoull(line.substr(k.size())) * 1024;
  // Also reached when the file cannot be opened, so 0 means "not known". For a line found above,
  // stoull skips the padding and stops at the unit: "2048 kB" gives 2048 * 1024 = 2,097,152 bytes.
  return 0;
}
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// ---- the plain dot-product loop: one pair at a time, vectorised within the sum, fused
// multiply-add, four accumulators; vectors that stay in the cache.

__attribute__((target("avx512f,fma"))) float dot512(const float* a, const float* b, std::size_t d) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  // Each step takes 64 values, 16 per accumulator, so d must be a multiple of 64; 512 values take
  // 8 steps. The four sums do not depend on each other, so one multiply-add need not wait for the
  // previous one's result.
  for (std::size_t k = 0; k < d; k += 64) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k + 16), _mm512_loadu_ps(b + k + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k + 32), _mm512_loadu_ps(b + k + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k + 48), _mm512_loadu_ps(b + k + 48), s3);
  }
  float t[16];
  _mm512_storeu_ps(t, _mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
  float r = 0;
  for (const float x : t) r += x;
  return r;
}

// Same scheme with 8 floats per register: d must be a multiple of 32, and 512 values take 16
// steps.
__attribute__((target("avx2,fma"))) float dot256(const float* a, const float* b, std::size_t d) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  for (std::size_t k = 0; k < d; k += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 16), _mm256_loadu_ps(b + k + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 24), _mm256_loadu_ps(b + k + 24), s3);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  float t[8];
  _mm256_storeu_ps(t, s);
  return t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7];
}

// Dot products of 512 values per second over `threads` threads, each on its own 256 vectors.
double dotLimit(int threads) {
  // The lock is held for the whole measurement, so two measurements never compete for the cores.
  // Results are kept per thread count, which lets the later benchmarks ask again at no cost.
  static std::mutex mu;
  static std::map<int, double> cache;
  std::lock_guard<std::mutex> lk(mu);
  if (auto it = cache.find(threads); it != cache.end()) return it->second;
  const bool wide = __builtin_cpu_supports("avx512f");
  // 256 * 512 floats of 4 bytes are 512 KiB per thread.
  constexpr std::size_t kVecs = 256, kDim = 512;
  std::atomic<std::uint64_t> dots{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  volatile float sink = 0;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<float> v(kVecs * kDim);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7 + t) % 13) * 0.01f;
      std::uint64_t mine = 0;
      float acc = 0;
      // The flag is read once per block of 256 * 256 = 65,536 products, which keeps the check out
      // of the measured arithmetic. A thread therefore finishes its current block after the stop.
      while (!stop.load(std::memory_order_relaxed)) {
        for (std::size_t i = 0; i < kVecs; ++i)
          for (std::size_t j = 0; j < kVecs; ++j)
            acc += wide ? dot512(&v[i * kDim], &v[j * kDim], kDim) : dot256(&v[i * kDim], &v[j * kDim], kDim);
        // Counted locally and added to the shared total once at the end, so the threads do not
        // contend for one atomic.
        mine += kVecs * kVecs;
      }
      dots += mine;
      sink = acc;
    });
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& th : pool) th.join();
  // Taken after the joins because the blocks finished after the stop signal are in the count too.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)sink;
  return cache[threads] = static_cast<double>(dots.load()) / secs;
}

void BM_DotProductLimit(benchmark::State& state) {
  const int threads = threadsArg(state);
  double rate = 0;
  for (auto _ : state) rate = dotLimit(threads);
  state.counters["Gdot_per_s"] = rate / 1e9;
  // One product of 512 values is 512 multiplications and 512 additions, 1024 operations.
  state.counters["GFLOP_per_s"] = rate * 1024 / 1e9;
  state.counters["threads"] = threads;
}

void BM_SimilarityMatrix(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int threads = threadsArg(state);
  const auto& faces = film(n);
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    SimilarityMatrix m = computeSimilarityMatrix(faces, threads);
    benchmark::DoNotOptimize(m.data());
    // Read before the matrix goes out of scope, so freeing it is not part of this figure.
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Each unordered pair counts once, without the diagonal: 1,000 faces give 499,500 products.
  const double dots = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  const double rate = dots / secs;
  state.counters["Gdot_per_s"] = rate / 1e9;
  // Asked for outside the timed loop, so a first measurement does not add to the benchmark's time.
  state.counters["limit_Gdot_per_s"] = dotLimit(threads) / 1e9;
  state.counters["x_slower_than_limit"] = dotLimit(threads) / rate;
  state.counters["threads"] = threads;
}

void BM_ClusterFaces(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int threads = threadsArg(state);
  const auto& faces = film(n);
  ClusterServices svc;
  svc.threads = threads;
  svc.random = synth::seededRandom(1);
  svc.log = [](std::string_view) {};
  synth::fakeImageServices(svc);  // cheap stand-ins, so stages 10 to 12 run in full
  std::size_t peak = 0;
  std::size_t roles = 0, garbage = 0;
  for (auto _ : state) {
    // The reset must come before the clustering, otherwise the high-water mark could still hold an
    // earlier, larger run. Subtracting the resident size read next leaves the growth during
    // clustering, without the film already in memory.
    resetPeak();
    const std::size_t before = statusBytes("VmRSS");
    ClusterResult r = clusterFacesWith(faces, "/faces", kClusterThreshold, svc);
    peak = std::max(peak, statusBytes("VmHWM") - before);
    roles = r.roles.size();
    garbage = r.garbage.size();
  }
  // For 20,000 faces this is 4 * 4e8 * 1.25 = 2e9 bytes, shown as 2000 MB. It is reported next to
  // the peak and not enforced.
  const double budget = 4.0 * static_cast<double>(n) * static_cast<double>(n) * 1.25;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["budget_MB"] = budget / 1e6;
  state.counters["roles"] = static_cast<double>(roles);
  state.counters["garbage"] = static_cast<double>(garbage);
  state.counters["threads"] = threads;
}

void sizes(benchmark::internal::Benchmark* b) {
  // The order of the pair matters: the benchmarks read range(0) as faces and range(1) as threads.
  for (const int n : {1000, 5000, 10000, 20000})
    for (const int t : {1, 0}) b->Args({n, t});  // 0: all cores
  b->ArgNames({"faces", "threads"});
  // One run per repetition; the machine may be shared, so the median of three is reported.
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

// The leading 0 is only a placeholder that keeps the thread count at range(1), where threadsArg
// looks for it.
BENCHMARK(BM_DotProductLimit)->Args({0, 1})->Args({0, 0})->ArgNames({"", "threads"})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimilarityMatrix)->Apply(sizes);
BENCHMARK(BM_ClusterFaces)->Apply(sizes);

BENCHMARK_MAIN();
