// Face clustering, stages 2 to 6 (graph, label propagation, joins, centroid merges, roles) and
// the entry that runs all thirteen stages.
#include "roles/clustering.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "roles/clustering_parallel.h"
#include "roles/clustering_stages.h"

namespace q::clustering {

std::string StageContext::path(int face) const {
  // A name that is not a bare file name would reach outside the face folder: never opened.
  if (!isBareFileName(fileName(face))) return {};
  return (std::filesystem::path(folder) / fileName(face)).string();
}

// Falls back to logRaw when no services are attached or their log callback is empty, so the stages
// can log without checking first.
void StageContext::log(const std::string& line) const {
  if (services != nullptr && services->log) {
    services->log(line);
  } else {
    logRaw(line);
  }
}

// Unlike log, this has no fallback: without an emit callback the text is dropped.
void StageContext::debug(const std::string& text) const {
  if (services == nullptr || !services->emit) return;
  services->emit("role-cluster-progress",
                 json{{"code", ""}, {"progress", -1}, {"stage", "cluster-debug"}, {"log", text}});
}

// ---- stage 2 ----

NeighbourLists buildNeighbourLists(const float* sim, std::size_t n, float threshold, WorkerPool* pool) {
  // Builds a directed graph. A row keeps its own best neighbours, so face a may list face b while
  // b, with enough closer faces, does not list a. Equal weights go to the lower face index, which
  // makes the lists the same for any number of threads.
  NeighbourLists nb;
  nb.n = n;
  nb.edges.assign(n * kMaxNeighbours, NeighbourLists::Edge{-1, 0.0f});
  nb.degree.assign(n, 0);
  const auto better = [](const NeighbourLists::Edge& x, const NeighbourLists::Edge& y) {
    return x.w > y.w || (x.w == y.w && x.to < y.to);
  };
  // Rows in blocks; each keeps its ten best in a small sorted buffer while scanning.
  const std::size_t block = 64;
  // Rounds up so that a partial last block is still scanned: 130 faces give (130 + 63) / 64 = 3
  // blocks, the last one covering faces 128 and 129.
  const std::size_t blocks = (n + block - 1) / block;
  parallelFor(pool, blocks, [&](std::size_t b, std::size_t) {
    for (std::size_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
      NeighbourLists::Edge best[kMaxNeighbours];
      int count = 0;
      const float* row = sim + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        const float w = row[j];
        // Written as a negated comparison so that a NaN similarity is rejected too. The face
        // itself is skipped, otherwise its diagonal 1 would take the first slot.
        if (!(w > threshold) || j == i) continue;
        const NeighbourLists::Edge e{static_cast<int>(j), w};
        // With the buffer full, a candidate that does not beat the current worst entry cannot
        // enter, which saves the insertion for most of a dense row.
        if (count == kMaxNeighbours && !better(e, best[kMaxNeighbours - 1])) continue;
        // While there is room the insertion starts at a new slot at the end; once full it starts
        // at the last slot, so the worst entry is overwritten by the shift or by the new edge.
        int pos = count < kMaxNeighbours ? count++ : kMaxNeighbours - 1;
        while (pos > 0 && better(e, best[pos - 1])) {
          best[pos] = best[pos - 1];
          --pos;
        }
        best[pos] = e;
      }
      // Row i owns this stretch of edges and its degree entry, so blocks can write in parallel
      // without a lock. Slots past the degree keep the target -1, so readers must stop at
      // degree[i].
      std::copy_n(best, count, nb.edges.begin() + static_cast<std::ptrdiff_t>(i * kMaxNeighbours));
      nb.degree[i] = count;
    }
  });
  return nb;
}

// ---- stage 3 ----

