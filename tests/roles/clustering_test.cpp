/*
 * Checks the face clustering at three levels: single stages over hand-built similarity matrices,
 * whole runs on tiny inputs, and whole runs that must equal a slow reference in roles, garbage,
 * log lines and events. A Stage owns the matrix, faces, services and a small pool, and its ctx()
 * lends them to the stage function under test. A Recorder behind the services keeps what was
 * printed and sent, so many expectations compare exact text. Limits are probed with values at and
 * just beside them, and random draws come from fixed seeds, so a failing case can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "roles/clustering.h"
#include "roles/clustering_kernel.h"
#include "roles/clustering_stages.h"
#include "tests/roles/clustering_reference.h"
#include "tests/roles/face_synth.h"

using namespace q;
using namespace q::clustering;

namespace {

// A hand-built similarity matrix: `fill` everywhere off the diagonal, 1 on it.
struct Matrix {
  std::size_t n;
  // Row-major: the pair (i, j) is at i * n + j. Stage::ctx() lends out the raw pointer, so the
  // vector must not be resized while a context is in use.
  std::vector<float> v;
  Matrix(std::size_t size, float fill) : n(size), v(size * size, fill) {
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
  }
  // Writes both halves, so a stage reads the same value whether it asks for (i, j) or (j, i).
  // Called with i == j it would overwrite the 1 on the diagonal.
  void set(std::size_t i, std::size_t j, float x) {
    v[i * n + j] = x;
    v[j * n + i] = x;
  }
  // Values for the pairs of faces first..first+k-1, in pair order (first with each later one...).
  void pairs(std::size_t first, std::size_t k, const std::vector<float>& values) {
    // For k = 3 the values go to (0,1), (0,2), (1,2), each index shifted by `first`; k faces need
    // k(k-1)/2 values.
    std::size_t at = 0;
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = a + 1; b < k; ++b) set(first + a, first + b, values.at(at++));
    // A list that is too short already makes at() throw above; this catches one that is too long.
    ASSERT_EQ(at, values.size());
  }
};

// Expands runs in the given order: {{1, 0.9f}, {2, 0.31f}, {3, 0.29f}} becomes the six pair values
// that four faces need.
std::vector<float> repeat(std::initializer_list<std::pair<std::size_t, float>> runs) {
  std::vector<float> out;
  for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
  return out;
}

// The names double as paths: with the folder "/faces" the image services are asked for
// "/faces/f0". The default dim leaves the vectors empty, which suits tests that work from the
// matrix alone; tests that need centroids pass 2 or 3.
std::vector<FaceEmbedding> namedFaces(std::size_t n, std::size_t dim = 0) {
  std::vector<FaceEmbedding> f(n);
  for (std::size_t i = 0; i < n; ++i) {
    f[i].FileName = "f" + std::to_string(i);
    f[i].Embedding.assign(dim, 0.0f);
  }
  return f;
}

// Half-open: range(9, 12) is 9, 10, 11, and the result is empty when from >= to.
std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int i = from; i < to; ++i) r.push_back(i);
  return r;
}

// Services that record what the clustering prints and sends.
struct Recorder {
  std::vector<std::string> log;
  std::vector<json> events;
  // The callbacks capture `this`, so the recorder must stay at its address for as long as the
  // services are used. Equal seeds give equal sequences of draws, which the comparison with the
  // reference depends on.
  ClusterServices services(std::uint64_t seed = 7, bool withEvents = true) {
    ClusterServices s;
    s.random = synth::seededRandom(seed);
    s.log = [this](std::string_view l) { log.emplace_back(l); };
    // Without events the emit callback stays empty; that is how a caller without a sink looks to
    // the stages.
    if (withEvents)
      s.emit = [this](const std::string& name, const json& data) {
        EXPECT_EQ(name, "role-cluster-progress");
        events.push_back(data);
      };
    return s;
  }
  std::vector<std::string> eventTexts() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("log").get<std::string>());
    return out;
  }
};

// Everything a stage function needs, over a hand-built matrix.
struct Stage {
  Matrix m;
  std::vector<FaceEmbedding> faces;
  // Must be declared before svc: members are initialised in declaration order, and the constructor
  // builds svc from rec.services().
  Recorder rec;
  ClusterServices svc;
  std::string folder;
  WorkerPool pool{2};
  Stage(std::size_t n, float fill, std::size_t dim = 0) : m(n, fill), faces(namedFaces(n, dim)), svc(rec.services()) {}
  // Makes a new context on each call. It points into this Stage, which therefore has to outlive
  // it, and folder is taken over at the moment of the call, so tests set it first.
  StageContext ctx() {
    StageContext c;
    c.sim = m.v.data();
    c.n = m.n;
    c.faces = &faces;
    c.folder = folder;
    c.services = &svc;
    c.pool = &pool;
    return c;
  }
};

// An id above 0 gets the matching name, while id 0 stays nameless, like garbage that was split off
// from a role. Without `rep` the first face represents the cluster, so `faces` must not be empty.
WorkCluster role(std::int64_t id, std::vector<int> faces, int rep = -1) {
  WorkCluster w;
  w.id = id;
  w.name = id > 0 ? "角色" + std::to_string(id) : "";
  // Has to read faces before the next statement moves them away.
  w.representative = rep >= 0 ? rep : faces.front();
  w.faces = std::move(faces);
  return w;
}

// Comparing as JSON covers whatever fields roleClusterToJson writes in one step, and a mismatch
// prints readable records.
json records(const std::vector<RoleCluster>& list) {
  json j = json::array();
  for (const auto& r : list) j.push_back(roleClusterToJson(r));
  return j;
}

// Matches whole lines, not parts of them.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// ---------------------------------------------------------------- stage 1

TEST(SimilarityMatrix, EveryKernelEqualsThePlainLoopBitForBit) {
  std::vector<simkernel::KernelOps> kernels;
  simkernel::KernelOps k;
  // Each function fills k and answers whether that kernel can be used, so the list ends up with
  // one to three entries; the generic kernel is the one that must be there.
  if (simkernel::kernelAvx512(k)) kernels.push_back(k);
  if (simkernel::kernelAvx2(k)) kernels.push_back(k);
  ASSERT_TRUE(simkernel::kernelGeneric(k));
  kernels.push_back(k);
  struct Case {
    std::size_t n, dim;
  };
  // Dimensions 7 and 33 are not multiples of the 8 or 16 floats in an AVX2 or AVX-512 register, so
  // they leave a remainder after the full blocks. The counts 399 and 400 lie on either side of the
  // default thread limit.
  for (const Case c : {Case{1, 512}, Case{2, 512}, Case{17, 7}, Case{33, 512}, Case{70, 33}, Case{399, 64},
                       Case{400, 64}, Case{413, 512}}) {
    synth::Options o;
    o.faces = c.n;
    o.dim = c.dim;
    o.seed = c.n * 31 + c.dim;
    auto faces = synth::faces(o);
    // The size check keeps n = 1 and n = 2 out, where faces[5] does not exist. With dim 33 the
    // short vector has 16 elements.
    if (c.n > 20) faces[5].Embedding.resize(c.dim / 2);  // shorter: counts as zeros
    const std::vector<float> want = reference::similarityMatrix(faces);
    for (const auto& kern : kernels)
      for (const int threads : {1, 3, 8}) {
        const SimilarityMatrix got = computeSimilarityMatrixWith(kern, faces, threads);
        ASSERT_EQ(got.size(), c.n);
        // Comparing bytes is stricter than comparing floats: it would even tell 0.0 from -0.0. A
        // kernel or a split into threads that adds in another order could round differently and
        // fail here.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << kern.name << " n=" << c.n << " dim=" << c.dim << " threads=" << threads;
      }
    // The default thread rule: one task below 400 faces, several from 400 on; same matrix.
    const SimilarityMatrix def = computeSimilarityMatrix(faces);
    EXPECT_EQ(std::memcmp(def.data(), want.data(), want.size() * sizeof(float)), 0) << c.n;
  }
  // A second argument of 0 asks for the default rule. From 400 faces on, only the bounds 1 and 8
  // are checked, and an explicit request wins over the size rule: 3 threads even for ten faces.
  EXPECT_EQ(clusterThreads(399, 0), 1);
  EXPECT_GE(clusterThreads(400, 0), 1);
  EXPECT_LE(clusterThreads(400, 0), 8);
  EXPECT_EQ(clusterThreads(10, 3), 3);
}

// A dot product over no elements is 0, so the 1 expected on the diagonal shows that it does not
// come from the vectors.
TEST(SimilarityMatrix, EmptyVectorsGiveZeroOffTheDiagonal) {
  const auto faces = namedFaces(3);
  const SimilarityMatrix m = computeSimilarityMatrix(faces);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(m.at(i, j), i == j ? 1.0f : 0.0f);
}

// ---------------------------------------------------------------- whole runs at the edges

TEST(ClusterFaces, NoFacesGiveTwoEmptyListsAndNoLines) {
  // An empty input returns before the summary line that a run with faces would print.
  Recorder rec;
  const ClusterResult r = clusterFacesWith({}, "/faces", kClusterThreshold, rec.services());
  EXPECT_TRUE(r.roles.empty());
  EXPECT_TRUE(r.garbage.empty());
  EXPECT_TRUE(rec.log.empty());
}

// The face has similarity 1 with itself, but that does not count: with no other face its best
// similarity is 0.000, below the 0.32 a single face needs. It goes to garbage with the number and
// name it had as a role, but without a role code.
TEST(ClusterFaces, OneFaceEndsAsGarbage) {
  Recorder rec;
  std::vector<FaceEmbedding> faces = {{"only.jpg", std::vector<float>(512, 0.0f)}};
  faces[0].Embedding[0] = 1.0f;
  const ClusterResult r = clusterFacesWith(faces, "", kClusterThreshold, rec.services());
  EXPECT_TRUE(r.roles.empty());
  ASSERT_EQ(r.garbage.size(), 1u);
  EXPECT_EQ(r.garbage[0].Reason, "单点簇最大相似度 0.000 < 0.32");
  EXPECT_EQ(r.garbage[0].ID, 1);
  EXPECT_EQ(r.garbage[0].Name, "角色1");
  EXPECT_EQ(r.garbage[0].Representative, "only.jpg");
  EXPECT_EQ(r.garbage[0].RoleCode, "");
  EXPECT_EQ(rec.log, (std::vector<std::string>{
                         "[ArcFace] 丢弃垃圾单点簇: only.jpg (最大相似度 0.000 < 0.32)",
                         "[ArcFace] 过滤垃圾簇: 丢弃 1 个簇（共 1 张图），剩余 0 个角色簇",
                         "[ArcFace] Chinese Whispers 聚类完成: 1 个人脸 → 0 个角色簇",
                     }));
}

// Two limits act one after the other. A similarity above 0.36 links the faces, and the pair then
// needs at least 0.42 to stay. At 0.36 or less they remain single faces, and each needs only 0.32.
TEST(ClusterFaces, TwoFacesByTheirSimilarity) {
  struct Case {
    float s;
    std::size_t roles;
    std::size_t roleSize;
    std::vector<std::string> reasons;
  };
  // So keeping faces does not simply follow the similarity: 0.37 links the pair, which then fails
  // the 0.42 check and is dropped, while 0.36 does not link them and both survive as roles of one
  // face. At 0.31 the two singles fail separately and give two reasons.
  const std::vector<Case> cases = {
      {0.50f, 1, 2, {}},
      {0.42f, 1, 2, {}},
      {0.41f, 0, 0, {"小簇最大相似度 0.410 < 0.42"}},
      {0.37f, 0, 0, {"小簇最大相似度 0.370 < 0.42"}},
      {0.36f, 2, 1, {}},  // not above the threshold: two single faces, both kept
      {0.32f, 2, 1, {}},
      {0.31f, 0, 0, {"单点簇最大相似度 0.310 < 0.32", "单点簇最大相似度 0.310 < 0.32"}},
  };
  for (const auto& c : cases) {
    Matrix m(2, c.s);
    Recorder rec;
    const ClusterResult r =
        clusterFacesFromMatrix(namedFaces(2), m.v.data(), "", kClusterThreshold, rec.services());
    ASSERT_EQ(r.roles.size(), c.roles) << c.s;
    for (const auto& role : r.roles) {
      EXPECT_EQ(static_cast<std::size_t>(role.FaceCount), c.roleSize) << c.s;
      EXPECT_EQ(role.RoleCode.size(), 4u);
    }
    // Compared as a list, so the number of garbage clusters is checked along with their texts.
    std::vector<std::string> reasons;
    for (const auto& g : r.garbage) reasons.push_back(g.Reason);
    EXPECT_EQ(reasons, c.reasons) << c.s;
  }
}

// ---------------------------------------------------------------- stages 2 and 3

TEST(Neighbours, TenBestStrictlyAboveTheThresholdAndTiesByIndex) {
  Matrix m(14, 0.1f);
  // Face 0 has twelve faces above the threshold and one exactly at it.
  const float w[13] = {0.5f, 0.9f, 0.6f, 0.6f, 0.7f, 0.37f, 0.8f, 0.6f, 0.45f, 0.4f, 0.55f, 0.36f, 0.38f};
  for (int j = 1; j <= 13; ++j) m.set(0, static_cast<std::size_t>(j), w[j - 1]);
  // Twelve faces pass the threshold, and the cut to ten drops the two weakest, face 13 with 0.38
  // and face 6 with 0.37. Faces 3, 4 and 8 tie at 0.6 and have to come out in index order.
  const NeighbourLists nb = buildNeighbourLists(m.v.data(), m.n, kClusterThreshold, nullptr);
  EXPECT_EQ(nb.degree[0], 10);
  std::vector<std::pair<int, float>> got;
  for (int t = 0; t < nb.degree[0]; ++t) got.push_back({nb.of(0)[t].to, nb.of(0)[t].w});
  const std::vector<std::pair<int, float>> want = {{2, 0.9f},  {7, 0.8f}, {5, 0.7f},  {3, 0.6f},  {4, 0.6f},
                                                   {8, 0.6f},  {11, 0.55f}, {1, 0.5f}, {9, 0.45f}, {10, 0.4f}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(nb.degree[12], 0);  // 0.36 is not above 0.36
  // Face 6 still lists face 0, although face 0 cut face 6 from its own ten. The lists are
  // therefore not symmetric.
  EXPECT_EQ(nb.degree[6], 1);
}

TEST(Labels, EqualSumsGoToTheSmallerLabel) {
  // Face 0 sees faces 1 and 2 with equal weight; the visiting order is 0, 1, 2 (a draw of i
  // itself leaves every position in place).
  Matrix m(3, 0.1f);
  m.set(0, 1, 0.5f);
  m.set(0, 2, 0.5f);
  const NeighbourLists nb = buildNeighbourLists(m.v.data(), 3, kClusterThreshold, nullptr);
  const RandomIndex identity = [](std::uint32_t n) { return n - 1; };
  // Face 0 sees labels 1 and 2 with 0.5 each and takes 1. Faces 1 and 2 have face 0 as their one
  // neighbour and already see its new label in the same pass, so both end at 1. If a pass worked
  // on the old labels, face 1 would take 0 instead.
  EXPECT_EQ(propagateLabels(nb, identity), (std::vector<int>{1, 1, 1}));
}

TEST(Labels, WithoutEdgesOnePassAndEveryFaceAlone) {
  Matrix m(6, 0.2f);
  const NeighbourLists nb = buildNeighbourLists(m.v.data(), 6, kClusterThreshold, nullptr);
  int draws = 0;
  // Stands in for the random source and counts the calls; n / 2 is a valid answer because it is
  // below n for every n from 1 up.
  const RandomIndex counting = [&draws](std::uint32_t n) {
    ++draws;
    return n / 2;
  };
  EXPECT_EQ(propagateLabels(nb, counting), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Six positions need a draw for positions 5 down to 1. A second pass would shuffle again and
  // bring the count to 10, so 5 shows that a pass without changes ends the loop.
  EXPECT_EQ(draws, 5);  // one shuffle of six positions
  const auto groups = groupByLabel(propagateLabels(nb, counting));
  ASSERT_EQ(groups.size(), 6u);
  EXPECT_EQ(groups[3].members, std::vector<int>{3});
}

// ---------------------------------------------------------------- stage 4

TEST(JoinSmall, OnlyAboveTheLimitAndAppended) {
  // The limit is strict here: 0.42 itself does not join, whereas the rescue of garbage faces in
  // stage 8 accepts exactly 0.42.
  for (const float best : {0.42f, 0.43f}) {
    Stage st(4, 0.1f);
    st.m.set(3, 1, best);
    std::vector<FaceCluster> cl = {{0, {0, 1, 2}}, {3, {3}}};
    joinSmallClusters(cl, st.ctx());
    // Comparing floats with == is exact here, since both sides come from the same literal.
    if (best == 0.42f) {
      ASSERT_EQ(cl.size(), 2u);
    } else {
      ASSERT_EQ(cl.size(), 1u);
      EXPECT_EQ(cl[0].members, (std::vector<int>{0, 1, 2, 3}));
    }
  }
}

TEST(JoinSmall, TiesGoToTheSmallerLabelAndTheFirstMember) {
  // Small {3}: equal best pairs with big 4 and big 0 -> big 0.
  // Small {7, 8}: member 7's best is big 4, member 8 equally good with big 0 -> big 4.
  Stage st(9, 0.1f);
  std::vector<FaceCluster> cl = {{0, {0, 1, 2}}, {3, {3}}, {4, {4, 5, 6}}, {7, {7, 8}}};
  st.m.set(3, 5, 0.6f);
  st.m.set(3, 1, 0.6f);
  st.m.set(7, 6, 0.7f);
  st.m.set(8, 2, 0.7f);
  joinSmallClusters(cl, st.ctx());
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_EQ(cl[0].members, (std::vector<int>{0, 1, 2, 3}));
  // Faces 7 and 8 move together, although the best partner of face 8 is face 2 in the other
  // cluster. One member's best pair decides for the whole small cluster.
  EXPECT_EQ(cl[1].members, (std::vector<int>{4, 5, 6, 7, 8}));
}

TEST(JoinSmall, AJoinedFaceCanPullAnotherSmallCluster) {
  // {5} matches nothing big at first, but it resembles face 6, which joins big 0 first.
  Stage st(7, 0.1f);
  std::vector<FaceCluster> cl = {{0, {0, 1, 2}}, {5, {5}}, {6, {6}}};
  st.m.set(6, 0, 0.9f);
  st.m.set(5, 6, 0.5f);
  st.m.set(5, 1, 0.40f);
  // At first {5} reaches big 0 with 0.40, which is not above 0.42. Once face 6 has joined through
  // its 0.9, the pair (5, 6) with 0.5 counts as a link into the big cluster, so {5} has to be
  // looked at again after a join.
  joinSmallClusters(cl, st.ctx());
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(cl[0].members, (std::vector<int>{0, 1, 2, 6, 5}));
}

// ---------------------------------------------------------------- stage 5

namespace {

// Two-element vectors: cluster A all (1, 0); cluster B all v, with v chosen so that B's centroid
// has exactly `cs` as first element, which is then the centroid similarity of A and B.
std::vector<float> vectorForCentroid(float cs, std::size_t members, bool exact) {
  // Does the centroid arithmetic in float32: sum member by member, then divide by the norm. A
  // vector that is right on paper could miss the target by one rounding step, which matters when
  // the test sits exactly on the limit.
  const auto centroidFirst = [&](float p, float q) {
    float sx = 0, sy = 0;
    for (std::size_t i = 0; i < members; ++i) {
      sx += p;
      sy += q;
    }
    const float nv = std::sqrt(sx * sx + sy * sy);
    return sx / nv;
  };
  const float p = cs;
  // The second element that gives the vector length 1 for first element cs; it is computed in
  // double and serves as the starting point of the search.
  float q = static_cast<float>(std::sqrt(1.0 - static_cast<double>(cs) * cs));
  if (!exact) return {p, q};
  for (int step = 0; step < 400; ++step) {
    for (const float cand : {q, std::nextafter(q, 2.0f), std::nextafter(q, -2.0f)})
      if (centroidFirst(p, cand) == cs) return {p, cand};
    // Even steps go up one float and odd steps go down two, so q drifts down by one float every
    // two steps. Together with both neighbours tried above, the search covers the floats around
    // the start and then about 200 below it.
    q = step % 2 == 0 ? std::nextafter(q, 2.0f) : std::nextafter(std::nextafter(q, -2.0f), -2.0f);
  }
  // ASSERT_* cannot be used in a function that returns a value, so this records the failure and
  // lets the caller go on with an inexact vector.
  ADD_FAILURE() << "no vector found for " << cs;
  return {p, q};
}

struct MergeCase {
  std::size_t sizeA, sizeB;
  // Pairs of 0.5 between A and B, with the other pairs at 0.2. Each one takes a new face from both
  // sides, so the number must not exceed the smaller cluster.
  int strongPairs;
  float cs;
};

// Runs stage 5 on clusters A (label 0) and B (label sizeA); answers the clusters after it.
std::vector<FaceCluster> runMerge(const MergeCase& c, Recorder& rec) {
  const std::size_t n = c.sizeA + c.sizeB;
  Stage st(n, 0.2f, 2);
  // The exact search runs just for targets near the 0.38 limit; 0.9 is so far above it that
  // rounding cannot change the outcome.
  const std::vector<float> b = vectorForCentroid(c.cs, c.sizeB, c.cs < 0.5f);
  for (std::size_t i = 0; i < n; ++i) st.faces[i].Embedding = i < c.sizeA ? std::vector<float>{1.0f, 0.0f} : b;
  // Face k of A is paired with face k of B. With sizes 9 and 12 and three pairs these are (0,9),
  // (1,10) and (2,11).
  for (int k = 0; k < c.strongPairs; ++k) st.m.set(static_cast<std::size_t>(k), c.sizeA + static_cast<std::size_t>(k), 0.5f);
  std::vector<FaceCluster> cl = {{0, range(0, static_cast<int>(c.sizeA))},
                                 {static_cast<int>(c.sizeA), range(static_cast<int>(c.sizeA), static_cast<int>(n))}};
  // The Stage ends with this function, so the lines have to go to the caller's recorder and not to
  // the Stage's own.
  st.svc.log = [&rec](std::string_view l) { rec.log.emplace_back(l); };
  mergeByCentroid(cl, st.ctx());
  return cl;
}

}  // namespace

TEST(MergeCentroids, CentroidLimitAndStrongPairNeeds) {
  struct Row {
    MergeCase c;
    bool merges;
  };
  // The smallest float above 0.38, which shows that the centroid limit is strict.
  const float above = std::nextafter(0.38f, 1.0f);
  // The need is a third of the smaller cluster, rounded down, but at least one pair. For 6+4 that
  // is 1, so a centroid similarity of 0.9 without any strong pair does not merge; for 9+12 it is
  // 3, so two pairs are too few.
  const std::vector<Row> rows = {
      {{6, 4, 1, 0.38f}, false},  // exactly 0.38
      {{6, 4, 1, above}, true},   // needs max(floor(4/3), 1) = 1
      {{6, 4, 0, 0.9f}, false},
      {{9, 12, 2, 0.9f}, false},  // needs floor(9/3) = 3
      {{9, 12, 3, 0.9f}, true},
  };
  for (const auto& row : rows) {
    Recorder rec;
    const auto cl = runMerge(row.c, rec);
    EXPECT_EQ(cl.size(), row.merges ? 1u : 2u) << row.c.sizeA << "+" << row.c.sizeB << " cs=" << row.c.cs;
    if (!row.merges) continue;
    // The larger cluster survives and the other's members follow its own.
    const std::size_t n = row.c.sizeA + row.c.sizeB;
    // For 9+12 cluster B is larger, so the expected order is faces 9 to 20 followed by 0 to 8; for
    // 6+4 it is 0 to 9.
    std::vector<int> want = row.c.sizeB > row.c.sizeA ? range(static_cast<int>(row.c.sizeA), static_cast<int>(n))
                                                        : range(0, static_cast<int>(row.c.sizeA));
    const auto rest = row.c.sizeB > row.c.sizeA ? range(0, static_cast<int>(row.c.sizeA))
                                                 : range(static_cast<int>(row.c.sizeA), static_cast<int>(n));
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(cl[0].members, want);
    ASSERT_EQ(rec.log.size(), 1u);
    const std::size_t big = std::max(row.c.sizeA, row.c.sizeB);
    const std::size_t small = std::min(row.c.sizeA, row.c.sizeB);
    // One float above 0.38 still prints as 0.380, so the expected line reads 0.380 > 0.380.
    const std::string cs = row.c.cs == above ? "0.380" : "0.900";
    EXPECT_EQ(rec.log[0], "[ArcFace] 簇间合并: 质心相似度 " + cs + " > 0.380, 强相似对 " + std::to_string(row.c.strongPairs) +
                              ", 合并 " + std::to_string(big) + "+" + std::to_string(small) + " 张");
  }
}

TEST(MergeCentroids, EqualSizesMergeIntoTheSmallerLabel) {
  // Label 1 holds faces 3..5, label 4 holds faces 0..2: label 1 survives although its faces
  // come later.
  Stage st(6, 0.2f, 2);
  for (auto& f : st.faces) f.Embedding = {1.0f, 0.0f};
  st.m.set(0, 3, 0.5f);
  // The higher label stands first in the list, so neither list position nor face index could give
  // the expected survivor by accident. The one pair of 0.5 meets the need of max(floor(3/3), 1) =
  // 1.
  std::vector<FaceCluster> cl = {{4, {0, 1, 2}}, {1, {3, 4, 5}}};
  mergeByCentroid(cl, st.ctx());
  ASSERT_EQ(cl.size(), 1u);
  EXPECT_EQ(cl[0].label, 1);
  EXPECT_EQ(cl[0].members, (std::vector<int>{3, 4, 5, 0, 1, 2}));
  EXPECT_EQ(st.rec.log, std::vector<std::string>{"[ArcFace] 簇间合并: 质心相似度 1.000 > 0.380, 强相似对 1, 合并 3+3 张"});
}

// With 0.9 everywhere all nine pairs between the clusters are strong, so the pair need is met and
// the centroids alone prevent the merge: a zero sum has no direction to compare.
TEST(MergeCentroids, ZeroCentroidsNeverMerge) {
  Stage st(6, 0.9f, 2);  // vectors all zero
  std::vector<FaceCluster> cl = {{0, {0, 1, 2}}, {3, {3, 4, 5}}};
  mergeByCentroid(cl, st.ctx());
  EXPECT_EQ(cl.size(), 2u);
}

TEST(Roles, RepresentativeHasTheLargestDegreeAndRolesGoBySize) {
  Matrix m(6, 0.1f);
  m.set(0, 1, 0.5f);
  m.set(1, 2, 0.5f);
  m.set(1, 3, 0.5f);
  // Face 1 has three neighbours while faces 0, 2 and 3 have one each, so face 1 represents the
  // cluster although it is not the first member.
  const NeighbourLists nb = buildNeighbourLists(m.v.data(), 6, kClusterThreshold, nullptr);
  const auto roles = rolesFromClusters({{0, {4}}, {1, {0, 1, 2, 3}}, {5, {5}}}, nb);
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].faces, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(roles[0].representative, 1);
  EXPECT_EQ(roles[0].name, "角色1");
  EXPECT_EQ(roles[1].faces, std::vector<int>{4});  // equal sizes keep their label order
  // Numbers are given after sorting by size: cluster {5} comes last and gets 3.
  EXPECT_EQ(roles[2].id, 3);
}

// ---------------------------------------------------------------- stage 7

TEST(GarbageFilter, SmallAndLargeRoleCases) {
  // Small roles are checked by maximum, then mean, then median. The "mean" case has 0.95 / 3 =
  // 0.317 and a median of 0.25 that would fail too, but the mean is reported first. The median of
  // an even count is the upper middle value: "median" sorts to 0.29 three times, 0.31 twice, 0.9,
  // and position 6 / 2 = 3 holds 0.31, which stays. "median low" passes the mean with 2.01 / 6 =
  // 0.335 and then fails on 0.20.
  struct Case {
    std::string what;
    // The number of pair values has to match: 1, 3, 6, 45 and 300 for 2, 3, 4, 10 and 25 faces.
    std::size_t faces;
    std::vector<float> pairs;
    std::string reason;  // "" stays
  };
  // Ten faces have 45 pairs. Three strong ones are 6.7% and pass the 6% limit, two are 4.4% and
  // fail; "share first" misses both limits and reports the share of pairs from 0.40. The 25-face
  // cases have 300 pairs: with 20 strong pairs the role stays although only 6.7% of its pairs
  // reach 0.40, while with 19 the share check applies again, with a limit of 32% where ten faces
  // have 35%.
  const std::vector<Case> cases = {
      {"two at 0.41", 2, {0.41f}, "小簇最大相似度 0.410 < 0.42"},
      {"two at 0.42", 2, {0.42f}, ""},
      {"three", 3, {0.60f, 0.50f, 0.25f}, ""},
      {"mean", 3, {0.45f, 0.25f, 0.25f}, "小簇平均相似度 0.317 < 0.32"},
      {"median", 4, repeat({{1, 0.9f}, {2, 0.31f}, {3, 0.29f}}), ""},
      {"median low", 4, repeat({{1, 0.9f}, {1, 0.31f}, {4, 0.20f}}), "小簇中位数相似度 0.200 < 0.30"},
      {"ten, 3 strong", 10, repeat({{3, 0.6f}, {14, 0.45f}, {8, 0.35f}, {20, 0.25f}}), ""},
      {"ten, 2 strong", 10, repeat({{2, 0.6f}, {15, 0.45f}, {8, 0.35f}, {20, 0.25f}}),
       "大簇强相似对(≥0.55)占比 4.4% < 6% (缺乏强核心)"},
      {"ten, share first", 10, repeat({{2, 0.6f}, {10, 0.45f}, {13, 0.35f}, {20, 0.25f}}),
       "大簇相似对(≥0.40)占比 26.7% < 35% (主体不是同人)"},
      {"ten, scattered", 10, repeat({{3, 0.6f}, {14, 0.45f}, {28, 0.25f}}), "大簇不相似对(<0.30)占比 62.2% > 55% (内部太散)"},
      {"ten, no strong pair", 10, repeat({{20, 0.45f}, {25, 0.35f}}), "大簇强相似对(≥0.55)占比 0.0% < 6% (缺乏强核心)"},
      {"25, 20 strong", 25, repeat({{20, 0.6f}, {280, 0.1f}}), ""},
      {"25, 19 strong", 25, repeat({{19, 0.6f}, {281, 0.1f}}), "大簇相似对(≥0.40)占比 6.3% < 32% (主体不是同人)"},
  };
  for (const auto& c : cases) {
    Stage st(c.faces, 0.0f);
    st.m.pairs(0, c.faces, c.pairs);
    std::vector<WorkCluster> roles = {role(1, range(0, static_cast<int>(c.faces)))};
    std::vector<WorkCluster> garbage;
    filterGarbage(roles, garbage, st.ctx());
    if (c.reason.empty()) {
      EXPECT_EQ(roles.size(), 1u) << c.what;
      EXPECT_TRUE(garbage.empty()) << c.what;
      EXPECT_TRUE(st.rec.log.empty()) << c.what;
    } else {
      ASSERT_EQ(garbage.size(), 1u) << c.what;
      EXPECT_EQ(garbage[0].reason, c.reason) << c.what;
      // A role moved to garbage keeps its number and name, unlike the nameless garbage that later
      // stages create.
      EXPECT_EQ(garbage[0].id, 1) << c.what;
      EXPECT_EQ(garbage[0].name, "角色1");
      EXPECT_TRUE(roles.empty());
    }
  }
}

TEST(GarbageFilter, TheDiscardLineAndRenumbering) {
  Stage st(5, 0.0f);
  st.m.pairs(0, 3, {0.60f, 0.50f, 0.25f});
  // The single pair of role 2 is its average, maximum and median at once, and it falls into the
  // 0.4-0.55 class as 1 of 1.
  st.m.set(3, 4, 0.41f);
  std::vector<WorkCluster> roles = {role(1, {0, 1, 2}), role(2, {3, 4})};
  std::vector<WorkCluster> garbage;
  filterGarbage(roles, garbage, st.ctx());
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].id, 1);
  EXPECT_EQ(st.rec.log, (std::vector<std::string>{
                            "[ArcFace] 丢弃垃圾簇: 2 张图 (小簇最大相似度 0.410 < 0.42, avg=0.410 max=0.410 med=0.410 "
                            "分布: <0.3=0(0%) 0.3-0.4=0(0%) 0.4-0.55=1(100%) ≥0.55=0(0%))",
                            "[ArcFace] 过滤垃圾簇: 丢弃 1 个簇（共 2 张图），剩余 1 个角色簇",
                        }));
}

TEST(GarbageFilter, SingleFacesByTheirBestSimilarity) {
  for (const float best : {0.31f, 0.32f}) {
    Stage st(3, 0.1f);
    // The partner, face 2, belongs to the other role: a single face is measured against all other
    // faces, since its own role offers none.
    st.m.set(0, 2, best);
    std::vector<WorkCluster> roles = {role(1, {1, 2}), role(2, {0})};
    // Keeps role 1 out of garbage, so that the result depends on the single face alone.
    st.m.set(1, 2, 0.9f);
    std::vector<WorkCluster> garbage;
    filterGarbage(roles, garbage, st.ctx());
    if (best < 0.32f) {
      ASSERT_EQ(garbage.size(), 1u);
      EXPECT_EQ(garbage[0].reason, "单点簇最大相似度 0.310 < 0.32");
      EXPECT_EQ(st.rec.log[0], "[ArcFace] 丢弃垃圾单点簇: f0 (最大相似度 0.310 < 0.32)");
    } else {
      EXPECT_TRUE(garbage.empty());
      EXPECT_EQ(roles.size(), 2u);
    }
  }
}

// ---------------------------------------------------------------- stage 8

TEST(Rescue, FacesAtTheLimitRejoinAndEmptiedClustersGo) {
  Stage st(8, 0.1f);
  std::vector<WorkCluster> roles = {role(1, {0, 1, 2}), role(2, {3, 4})};
  // Garbage #5: face 5 -> role 2 at exactly 0.42, face 6 stays at 0.419.
  // Garbage #6: face 7 -> role 1; its cluster empties.
  st.m.set(5, 4, 0.42f);
  st.m.set(6, 1, 0.419f);
  st.m.set(7, 2, 0.8f);
  st.m.set(7, 5, 0.95f);  // garbage faces do not vote
  WorkCluster g5 = role(5, {5, 6});
  g5.reason = "r";
  WorkCluster g6 = role(6, {7});
  g6.reason = "r";
  std::vector<WorkCluster> garbage = {g5, g6};
  rescueGarbageFaces(roles, garbage, st.ctx());
  EXPECT_EQ(roles[0].faces, (std::vector<int>{0, 1, 2, 7}));
  EXPECT_EQ(roles[1].faces, (std::vector<int>{3, 4, 5}));
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].faces, std::vector<int>{6});
  // The line for cluster #6 is expected before the one for #5, so a change in the order of the
  // walk shows up here. If face 5 were moved first and then voted as a member of role 2, its 0.95
  // would pull face 7 there instead of into role 1.
  EXPECT_EQ(st.rec.log, (std::vector<std::string>{
                            "[ArcFace] 垃圾簇二次回收: 簇 #6 (1 张) 全部回收到干净角色簇 (max相似度≥0.42)",
                            "[ArcFace] 垃圾簇二次回收: 簇 #5 回收 1/2 张到干净角色簇 (剩余 1 张仍为垃圾)",
                            "[ArcFace] 垃圾簇二次回收完成: 共回收 2 张人脸到干净角色簇",
                        }));
}

// ---------------------------------------------------------------- stage 9

TEST(Peel, ChainCollapsesIntoGarbage) {
  // The fill of 0.40 is below the link limit of 0.45, so the faces form the plain chain 0-1-2-3.
  // The ends have one link each and are peeled; that leaves faces 1 and 2 with one link each, so
  // they go as well and no core remains.
  Stage st(4, 0.40f);
  st.m.set(0, 1, 0.6f);
  st.m.set(1, 2, 0.6f);
  st.m.set(2, 3, 0.45f);  // at the link limit: linked
  std::vector<WorkCluster> roles = {role(1, {0, 1, 2, 3})};
  std::vector<WorkCluster> garbage;
  peelOutliers(roles, garbage, st.ctx());
  EXPECT_TRUE(roles.empty());
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].reason, "k-core剥离后核心<2张，疑似真人脸+垃圾拼凑簇(剥离4/4张)");
  // The whole role moves, so it keeps its number; faces peeled from a role that survives get
  // number 0 instead.
  EXPECT_EQ(garbage[0].id, 1);
  EXPECT_EQ(garbage[0].faces.size(), 4u);
  EXPECT_EQ(st.rec.log, (std::vector<std::string>{
                            "[ArcFace] 离群剔除: 角色1 整簇转垃圾 (4张, 核心塌缩)",
                            "[ArcFace] 离群剔除完成: 1 个簇整簇转垃圾, 共剥离 4 张离群人脸, 剩余 0 个角色簇",
                        }));
}

TEST(Peel, CliqueKeepsItsCoreAndShedsTheHanger) {
  Stage st(8, 0.2f);
  // Four faces have six pairs, all linked, so each has three strong neighbours. Face 4 is linked
  // to face 0 alone and falls short of two.
  st.m.pairs(0, 4, std::vector<float>(6, 0.6f));
  st.m.set(4, 0, 0.6f);
  // Face 4 is both the first member and the representative, so peeling it forces the role to get a
  // new one.
  std::vector<WorkCluster> roles = {role(1, {5, 6, 7}), role(2, {4, 0, 1, 2, 3}, 4)};
  std::vector<WorkCluster> garbage;
  peelOutliers(roles, garbage, st.ctx());
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].faces, (std::vector<int>{5, 6, 7}));  // three faces are never peeled
  // This role is now the larger of the two but stays second: peeling does not sort the roles
  // again.
  EXPECT_EQ(roles[1].faces, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(roles[1].representative, 0);
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].id, 0);
  EXPECT_EQ(garbage[0].name, "");
  EXPECT_EQ(garbage[0].faces, std::vector<int>{4});
  EXPECT_EQ(garbage[0].representative, 4);
  EXPECT_EQ(garbage[0].reason, "k-core离群剔除: 簇内强相似(≥0.45)邻居<2");
  EXPECT_EQ(st.rec.log, (std::vector<std::string>{
                            "[ArcFace] 离群剔除: 角色2 剥离 1/5 张离群人脸，剩余 4 张",
                            "[ArcFace] 离群剔除完成: 0 个簇整簇转垃圾, 共剥离 1 张离群人脸, 剩余 2 个角色簇",
                        }));
}

// ---------------------------------------------------------------- stage 10

namespace {
// Garbage cluster #7 of faces 0..4: faces 0..3 linked (>= 0.5), three pairs of at least 0.6 with
// the given maximum; face 4 apart.
void groupInGarbage(Stage& st, float maxPair) {
  st.m.set(0, 1, maxPair);
  st.m.set(0, 2, 0.6f);
  st.m.set(1, 2, 0.6f);
  // Face 3 belongs to the group through this one link, which sits exactly at the limit; its 0.4
  // with faces 0 and 1 is no link.
  st.m.set(2, 3, 0.5f);
  st.m.set(0, 3, 0.4f);
  st.m.set(1, 3, 0.4f);
}
WorkCluster garbage7() {
  WorkCluster g = role(7, {0, 1, 2, 3, 4});
  g.reason = "old";
  return g;
}
}  // namespace

TEST(Recluster, ConsistentGroupBecomesARole) {
  Stage st(5, 0.2f);
  groupInGarbage(st, 0.7f);
  std::vector<WorkCluster> roles;
  std::vector<WorkCluster> garbage = {garbage7()};
  reclusterGarbage(roles, garbage, st.ctx());
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].faces, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(roles[0].id, 1);
  EXPECT_EQ(roles[0].name, "角色1");
  ASSERT_EQ(garbage.size(), 1u);
  // Face 4 has 0.2 with the others, so it is not connected and stays behind in the old cluster.
  EXPECT_EQ(garbage[0].faces, std::vector<int>{4});
  EXPECT_EQ(st.rec.log, (std::vector<std::string>{
                            "[ArcFace] 垃圾簇自聚类: 簇 #7 提取 4 张同人脸为新角色",
                            "[ArcFace] 垃圾簇自聚类完成: 从垃圾簇提取 1 个新角色簇",
                        }));
}

TEST(Recluster, GroupBelowTheMaximumStaysGarbage) {
  Stage st(5, 0.2f);
  // The one difference from the test above is the maximum, 0.64 in place of 0.7. Three strong
  // pairs alone are therefore not enough, and the cluster stays whole, with face 4 still in it.
  groupInGarbage(st, 0.64f);
  std::vector<WorkCluster> roles;
  std::vector<WorkCluster> garbage = {garbage7()};
  reclusterGarbage(roles, garbage, st.ctx());
  EXPECT_TRUE(roles.empty());
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].faces, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(st.rec.log, std::vector<std::string>{
                            "[ArcFace] 垃圾簇自聚类: 簇 #7 连通分量(4张)未通过一致性校验 (强相似对=3, max=0.64)，保留为垃圾"});
}

TEST(Recluster, ClarityCheckOfCandidates) {
  // Two clear faces of four are 50%, which just meets the limit; one is 25%.
  for (const int clear : {2, 1}) {
    Stage st(5, 0.2f);
    groupInGarbage(st, 0.7f);
    st.folder = "/faces";
    st.svc.isClear = [clear](const std::string& path) {
      FaceClarity c;
      c.clear = path == "/faces/f0" || (clear == 2 && path == "/faces/f3");
      return c;
    };
    std::vector<WorkCluster> roles;
    std::vector<WorkCluster> garbage = {garbage7()};
    reclusterGarbage(roles, garbage, st.ctx());
    if (clear == 2) {
      EXPECT_EQ(roles.size(), 1u);
      EXPECT_TRUE(contains(st.rec.log, "[ArcFace] 垃圾簇提取校验: 4 张中 2 张清晰(50%≥50%)，保留为新角色"));
    } else {
      EXPECT_TRUE(roles.empty());
      // A rejected group does not return to cluster #7, which keeps face 4. It becomes a second
      // garbage cluster without a number, with its own reason.
      ASSERT_EQ(garbage.size(), 2u);
      EXPECT_EQ(garbage[1].reason, "二次找回清晰度校验失败: 1/4 张清晰(25%<50%)");
      EXPECT_EQ(garbage[1].id, 0);
      EXPECT_EQ(garbage[1].faces, (std::vector<int>{0, 1, 2, 3}));
      EXPECT_EQ(garbage[1].representative, 0);
      EXPECT_TRUE(contains(st.rec.log, "[ArcFace] 垃圾簇提取校验: 4 张中仅 1 张清晰(25%<50%)，丢弃回垃圾簇"));
    }
  }
}

TEST(Recluster, ClusterThatBecomesOneRoleWhollyDisappears) {
  // With 0.7 between all faces the garbage cluster is one connected group, so nothing is left over
  // and the entry itself must go.
  Stage st(4, 0.7f);
  std::vector<WorkCluster> roles = {role(1, {0}), role(2, {1})};
  WorkCluster g = role(0, {0, 1, 2, 3});
  g.reason = "x";
  std::vector<WorkCluster> garbage = {g};
  reclusterGarbage(roles, garbage, st.ctx());
  EXPECT_TRUE(garbage.empty());
  ASSERT_EQ(roles.size(), 3u);
  // The new role has four faces and moves ahead of the two single ones, so the former role 1
  // becomes number 2.
  EXPECT_EQ(roles[0].faces.size(), 4u);  // sorted first, then renumbered
  EXPECT_EQ(roles[1].id, 2);
}

// ---------------------------------------------------------------- stage 11

namespace {
// Roles of 15 faces each, placed one after another in the matrix.
struct LargeRoles {
  Stage st;
  explicit LargeRoles(std::size_t roles) : st(roles * 15, 0.1f) {}
  // Sets the pairs inside role r; pairs between different roles stay at 0.1.
  void fill(std::size_t r, const std::vector<float>& pairs) { st.m.pairs(r * 15, 15, pairs); }
  // The position r in the matrix and the number id are separate, so a test can give a role any
  // number.
  WorkCluster make(std::size_t r, std::int64_t id) { return role(id, range(static_cast<int>(r * 15), static_cast<int>(r * 15 + 15))); }
};
// 105 pairs: median 0.36, 4 pairs of at least 0.5, 41 below 0.25.
const std::vector<float> kSuspect = repeat({{4, 0.55f}, {60, 0.36f}, {41, 0.20f}});
}  // namespace

TEST(LargeRoles, SuspectOfFifteenNeedsEightClearFaces) {
  // Of 15 faces, 8 are 53% and 7 are 47%, on either side of the 50% limit.
  for (const int clear : {8, 7}) {
    LargeRoles lr(1);
    lr.fill(0, kSuspect);
    lr.st.folder = "/faces";
    lr.st.svc.isClear = [clear](const std::string& path) {
      FaceClarity c;
      // Takes the number from the path, so faces 0 to clear - 1 are the clear ones.
      const int face = std::stoi(path.substr(std::string("/faces/f").size()));
      c.clear = face < clear;
      // The measures rise by one per face, which makes the diagnosis easy to follow: over faces 0
      // to 14 the quality averages 10 + 7 = 17 with a maximum of 24, and the variance averages 107
      // with a minimum of 100. Clear and unclear faces both count.
      c.quality = 10 + static_cast<float>(face);
      c.scale = 20 + face;
      c.variance = 100 + face;
      return c;
    };
    std::vector<WorkCluster> roles = {lr.make(0, 1)};
    std::vector<WorkCluster> garbage;
    checkLargeRoles(roles, garbage, lr.st.ctx());
    const auto events = lr.st.rec.eventTexts();
    // Stops before the indexing below if a message is missing. The order is finding, face check,
    // diagnosis, verdict.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "⚠ 大簇二次校验: 可疑簇#1 角色#1 (15张) median=0.360 strong=3.8% lowSim=39.0%");
    EXPECT_EQ(events[2], "    诊断: Q avg=17.0 max=24.0 | Scale max=34 | Lap avg=107.0 min=100.0 | 阈值 Q≥15 Scale≥15 Lap≥80");
    EXPECT_EQ(lr.st.rec.log[0], "[ArcFace] 大簇二次校验: 可疑簇 #1 角色#1 (15张) median=0.360 strong=3.8% lowSim=39.0%");
    if (clear == 8) {
      EXPECT_EQ(roles.size(), 1u);
      EXPECT_TRUE(garbage.empty());
      EXPECT_EQ(events[1], "  清晰人脸检查: 8/15 (53%) → 通过");
      EXPECT_EQ(events[3], "✓ 角色#1 判定为真实人脸，通过校验 (强相似对=4)");
      EXPECT_EQ(lr.st.rec.log[1], "[ArcFace] 大簇二次校验: 角色#1 清晰人脸检查 8/15 (53%) ≥ 50% → true");
      EXPECT_EQ(lr.st.rec.log[3], "[ArcFace] 大簇二次校验: 角色#1 判定为真实人脸簇，通过 (strongCore=false median=true "
                                  "strong=false clear=true holistic=false)");
    } else {
      EXPECT_TRUE(roles.empty());
      ASSERT_EQ(garbage.size(), 1u);
      EXPECT_EQ(garbage[0].id, 0);
      EXPECT_EQ(garbage[0].reason, "大簇二次校验丢弃: 15张 median=0.360 strong=3.8% lowSim=39.0% (median=true "
                                   "strong=false clear=false holistic=false)");
      EXPECT_EQ(events[1], "  清晰人脸检查: 7/15 (47%) → 不通过");
      EXPECT_EQ(events[3], "✗ 角色#1 (15张) 判定为垃圾，整体丢弃");
    }
  }
}

TEST(LargeRoles, StrongCoreOfTwentyPassesWhateverElse) {
  // 30 faces, 435 pairs: 20 strong pairs are a share below 5 %.
  Stage st(30, 0.0f);
  // 20 / 435 is 4.6%, so the share test fails while the count of 20 is reached; a similarity of
  // exactly 0.5 counts as strong in this stage. The median is 0, and the folder is empty.
  st.m.pairs(0, 30, repeat({{20, 0.5f}, {415, 0.0f}}));
  std::vector<WorkCluster> roles = {role(1, range(0, 30))};
  std::vector<WorkCluster> garbage;
  checkLargeRoles(roles, garbage, st.ctx());
  EXPECT_EQ(roles.size(), 1u);
  // One true flag out of five is enough when it is the strong core.
  EXPECT_EQ(st.rec.log.back(), "[ArcFace] 大簇二次校验: 角色#1 判定为真实人脸簇，通过 (strongCore=true median=false "
                                  "strong=false clear=false holistic=false)");
}

TEST(LargeRoles, OnlyTheThreeMostScatteredAndNumbersKeepTheirGaps) {
  // Role 2 fails (no image checks with an empty folder); roles 1, 3, 4 have a strong core.
  // lowSim: role 2 39 %, role 4 20 %, role 3 10 %, role 1 0 % (not examined). A 14-face role is
  // never looked at.
  LargeRoles lr(5);
  // `low` pairs of 0.1 and the rest 0.6. With 0, 11 or 21 low pairs at least 84 strong ones
  // remain, far above the core of 20, so such a role passes once it is examined.
  const auto core = [](std::size_t low) { return repeat({{105 - low, 0.6f}, {low, 0.1f}}); };
  lr.fill(0, core(0));
  lr.fill(1, kSuspect);
  lr.fill(2, core(11));
  lr.fill(3, core(21));
  // Almost every pair is low, so this role would head the list of suspects if its 14 faces did not
  // keep it out.
  lr.fill(4, core(100));
  WorkCluster fourteen = lr.make(4, 5);
  fourteen.faces.pop_back();
  std::vector<WorkCluster> roles = {lr.make(0, 1), lr.make(1, 2), lr.make(2, 3), lr.make(3, 4), fourteen};
  std::vector<WorkCluster> garbage;
  checkLargeRoles(roles, garbage, lr.st.ctx());
  std::vector<std::int64_t> ids;
  for (const auto& r : roles) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4, 5}));
  ASSERT_EQ(garbage.size(), 1u);
  const auto& log = lr.st.rec.log;
  std::vector<std::string> suspects;
  // Cuts out 22 bytes, not characters: a Chinese character takes three bytes in UTF-8, so the
  // marker has 11, the position and a blank 2, the role with a one-digit number 8, and the closing
  // blank 1.
  for (const auto& l : log)
    if (l.find("可疑簇 #") != std::string::npos) suspects.push_back(l.substr(l.find("可疑簇 #"), 22));
  ASSERT_EQ(suspects.size(), 3u);
  // The order is by falling share of low pairs: role 2, then 4, then 3. Role 1 would be fourth and
  // is left out.
  EXPECT_NE(suspects[0].find("角色#2"), std::string::npos);
  EXPECT_NE(suspects[1].find("角色#4"), std::string::npos);
  EXPECT_NE(suspects[2].find("角色#3"), std::string::npos);
  EXPECT_TRUE(contains(lr.st.rec.eventTexts(), "✗ 角色#2 (15张) 判定为垃圾，整体丢弃"));

  // Through the last stage the numbers and names keep their gaps.
  const ClusterResult r = finishClustering(roles, garbage, lr.st.ctx());
  std::vector<std::string> names;
  for (const auto& role : r.roles) names.push_back(role.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"角色1", "角色3", "角色4", "角色5"}));
}

TEST(LargeRoles, NoEventsWithoutASinkAndTheSameLines) {
  std::vector<std::string> withSink;
  // The run with the sink has to come first, because it fills withSink for the second round.
  for (const bool sink : {true, false}) {
    LargeRoles lr(1);
    lr.fill(0, kSuspect);
    Recorder rec;
    lr.st.svc = rec.services(7, sink);
    std::vector<WorkCluster> roles = {lr.make(0, 1)};
    std::vector<WorkCluster> garbage;
    checkLargeRoles(roles, garbage, lr.st.ctx());
    if (sink) {
      // With an empty folder there are no face check and diagnosis messages, which leaves the
      // finding and the verdict.
      EXPECT_EQ(rec.events.size(), 2u);
      for (const auto& e : rec.events) {
        EXPECT_EQ(e.at("code"), "");
        EXPECT_EQ(e.at("progress"), -1);
        EXPECT_EQ(e.at("stage"), "cluster-debug");
        EXPECT_EQ(e.size(), 4u);
      }
      withSink = rec.log;
    } else {
      EXPECT_TRUE(rec.events.empty());
      EXPECT_EQ(rec.log, withSink);
    }
  }
}

// ---------------------------------------------------------------- stages 12 and 13

TEST(Sharpness, SharpestFirstUnreadableLastSingleFacesAlone) {
  Stage st(5, 0.1f);
  st.folder = "/faces";
  // Face 4 has no entry on purpose: at() would throw if the face of a one-face role were ever
  // measured.
  const std::map<std::string, double> score = {{"/faces/f0", 10}, {"/faces/f1", -1}, {"/faces/f2", 250}, {"/faces/f3", 80}};
  st.svc.sharpness = [score](const std::string& p) { return score.at(p); };
  std::vector<WorkCluster> roles = {role(1, {0, 1, 2, 3}), role(2, {4})};
  orderBySharpness(roles, st.ctx());
  // The scores 250, 80, 10 and -1 give the order 2, 3, 0, 1, and the sharpest face also becomes
  // the representative.
  EXPECT_EQ(roles[0].faces, (std::vector<int>{2, 3, 0, 1}));
  EXPECT_EQ(roles[0].representative, 2);
  EXPECT_EQ(roles[1].representative, 4);
  EXPECT_EQ(st.rec.log, std::vector<std::string>{"[ArcFace] 已按清晰度(Laplacian方差)排序各角色簇内人脸"});

  // A name that is not a bare file name is never opened: it scores -1 and is not clear.
  Stage odd(3, 0.1f);
  odd.folder = "/faces";
  odd.faces[1].FileName = "../outside.jpg";
  std::vector<std::string> asked;
  // Guards the list in case the pool's workers call the services at the same time.
  std::mutex askedMu;
  odd.svc.sharpness = [&](const std::string& p) {
    std::lock_guard<std::mutex> lk(askedMu);
    asked.push_back(p);
    return 5.0;
  };
  // Would add paths of its own to the list; the expected list below holds each path once, so
  // sorting does not ask for clarity.
  odd.svc.isClear = [&](const std::string& p) {
    std::lock_guard<std::mutex> lk(askedMu);
    asked.push_back(p);
    return FaceClarity{true, 50, 50, 500};
  };
  std::vector<WorkCluster> oddRoles = {role(1, {1, 0, 2})};
  orderBySharpness(oddRoles, odd.ctx());
  // Faces 0 and 2 tie at 5 and keep their order, while face 1 moves from the front to the end with
  // its -1.
  EXPECT_EQ(oddRoles[0].faces, (std::vector<int>{0, 2, 1}));
  // The order of the calls may differ between runs, so the paths are sorted before comparing.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/faces/f0", "/faces/f2"}));

  Stage none(2, 0.1f);  // empty folder: order unchanged, no line
  std::vector<WorkCluster> same = {role(1, {1, 0})};
  orderBySharpness(same, none.ctx());
  EXPECT_EQ(same[0].faces, (std::vector<int>{1, 0}));
  EXPECT_TRUE(none.rec.log.empty());
}

TEST(Finish, CodesNamesAndSummary) {
  Stage st(6, 0.1f);
  std::vector<WorkCluster> roles = {role(1, {0, 1, 2}), role(2, {3}), role(3, {4})};
  WorkCluster g = role(0, {5});
  g.reason = "why";
  const ClusterResult r = finishClustering(roles, {g}, st.ctx());
  ASSERT_EQ(r.roles.size(), 3u);
  std::set<std::string> codes;
  for (const auto& role : r.roles) {
    ASSERT_EQ(role.RoleCode.size(), 4u);
    // The codes are drawn at random, so their form and their being different are checked, not
    // their text.
    for (const char ch : role.RoleCode) EXPECT_NE(std::string(kRoleCodeAlphabet).find(ch), std::string::npos);
    codes.insert(role.RoleCode);
    EXPECT_EQ(role.Reason, "");
  }
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_EQ(r.roles[0].Faces, (std::vector<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(r.roles[0].FaceCount, 3);
  EXPECT_EQ(r.roles[0].Representative, "f0");
  ASSERT_EQ(r.garbage.size(), 1u);
  EXPECT_EQ(r.garbage[0].RoleCode, "");
  EXPECT_EQ(r.garbage[0].Reason, "why");
  // The 6 counts all faces, including the one in garbage, while the 3 counts roles alone. Roles 2
  // and 3 have one face each and make up the second line.
  EXPECT_EQ(st.rec.log, (std::vector<std::string>{"[ArcFace] Chinese Whispers 聚类完成: 6 个人脸 → 3 个角色簇",
                                                  "[ArcFace] 其中单点簇 2 个（可能是罕见角度）"}));
}

// ---------------------------------------------------------------- worker pool

TEST(Pool, RunsEveryItemOnceAcrossManyRoundsAndPassesFailuresOn) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  for (int round = 0; round < 50; ++round) {
    // New counters in every round: parallelFor must not return while an item is still running, or
    // that item would write to counters that are already gone.
    std::vector<std::atomic<int>> hits(37);
    parallelFor(&pool, hits.size(), [&](std::size_t i, std::size_t w) {
      // The second argument is the worker's index, which has to stay below the pool size so that
      // it can select per-worker storage.
      EXPECT_LT(w, 4u);
      ++hits[i];
    });
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  EXPECT_THROW(parallelFor(&pool, 100,
                           [](std::size_t i, std::size_t) {
                             if (i == 42) throw std::runtime_error("item 42");
                           }),
               std::runtime_error);
  int after = 0;
  // The pool has to remain usable after a round that threw. Several workers may add at once, hence
  // the atomic add on a plain int.
  parallelFor(&pool, 3, [&](std::size_t, std::size_t) { __atomic_add_fetch(&after, 1, __ATOMIC_RELAXED); });
  EXPECT_EQ(after, 3);
}

// ---------------------------------------------------------------- pair statistics

TEST(PairStatsTest, HistogramMedianEqualsTheCopy) {
  std::mt19937_64 g(5);
  // 141 possible values for 44850 pairs, so the median usually lies within a long run of equal
  // values.
  std::uniform_int_distribution<int> q(-40, 100);
  Stage st(300, 0.0f);
  for (std::size_t i = 0; i < 300; ++i)
    for (std::size_t j = i + 1; j < 300; ++j) st.m.set(i, j, static_cast<float>(q(g)) / 100.0f);  // many ties
  // Two faces have a single pair, the smallest input that has a median; 300 faces use the whole
  // matrix.
  for (const std::size_t k : {2u, 3u, 4u, 57u, 300u}) {
    std::vector<int> faces = range(0, static_cast<int>(k));
    // In shuffled order the pairs are also read with the larger index first, as happens with real
    // member lists.
    std::shuffle(faces.begin(), faces.end(), g);
    // The two calls differ in the last argument alone and must agree with each other, exactly even
    // in the sum; the median must also equal that of a plain sort.
    const PairStats a = pairStats(faces, {0.3f}, st.ctx(), true, true);
    const PairStats b = pairStats(faces, {0.3f}, st.ctx(), true, true, 0);
    std::vector<float> all;
    for (std::size_t x = 0; x < k; ++x)
      for (std::size_t y = x + 1; y < k; ++y) all.push_back(st.m.v[static_cast<std::size_t>(faces[x]) * 300 + faces[y]]);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(a.median, all[all.size() / 2]) << k;
    EXPECT_EQ(b.median, a.median) << k;
    EXPECT_EQ(b.sum, a.sum);
    EXPECT_EQ(b.below, a.below);
  }
}

// ---------------------------------------------------------------- against the reference

namespace {

// Which kinds of lines the comparisons produced, to show they reach every stage.
std::map<std::string, int>& seenLines() {
  // One map for the whole test program, created at the first call, so the counts add up over the
  // tests that run.
  static std::map<std::string, int> seen;
  return seen;
}

// A line counts for every kind it contains: the line for a role that moves to garbage as a whole
// matches both the peeling kind and the whole-cluster kind.
void noteLines(const std::vector<std::string>& log) {
  static const char* kinds[] = {"簇间合并", "丢弃垃圾簇", "丢弃垃圾单点簇", "垃圾簇二次回收:", "离群剔除: 角色", "整簇转垃圾",
                                "提取 ", "未通过一致性校验", "保留为新角色", "丢弃回垃圾簇", "可疑簇", "判定为垃圾簇",
                                "判定为真实人脸簇", "已按清晰度"};
  for (const auto& l : log)
    for (const char* k : kinds)
      if (l.find(k) != std::string::npos) ++seenLines()[k];
}

void expectSameAsReference(const std::vector<FaceEmbedding>& faces, const std::vector<float>& sim,
                           const std::string& folder, std::uint64_t seed, int threads, const std::string& what) {
  Recorder mine;
  ClusterServices ms = mine.services(seed);
  ms.threads = threads;
  Recorder ref;
  // A second set of services with the same seed. Sharing one set would let the reference continue
  // the random sequence where the first run stopped, and the labels could then differ.
  ClusterServices rs = ref.services(seed);
  // Both sides get the same invented image answers; with an empty folder no image services are
  // set.
  if (!folder.empty()) {
    synth::fakeImageServices(ms, seed);
    synth::fakeImageServices(rs, seed);
  }
  const ClusterResult got = clusterFacesFromMatrix(faces, sim.data(), folder, kClusterThreshold, ms);
  const reference::Outcome want = reference::clusterFaces(faces, sim, folder, kClusterThreshold, rs);
  EXPECT_EQ(records(got.roles), records(want.result.roles)) << what;
  EXPECT_EQ(records(got.garbage), records(want.result.garbage)) << what;
  EXPECT_EQ(mine.log, want.log) << what;
  EXPECT_EQ(mine.events, want.events) << what;
  noteLines(want.log);
}

// A matrix of coarse values (many exact ties) with a group structure, and small vectors for the
// centroids.
void tiedMatrix(std::size_t n, std::uint64_t seed, std::vector<FaceEmbedding>& faces, std::vector<float>& sim) {
  std::mt19937_64 g(seed);
  const std::size_t groups = 2 + g() % 6;
  std::vector<std::size_t> groupOf(n);
  // Takes values from 0 to `groups`, one more than there are real groups; two faces with the extra
  // value are not treated as the same group below.
  for (auto& x : groupOf) x = g() % (groups + 1);  // the last group: loners
  faces = namedFaces(n, 3);
  std::vector<std::vector<float>> centre(groups + 1);
  for (auto& c : centre) c = synth::unitGaussian(g, 3);
  std::normal_distribution<float> nd(0, 0.3f);
  // The vectors serve the centroids only: the matrix below is drawn separately and is not their
  // product.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) faces[i].Embedding[k] = centre[groupOf[i]][k] + nd(g);
  sim.assign(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    sim[i * n + i] = 1.0f;
    for (std::size_t j = i + 1; j < n; ++j) {
      const bool same = groupOf[i] == groupOf[j] && groupOf[i] < groups;
      // Steps of 0.05: 0.35 to 0.70 inside a group and 0 to 0.50 elsewhere. The ranges overlap
      // around the graph threshold, so some true pairs are not linked and some foreign ones are.
      const int step = same ? static_cast<int>(7 + g() % 8) : static_cast<int>(g() % 11);
      const float v = static_cast<float>(step) * 0.05f;
      sim[i * n + j] = sim[j * n + i] = v;
    }
  }
}

// Blocks that reach the later stages: clean groups; scattered groups (above the graph threshold,
// few pairs of 0.40) hiding a tight clique, some of whose faces resemble a clean group; suspect
// groups of 15 to 18 faces with a weak median; loners. Positions are shuffled.
void scenarioMatrix(std::uint64_t seed, std::vector<FaceEmbedding>& faces, std::vector<float>& sim) {
  std::mt19937_64 g(seed);
  const auto pick = [&g](std::initializer_list<float> v) { return *(v.begin() + static_cast<std::ptrdiff_t>(g() % v.size())); };
  struct Block {
    int kind;  // 0 clean, 1 scattered, 2 suspect, 3 loner
    std::size_t size;
  };
  // The order of the blocks matters: 0 to 2 are clean, 3 and 4 scattered, 5 and 6 suspect, 7 the
  // loners, and the condition for the resembling faces below relies on these indexes. In total
  // there are 77 to 195 faces.
  std::vector<Block> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back({0, 6 + g() % 30});
  for (int i = 0; i < 2; ++i) blocks.push_back({1, 12 + g() % 9});
  for (int i = 0; i < 2; ++i) blocks.push_back({2, 15 + g() % 4});
  blocks.push_back({3, 5 + g() % 10});
  // Parallel lists, one entry per face before shuffling: its block, the block's kind and its place
  // within the block.
  std::vector<int> blockOf, kindOf, posIn;
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (std::size_t k = 0; k < blocks[b].size; ++k) {
      blockOf.push_back(static_cast<int>(b));
      kindOf.push_back(blocks[b].kind);
      posIn.push_back(static_cast<int>(k));
    }
  const std::size_t n = blockOf.size();
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // Without this the members of a block would be neighbours in index order, and mistakes in
  // tie-breaking or member order could stay hidden.
  std::shuffle(perm.begin(), perm.end(), g);
  faces = namedFaces(n, 3);
  // The vectors are random and unrelated to the blocks, so the centroid stage meets arbitrary
  // centroids.
  for (auto& f : faces) f.Embedding = synth::unitGaussian(g, 3);
  sim.assign(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) sim[i * n + i] = 1.0f;
  for (std::size_t x = 0; x < n; ++x)
    for (std::size_t y = x + 1; y < n; ++y) {
      float v;
      if (blockOf[x] == blockOf[y] && kindOf[x] == 0) {
        v = pick({0.55f, 0.6f, 0.65f, 0.7f, 0.8f});
      } else if (blockOf[x] == blockOf[y] && kindOf[x] == 1) {
        // The first five faces of a scattered block form the tight clique. The other pairs lie
        // just above 0.36, enough for a link in the graph but mostly too low for the later checks.
        v = posIn[x] < 5 && posIn[y] < 5 ? pick({0.6f, 0.65f, 0.7f}) : pick({0.37f, 0.38f, 0.39f, 0.41f});
      } else if (blockOf[x] == blockOf[y] && kindOf[x] == 2) {
        const auto r = g() % 100;
        // About 8% strong, 34% at 0.45, 36% at 0.25 and 22% at 0.32. Sorted, the values from 36%
        // to 58% are 0.32, so the median usually lands there.
        v = r < 8 ? 0.6f : r < 42 ? 0.45f : r < 78 ? 0.25f : 0.32f;
      } else if (kindOf[x] + kindOf[y] == 1 && blockOf[x] + blockOf[y] == 3 &&
                 (kindOf[x] == 1 ? posIn[x] : posIn[y]) / 2 == 3 && (kindOf[x] == 0 ? posIn[x] : posIn[y]) < 3) {
        // Kinds adding up to 1 mean one clean and one scattered face, and blocks adding up to 3
        // can then only be 0 and 3. Places 6 and 7 are the two that give 3 when halved, and they
        // resemble the first three faces of the clean block, with values around the rescue limit
        // of 0.42.
        v = pick({0.41f, 0.42f, 0.45f, 0.5f});  // two faces of scattered group 3 resemble clean group 0
      } else {
        // At most 0.33, so these pairs never make an edge in the graph. Pairs of loners end up
        // here too.
        v = pick({0.05f, 0.1f, 0.2f, 0.25f, 0.3f, 0.33f});
      }
      // Both halves get the one drawn value, at the shuffled positions.
      sim[perm[x] * n + perm[y]] = sim[perm[y] * n + perm[x]] = v;
    }
}

}  // namespace

TEST(AgainstReference, ScenariosThatReachTheLaterStages) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::vector<FaceEmbedding> faces;
    std::vector<float> sim;
    scenarioMatrix(seed, faces, sim);
    // Every third seed runs without a folder and with one thread; the others have image checks and
    // two or three threads.
    expectSameAsReference(faces, sim, seed % 3 == 0 ? "" : "/faces", seed, static_cast<int>(1 + seed % 3),
                          "scenario " + std::to_string(seed));

  }
}

TEST(AgainstReference, SyntheticFilms) {
  struct Film {
    std::size_t faces;
    double garbage, noiseMin, noiseMax;
    std::size_t identities;
  };
  const std::vector<Film> films = {
      {40, 0.1, 0.02, 0.05, 3},  {120, 0.15, 0.02, 0.06, 0}, {220, 0.3, 0.03, 0.08, 8},
      {300, 0.1, 0.04, 0.07, 0}, {450, 0.2, 0.02, 0.09, 12}, {650, 0.1, 0.02, 0.055, 0},
  };
  std::uint64_t seed = 11;
  for (const auto& f : films) {
    synth::Options o;
    o.faces = f.faces;
    o.garbageShare = f.garbage;
    o.noiseMin = f.noiseMin;
    o.noiseMax = f.noiseMax;
    o.identities = f.identities;
    // Increased first, so the films use seeds 12 to 17. The same seed goes on to the random draws
    // and the invented image answers.
    o.seed = ++seed;
    const auto faces = synth::faces(o);
    const std::vector<float> sim = reference::similarityMatrix(faces);
    // The matrix is computed once per film and used for all four combinations of folder and thread
    // count, so a difference between them cannot come from the input.
    for (const std::string folder : {"", "/faces"})
      for (const int threads : {1, 4})
        expectSameAsReference(faces, sim, folder, seed, threads,
                              "faces=" + std::to_string(f.faces) + " folder=" + folder + " threads=" + std::to_string(threads));
  }
}

TEST(AgainstReference, CoarseMatricesFullOfTies) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    std::vector<FaceEmbedding> faces;
    std::vector<float> sim;
    // From 29 faces for seed 1 up to 236 for seed 24, so faces[3] below exists in every round.
    tiedMatrix(20 + seed * 9, seed, faces, sim);
    // These seeds are all odd and therefore run with a folder; without one the name would make no
    // difference.
    if (seed % 4 == 1) faces[3].FileName = "sub/face3.jpg";  // never opened
    expectSameAsReference(faces, sim, seed % 2 == 0 ? "" : "/faces", seed, static_cast<int>(1 + seed % 4),
                          "seed=" + std::to_string(seed));
  }
}

TEST(AgainstReference, WholeRunFromVectorsEqualsMatrixEntry) {
  synth::Options o;
  o.faces = 500;
  o.seed = 99;
  const auto faces = synth::faces(o);
  Recorder a, b;
  // This entry computes the matrix itself, with 500 faces and so beyond the 400 at which several
  // threads are allowed. Starting from the finished matrix with the same seed has to give the same
  // result.
  const ClusterResult x = clusterFacesWith(faces, "", kClusterThreshold, a.services(3));
  const std::vector<float> sim = reference::similarityMatrix(faces);
  const ClusterResult y = clusterFacesFromMatrix(faces, sim.data(), "", kClusterThreshold, b.services(3));
  EXPECT_EQ(records(x.roles), records(y.roles));
  EXPECT_EQ(records(x.garbage), records(y.garbage));
  EXPECT_EQ(a.log, b.log);
  // Rules out that the comparisons above passed on two empty lists.
  EXPECT_FALSE(x.roles.empty());
}