std::vector<int> propagateLabels(const NeighbourLists& nb, const RandomIndex& rnd) {
  // Each face repeatedly takes the label with the largest summed edge weight among its listed
  // neighbours. Updates happen in place, so faces later in the order already see labels changed in
  // the same pass; the result therefore depends on the shuffles and on the generator behind rnd.
  const std::size_t n = nb.n;
  std::vector<int> label(n);
  std::vector<int> order(n);
  // Labels are face indices, so they stay within 0 to n - 1 throughout. groupByLabel relies on
  // this when it indexes by label.
  for (std::size_t i = 0; i < n; ++i) label[i] = order[i] = static_cast<int>(i);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // Fisher-Yates from the last position down, starting from the previous pass's order.
    for (std::size_t i = n; i-- > 1;) {
      // The bound is exclusive: rnd must return a value from 0 to i, or the swap would reach
      // outside the array. A pass over n faces draws n - 1 numbers, so changing this loop changes
      // what a seeded run produces.
      const std::size_t j = rnd(static_cast<std::uint32_t>(i + 1));
      std::swap(order[i], order[j]);
    }
    bool changed = false;
    for (const int f : order) {
      const int deg = nb.degree[static_cast<std::size_t>(f)];
      // A face without neighbours keeps its own label and ends up as a cluster of one, unless
      // other faces list it and take its label.
      if (deg == 0) continue;
      const NeighbourLists::Edge* e = nb.of(static_cast<std::size_t>(f));
      int labs[kMaxNeighbours];
      float sums[kMaxNeighbours];
      int distinct = 0;
      for (int t = 0; t < deg; ++t) {
        const int l = label[static_cast<std::size_t>(e[t].to)];
        int k = 0;
        while (k < distinct && labs[k] != l) ++k;
        // First neighbour met with this label opens a new tally. There can be no more tallies than
        // neighbours, so the fixed arrays are large enough.
        if (k == distinct) {
          labs[distinct] = l;
          sums[distinct] = 0.0f;
          ++distinct;
        }
        sums[k] += e[t].w;
      }
      // The current label starts as the candidate with weight 0; it has to earn its weight from
      // neighbours like the others. With neighbours labelled 7 at 0.5 and 4 at 0.4 twice, label 4
      // wins with 0.8 against 0.5.
      int cand = label[static_cast<std::size_t>(f)];
      float candW = 0.0f;
      for (int k = 0; k < distinct; ++k) {
        // Equal sums go to the smaller label, so the order in which the tallies were opened has no
        // influence on the choice.
        if (sums[k] > candW || (sums[k] == candW && labs[k] < cand)) {
          cand = labs[k];
          candW = sums[k];
        }
      }
      if (cand != label[static_cast<std::size_t>(f)]) {
        label[static_cast<std::size_t>(f)] = cand;
        changed = true;
      }
    }
    // A full pass without a change is a fixed point, since another order would find the same sums.
    // Otherwise kMaxPasses ends the loop.
    if (!changed) break;
  }
  return label;
}

std::vector<FaceCluster> groupByLabel(const std::vector<int>& labels) {
  // Maps a label to its position in out, -1 while unseen. Labels must lie in 0 to labels.size() -
  // 1. Members come out in ascending face order: labels {2, 0, 2} give cluster 0 with face 1 and
  // cluster 2 with faces 0 and 2.
  std::vector<int> slot(labels.size(), -1);
  std::vector<FaceCluster> out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int l = labels[i];
    if (slot[static_cast<std::size_t>(l)] < 0) {
      slot[static_cast<std::size_t>(l)] = static_cast<int>(out.size());
      out.push_back(FaceCluster{l, {}});
    }
    out[static_cast<std::size_t>(slot[static_cast<std::size_t>(l)])].members.push_back(static_cast<int>(i));
  }
  std::sort(out.begin(), out.end(), [](const FaceCluster& a, const FaceCluster& b) { return a.label < b.label; });
  return out;
}

// ---- stage 4 ----

namespace {
// Exclusive limit: a small cluster at exactly this similarity stays apart.
constexpr float kJoinMin = 0.42f;
// Also exclusive, and compared with the similarity of two cluster centroids rather than of two
// faces.
constexpr float kMergeCentroidMin = 0.38f;
// Inclusive, unlike the two limits above.
constexpr float kStrongPair = 0.5f;

// Because w starts at 0, a face with no positive similarity to a big cluster keeps the label -1,
// and callers test the label before using it.
struct BestBig {
  float w = 0.0f;
  int label = -1;  // none yet
};

// Folds one more big-cluster face into a member's best: a higher similarity wins, and among equal
// ones the smaller label (the first met when big clusters are scanned in ascending label).
inline void offer(BestBig& b, float w, int label) {
  if (w > b.w) {
    b.w = w;
    b.label = label;
  } else if (w == b.w && b.label >= 0 && label < b.label) {
    b.label = label;
  }
}
}  // namespace

void joinSmallClusters(std::vector<FaceCluster>& clusters, const StageContext& ctx) {
  // Clusters of one or two faces are attached to the big cluster (three or more faces) holding
  // their single most similar face. A join can make further joins possible, so the work is driven
  // by a set of ready clusters that grows as faces move.
  const std::size_t n = ctx.n;
  std::vector<int> bigLabelOf(n, -1);  // label of the face's cluster when that cluster is big
  std::vector<std::size_t> smallIdx;
  std::unordered_map<int, std::size_t> byLabel;
  bool anyBig = false;
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    // Positions in clusters stay valid during the whole method, because joined clusters are only
    // emptied here and removed at the very end.
    byLabel[clusters[c].label] = c;
    if (clusters[c].members.size() >= 3) {
      anyBig = true;
      for (const int m : clusters[c].members) bigLabelOf[static_cast<std::size_t>(m)] = clusters[c].label;
    } else {
      smallIdx.push_back(c);
    }
  }
  // With no big cluster there is nothing to join, so small clusters do not merge with one another
  // here.
  if (!anyBig || smallIdx.empty()) return;

  // best[s][k]: the best big face of member k of small cluster s.
  std::vector<std::array<BestBig, 2>> best(smallIdx.size());
  // A task writes just best[s] and reads shared data that does not change until the loop is over.
  parallelFor(ctx.pool, smallIdx.size(), [&](std::size_t s, std::size_t) {
    const auto& members = clusters[smallIdx[s]].members;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const float* row = ctx.row(members[k]);
      BestBig b;
      for (std::size_t j = 0; j < n; ++j)
        if (bigLabelOf[j] >= 0) offer(b, row[j], bigLabelOf[j]);
      best[s][k] = b;
    }
  });
  const auto overall = [&](std::size_t s) {
    // Member order decides between the members: a later member wins only when strictly better.
    const auto& members = clusters[smallIdx[s]].members;
    BestBig b = best[s][0];
    if (members.size() > 1 && best[s][1].w > b.w) b = best[s][1];
    return b;
  };

  // Small clusters whose best exceeds the limit, by label: the first one joins, as a fresh sweep
  // in label order would find it.
  std::set<std::pair<int, std::size_t>> ready;
  std::vector<bool> gone(smallIdx.size(), false);
  for (std::size_t s = 0; s < smallIdx.size(); ++s) {
    const BestBig b = overall(s);
    if (b.label >= 0 && b.w > kJoinMin) ready.insert({clusters[smallIdx[s]].label, s});
  }
  std::vector<std::size_t> removed;
  while (!ready.empty()) {
    const std::size_t s = ready.begin()->second;
    ready.erase(ready.begin());
    // Read again at the moment of joining: earlier joins may have raised the best or moved it to
    // another big cluster since the entry was made.
    const BestBig b = overall(s);
    FaceCluster& small = clusters[smallIdx[s]];
    FaceCluster& big = clusters[byLabel.at(b.label)];
    big.members.insert(big.members.end(), small.members.begin(), small.members.end());
    // The joined faces are kept separately because they must be compared with the remaining small
    // clusters below, after the source list has been emptied.
    const std::vector<int> joined = std::move(small.members);
    small.members.clear();
    gone[s] = true;
    removed.push_back(smallIdx[s]);
    // The joined faces are big-cluster faces now: every other small cluster may see a better one.
    for (std::size_t t = 0; t < smallIdx.size(); ++t) {
      if (gone[t]) continue;
      const auto& members = clusters[smallIdx[t]].members;
      // Taken before the offers so that a crossing of the limit can be recognised. A cluster at
      // 0.40 that now sees a joined face at 0.45 becomes ready; one that was already above the
      // limit is in the set already.
      const BestBig before = overall(t);
      for (std::size_t k = 0; k < members.size(); ++k)
        for (const int x : joined) offer(best[t][k], ctx.s(members[k], x), b.label);
      const BestBig after = overall(t);
      if (!(before.label >= 0 && before.w > kJoinMin) && after.label >= 0 && after.w > kJoinMin)
        ready.insert({clusters[smallIdx[t]].label, t});
    }
  }
  if (removed.empty()) return;
  std::vector<FaceCluster> kept;
  kept.reserve(clusters.size() - removed.size());
  for (auto& c : clusters)
    if (!c.members.empty()) kept.push_back(std::move(c));
  clusters = std::move(kept);
}

// ---- stage 5 ----

namespace {

// Set order for merge candidates: highest centroid similarity first, ties by the lower a and then
// the lower b. As the similarity is part of the key, erasing an entry needs the exact value it was
// inserted with.
struct PairKey {
  float cs;
  int a;  // smaller label
  int b;
  bool operator<(const PairKey& o) const {
    if (cs != o.cs) return cs > o.cs;
    if (a != o.a) return a < o.a;
    return b < o.b;
  }
};

// State of one pair of clusters, stored on both sides (links[x][y] and links[y][x]), and the two
// copies must agree. strong counts face pairs at or above kStrongPair, cs is the centroid
// similarity last computed, and qualifies tells whether the pair was put into the ready set.
struct LinkInfo {
  int strong = 0;
  float cs = 0.0f;
  bool qualifies = false;
};

}  // namespace

void mergeByCentroid(std::vector<FaceCluster>& clusters, const StageContext& ctx) {
  // Greedy merging: the qualifying pair with the most similar centroids is merged, the pairs of
  // the survivor are evaluated afresh, and this repeats until no pair qualifies. Clusters are
  // addressed by slot until the end, so the vector must not be reordered or shrunk in between.
  const std::size_t c = clusters.size();
  if (c < 2) return;
  // Slots follow ascending label, so the order among slots is the order among labels.
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const FaceCluster& x, const FaceCluster& y) { return x.label < y.label; });
  const auto& faces = *ctx.faces;
  // The first face sets the dimension. Shorter vectors add nothing to the remaining elements, and
  // longer ones are cut to this length.
  const std::size_t d = faces.empty() ? 0 : faces[0].Embedding.size();

  // Per slot: the element-wise sum in member order, the centroid and its norm.
  std::vector<float> sum(c * d, 0.0f);
  std::vector<float> cen(c * d, 0.0f);
  std::vector<float> norm(c, 0.0f);
  std::vector<int> slotOf(ctx.n, -1);
  for (std::size_t s = 0; s < c; ++s)
    for (const int m : clusters[s].members) slotOf[static_cast<std::size_t>(m)] = static_cast<int>(s);

  const auto addVector = [&](std::size_t s, int face) {
    const auto& e = faces[static_cast<std::size_t>(face)].Embedding;
    float* dst = sum.data() + s * d;
    const std::size_t len = std::min(d, e.size());
    for (std::size_t k = 0; k < len; ++k) dst[k] += e[k];
  };
  const auto normalise = [&](std::size_t s) {
    const float* src = sum.data() + s * d;
    float* dst = cen.data() + s * d;
    float n2 = 0.0f;
    for (std::size_t k = 0; k < d; ++k) n2 += src[k] * src[k];
    const float nv = std::sqrt(n2);
    norm[s] = nv;
    // A zero sum is copied unchanged instead of being divided by zero; evaluate then refuses the
    // pair by its norm.
    for (std::size_t k = 0; k < d; ++k) dst[k] = nv > 0.0f ? src[k] / nv : src[k];
  };
  const auto centroidSim = [&](std::size_t x, std::size_t y) {
    const float* p = cen.data() + x * d;
    const float* q = cen.data() + y * d;
    float acc = 0.0f;
    for (std::size_t k = 0; k < d; ++k) acc += p[k] * q[k];
    return acc;
  };
  parallelFor(ctx.pool, c, [&](std::size_t s, std::size_t) {
    for (const int m : clusters[s].members) addVector(s, m);
    normalise(s);
  });

  // Strong cross pairs per pair of clusters; a pair without any can never merge, so only pairs
  // with at least one are tracked.
  std::vector<std::unordered_map<int, LinkInfo>> links(c);
  {
    const std::size_t block = 32;
    const std::size_t blocks = (ctx.n + block - 1) / block;
    const std::size_t workers = workerCount(ctx.pool);
    // Separate tallies per worker avoid locks. They hold integers, so adding them up afterwards
    // gives the same totals however the blocks were shared out.
    std::vector<std::unordered_map<std::uint64_t, int>> partial(workers);
    // Dense counters, one per slot, reused from row to row. The touched list remembers which are
    // non-zero, so clearing costs as much as the slots met, not c.
    std::vector<std::vector<int>> touchCount(workers, std::vector<int>(c, 0));
    std::vector<std::vector<int>> touched(workers);
    parallelFor(ctx.pool, blocks, [&](std::size_t b, std::size_t w) {
      auto& cnt = touchCount[w];
      auto& list = touched[w];
      for (std::size_t i = b * block; i < std::min(ctx.n, (b + 1) * block); ++i) {
        const int si = slotOf[i];
        if (si < 0) continue;
        const float* row = ctx.row(static_cast<int>(i));
        // Starting after i counts an unordered pair of faces once, and keeps a face from being
        // paired with itself.
        for (std::size_t j = i + 1; j < ctx.n; ++j) {
          if (!(row[j] >= kStrongPair)) continue;
          const int sj = slotOf[j];
          if (sj < 0 || sj == si) continue;
          if (cnt[static_cast<std::size_t>(sj)]++ == 0) list.push_back(sj);
        }
        for (const int sj : list) {
          const auto lo = static_cast<std::uint64_t>(std::min(si, sj));
          const auto hi = static_cast<std::uint64_t>(std::max(si, sj));
          // Packs the slot pair into one key with the lower slot in the high half: slots 5 and 2
          // both ways round become (2 << 32) | 5.
          partial[w][(lo << 32) | hi] += cnt[static_cast<std::size_t>(sj)];
          cnt[static_cast<std::size_t>(sj)] = 0;
        }
        list.clear();
      }
    });
    for (const auto& part : partial)
      for (const auto& [key, count] : part) {
        const int lo = static_cast<int>(key >> 32);
        const int hi = static_cast<int>(key & 0xffffffffu);
        links[static_cast<std::size_t>(lo)][hi].strong += count;
        links[static_cast<std::size_t>(hi)][lo].strong += count;
      }
  }

  std::vector<bool> alive(c, true);
  std::size_t aliveCount = c;
  std::set<PairKey> ready;
  // Puts the pair in label order, so (x, y) and (y, x) produce the same key. The erase during a
  // merge depends on that.
  const auto keyOf = [&](std::size_t x, std::size_t y, float cs) {
    const int lx = clusters[x].label;
    const int ly = clusters[y].label;
    return lx < ly ? PairKey{cs, static_cast<int>(x), static_cast<int>(y)}
                   : PairKey{cs, static_cast<int>(y), static_cast<int>(x)};
  };
  // Evaluates one tracked pair and records it on both sides.
  const auto evaluate = [&](std::size_t x, std::size_t y) {
    LinkInfo& li = links[x][static_cast<int>(y)];
    li.qualifies = false;
    li.cs = 0.0f;
    if (norm[x] != 0.0f && norm[y] != 0.0f) {
      li.cs = centroidSim(x, y);
      const std::size_t smaller = std::min(clusters[x].members.size(), clusters[y].members.size());
      // Needs strong pairs for a third of the smaller cluster, rounded down, but at least one:
      // sizes 8 and 20 need 2, sizes 2 and 50 need 1.
      const int need = std::max(static_cast<int>(smaller / 3), 1);
      li.qualifies = li.cs > kMergeCentroidMin && li.strong >= need;
    }
    // Both sides receive the whole record, including the strong count, so later lookups may start
    // from either cluster.
    links[y][static_cast<int>(x)] = li;
    if (li.qualifies) ready.insert(keyOf(x, y, li.cs));
  };
  // Keys carry slots; the order among them is by label, which slots follow (ascending label).
  for (std::size_t x = 0; x < c; ++x)
    for (auto& [y, li] : links[x])
      if (static_cast<std::size_t>(y) > x) evaluate(x, static_cast<std::size_t>(y));

  while (aliveCount >= 2 && !ready.empty()) {
    // Copied, because the entry itself is erased from the set further down.
    const PairKey best = *ready.begin();
    const auto a = static_cast<std::size_t>(best.a);
    const auto b = static_cast<std::size_t>(best.b);
    const int strong = links[a].at(static_cast<int>(b)).strong;
    // The larger cluster survives and keeps its label. On equal sizes a survives, which is the one
    // with the smaller label.
    const bool aSurvives = clusters[a].members.size() >= clusters[b].members.size();
    const std::size_t keep = aSurvives ? a : b;
    const std::size_t gone = aSurvives ? b : a;
    const std::size_t keepBefore = clusters[keep].members.size();
    const std::size_t goneCount = clusters[gone].members.size();
    ctx.log("[ArcFace] 簇间合并: 质心相似度 " + formatFixed(best.cs, 3) + " > " + formatFixed(kMergeCentroidMin, 3) +
            ", 强相似对 " + std::to_string(strong) + ", 合并 " + std::to_string(keepBefore) + "+" +
            std::to_string(goneCount) + " 张");

    // Drop every tracked pair of both clusters from the ready set, then fold the absorbed
    // cluster's counts into the survivor's.
    for (const std::size_t x : {keep, gone})
      for (const auto& [y, li] : links[x])
        if (li.qualifies) ready.erase(keyOf(x, static_cast<std::size_t>(y), li.cs));
    // Strong counts simply add up, since the absorbed faces belong to the survivor now: 2 pairs
    // with y from the survivor and 3 from the absorbed cluster become 5. A neighbour known just to
    // the absorbed cluster gets a new entry here.
    for (const auto& [y, li] : links[gone]) {
      const auto ys = static_cast<std::size_t>(y);
      links[ys].erase(static_cast<int>(gone));
      if (ys == keep) continue;
      links[keep][y].strong += li.strong;
      links[ys][static_cast<int>(keep)].strong += li.strong;
    }
    links[gone].clear();
    links[keep].erase(static_cast<int>(gone));

    auto& km = clusters[keep].members;
    for (const int m : clusters[gone].members) {
      km.push_back(m);
      addVector(keep, m);
    }
    clusters[gone].members.clear();
    alive[gone] = false;
    --aliveCount;
    // Must follow the additions above, because the evaluations below read the survivor's new
    // centroid and norm.
    normalise(keep);
    // Other pairs are unaffected by the merge, so these are enough. evaluate finds its keys
    // present on both sides and inserts nothing into the map being walked.
    for (auto& [y, li] : links[keep]) evaluate(keep, static_cast<std::size_t>(y));
  }

  std::vector<FaceCluster> kept;
  kept.reserve(aliveCount);
  for (std::size_t s = 0; s < c; ++s)
    if (alive[s]) kept.push_back(std::move(clusters[s]));
  clusters = std::move(kept);
}

// ---- stage 6 ----

std::vector<WorkCluster> rolesFromClusters(const std::vector<FaceCluster>& clusters, const NeighbourLists& nb) {
  std::vector<WorkCluster> roles;
  roles.reserve(clusters.size());
  for (const auto& c : clusters) {
    WorkCluster r;
    r.faces = c.members;
    // The representative is the face with the most listed neighbours; on a tie the earliest member
    // stays. Starting at -1 lets a face of degree 0 be chosen, so a cluster of one also gets a
    // representative.
    int bestDeg = -1;
    for (const int m : c.members) {
      if (nb.degree[static_cast<std::size_t>(m)] > bestDeg) {
        bestDeg = nb.degree[static_cast<std::size_t>(m)];
        r.representative = m;
      }
    }
    roles.push_back(std::move(r));
  }
  // Stable, so roles of equal size keep the order in which the clusters came in.
  std::stable_sort(roles.begin(), roles.end(),
                   [](const WorkCluster& x, const WorkCluster& y) { return x.faces.size() > y.faces.size(); });
  for (std::size_t i = 0; i < roles.size(); ++i) {
    roles[i].id = static_cast<std::int64_t>(i + 1);
    roles[i].name = "角色" + std::to_string(i + 1);
  }
  return roles;
}

}  // namespace q::clustering

namespace q {

namespace {

ClusterResult clusterOnMatrix(const std::vector<FaceEmbedding>& faces, const float* similarity,
                              const std::string& faceFolder, float threshold, const ClusterServices& services,
                              clustering::WorkerPool* pool) {
  using namespace clustering;
  // Runs the stages in a fixed order on two lists, roles and garbage, which the later stages move
  // faces between. The order matters: the rescue, for example, needs the garbage that the filter
  // has just set aside.
  if (faces.empty()) return {};
  StageContext ctx;
  ctx.sim = similarity;
  ctx.n = faces.size();
  ctx.faces = &faces;
  ctx.folder = faceFolder;
  ctx.services = &services;
  // Used when the caller brings no pool; otherwise it is created with a count of one and left
  // idle.
  WorkerPool ownPool(pool == nullptr ? clusterThreads(faces.size(), services.threads) : 1);
  ctx.pool = pool != nullptr ? pool : &ownPool;
  const RandomIndex rnd = services.random ? services.random : processRandom();

  std::vector<FaceCluster> clusters;
  std::vector<WorkCluster> roles;
  {
    // The neighbour lists are needed up to the choice of representatives, and the enclosing block
    // frees them before the remaining stages.
    const NeighbourLists nb = buildNeighbourLists(similarity, ctx.n, threshold, ctx.pool);
    clusters = groupByLabel(propagateLabels(nb, rnd));
    joinSmallClusters(clusters, ctx);
    mergeByCentroid(clusters, ctx);
    roles = rolesFromClusters(clusters, nb);
  }
  std::vector<WorkCluster> garbage;
  filterGarbage(roles, garbage, ctx);
  rescueGarbageFaces(roles, garbage, ctx);
  peelOutliers(roles, garbage, ctx);
  reclusterGarbage(roles, garbage, ctx);
  checkLargeRoles(roles, garbage, ctx);
  orderBySharpness(roles, ctx);
  ClusterServices withRandom = services;
  // The last stage gets the resolved generator through a copy of the services, so it also works
  // when the caller supplied none. The copy must outlive the call, as ctx holds a pointer to it.
  withRandom.random = rnd;
  ctx.services = &withRandom;
  return finishClustering(roles, garbage, ctx);
}

}  // namespace

ClusterResult clusterFacesFromMatrix(const std::vector<FaceEmbedding>& faces, const float* similarity,
                                     const std::string& faceFolder, float threshold,
                                     const ClusterServices& services) {
  return clusterOnMatrix(faces, similarity, faceFolder, threshold, services, nullptr);
}

ClusterResult clusterFacesWith(const std::vector<FaceEmbedding>& faces, const std::string& faceFolder,
                               float threshold, const ClusterServices& services) {
  if (faces.empty()) return {};
  // One pool serves both the matrix and the stages after it.
  clustering::WorkerPool pool(clusterThreads(faces.size(), services.threads));
  const SimilarityMatrix m = clustering::computeSimilarityMatrixWith(simkernel::bestKernel(), faces, &pool);
  return clusterOnMatrix(faces, m.data(), faceFolder, threshold, services, &pool);
}

}  // namespace q
