// Face clustering, stages 10 to 13: re-clustering inside garbage, the large-role check,
// sharpness order, role codes and the summary.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/numbers.h"
#include "roles/clustering_parallel.h"
#include "roles/clustering_stages.h"

namespace q::clustering {

namespace {

// Turns the late clusters into the final result. Groups of faces that hang together are moved from
// garbage into roles, large roles that fail the similarity and image checks go the other way, and
// both lists are edited in place. Faces are integer indices throughout, used for similarity rows,
// image paths and file names alike. Slow work runs in parallel into preallocated slots, while
// logging and list edits follow serially, so their order stays fixed. Sharpness ordering has to
// precede finishClustering, which copies face order and representative into the records.
std::string fx(double v, int decimals) { return formatFixed(v, decimals); }
std::string tf(bool b) { return b ? "true" : "false"; }

// Ids and names come from the position alone, starting at 1, so this belongs after any sort and
// may change the id of a role that existed before.
void renumber(std::vector<WorkCluster>& roles) {
  for (std::size_t i = 0; i < roles.size(); ++i) {
    roles[i].id = static_cast<std::int64_t>(i + 1);
    roles[i].name = "角色" + std::to_string(i + 1);
  }
}

// Clarity of faces, many at once; a missing service finds nothing clear.
std::vector<FaceClarity> clarityOf(const std::vector<int>& faces, const StageContext& ctx) {
  std::vector<FaceClarity> out(faces.size());
  if (ctx.services == nullptr || !ctx.services->isClear) return out;
  parallelFor(ctx.pool, faces.size(), [&](std::size_t i, std::size_t) {
    const std::string p = ctx.path(faces[i]);
    // Each worker writes only its own slot, so no lock is needed and results line up with the
    // input. A face without a path keeps the default entry.
    if (!p.empty()) out[i] = ctx.services->isClear(p);
  });
  return out;
}

// Finds the root, then walks the path again and points every node on it straight at the root,
// which keeps later lookups short. With 0→1→2, looking up 0 returns 2 and leaves 0→2.
int findRoot(std::vector<int>& parent, int x) {
  int root = x;
  while (parent[static_cast<std::size_t>(root)] != root) root = parent[static_cast<std::size_t>(root)];
  while (parent[static_cast<std::size_t>(x)] != root) {
    const int next = parent[static_cast<std::size_t>(x)];
    parent[static_cast<std::size_t>(x)] = root;
    x = next;
  }
  return root;
}

// A group of garbage faces joined by similarity links. The pair figures stay at their defaults for
// a single face, which therefore never becomes a candidate.
struct Component {
  std::vector<int> faces;
  int strongPairs = 0;  // pairs of at least 0.6
  float max = 0.0f;
  bool candidate = false;
};

// Union-find over positions in the face list, not over face indices. Links are transitive: with
// A-B at 0.55, B-C at 0.52 and A-C at 0.2, all three share a component, which is why the second
// pass measures every pair inside it.
std::vector<Component> componentsOf(const std::vector<int>& faces, const StageContext& ctx) {
  const std::size_t k = faces.size();
  std::vector<int> parent(k);
  for (std::size_t p = 0; p < k; ++p) parent[p] = static_cast<int>(p);
  for (std::size_t a = 0; a < k; ++a) {
    const float* row = ctx.row(faces[a]);
    for (std::size_t b = a + 1; b < k; ++b) {
      // The negated comparison also skips a NaN similarity, which a plain "less than" test would
      // let through as a link.
      if (!(row[faces[b]] >= 0.5f)) continue;
      const int ra = findRoot(parent, static_cast<int>(a));
      const int rb = findRoot(parent, static_cast<int>(b));
      if (ra != rb) parent[static_cast<std::size_t>(ra)] = rb;
    }
  }
  // Components in the order of their first face.
  std::vector<int> slot(k, -1);
  std::vector<Component> comps;
  for (std::size_t p = 0; p < k; ++p) {
    const auto root = static_cast<std::size_t>(findRoot(parent, static_cast<int>(p)));
    // Maps a root to its component's index, created on first sight, so the order does not depend
    // on which member became the root.
    if (slot[root] < 0) {
      slot[root] = static_cast<int>(comps.size());
      comps.emplace_back();
    }
    comps[static_cast<std::size_t>(slot[root])].faces.push_back(faces[p]);
  }
  for (auto& c : comps) {
    if (c.faces.size() < 2) continue;
    for (std::size_t a = 0; a < c.faces.size(); ++a) {
      const float* row = ctx.row(c.faces[a]);
      for (std::size_t b = a + 1; b < c.faces.size(); ++b) {
        const float v = row[c.faces[b]];
        if (v > c.max) c.max = v;
        if (v >= 0.6f) ++c.strongPairs;
      }
    }
    // Three strong pairs need at least three faces, so two faces alone never qualify, however
    // similar. Pairs of 0.66, 0.62 and 0.61 pass; 0.64, 0.62 and 0.61 fail on the maximum.
    c.candidate = c.strongPairs >= 3 && c.max >= 0.65f;
  }
  return comps;
}

}  // namespace

// ---- stage 10 ----

void reclusterGarbage(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage,
                      const StageContext& ctx) {
  if (garbage.empty()) return;
  std::vector<std::vector<Component>> comps(garbage.size());
  parallelFor(ctx.pool, garbage.size(), [&](std::size_t g, std::size_t) {
    if (garbage[g].faces.size() >= 2) comps[g] = componentsOf(garbage[g].faces, ctx);
  });

  std::vector<WorkCluster> candidates;
  // Runs backwards so that erasing cluster g shifts only clusters already handled, and comps[g]
  // keeps matching garbage[g].
  for (std::size_t g = garbage.size(); g-- > 0;) {
    if (garbage[g].faces.size() < 2) continue;
    WorkCluster& gc = garbage[g];
    std::vector<int> stayed;
    std::vector<std::size_t> found;
    for (std::size_t c = 0; c < comps[g].size(); ++c) {
      const Component& comp = comps[g][c];
      if (comp.faces.size() >= 2 && comp.candidate) {
        found.push_back(c);
        continue;
      }
      if (comp.faces.size() >= 2) {
        ctx.log("[ArcFace] 垃圾簇自聚类: 簇 #" + std::to_string(gc.id) + " 连通分量(" +
                std::to_string(comp.faces.size()) + "张)未通过一致性校验 (强相似对=" +
                std::to_string(comp.strongPairs) + ", max=" + fx(comp.max, 2) + ")，保留为垃圾");
      }
      // Single faces and groups that failed the check are collected here to remain in the garbage
      // cluster.
      stayed.insert(stayed.end(), comp.faces.begin(), comp.faces.end());
    }
    // With nothing extracted the cluster is left untouched, including its face order.
    if (found.empty()) continue;
    for (const std::size_t c : found) {
      const Component& comp = comps[g][c];
      ctx.log("[ArcFace] 垃圾簇自聚类: 簇 #" + std::to_string(gc.id) + " 提取 " + std::to_string(comp.faces.size()) +
              " 张同人脸为新角色");
      WorkCluster cand;
      cand.faces = comp.faces;
      // The first face stands in as representative; orderBySharpness replaces it when there is an
      // image folder.
      cand.representative = comp.faces.front();
      candidates.push_back(std::move(cand));
    }
    if (stayed.empty()) {
      garbage.erase(garbage.begin() + static_cast<std::ptrdiff_t>(g));
    } else {
      gc.faces = std::move(stayed);
    }
  }
  if (candidates.empty()) return;

  std::vector<bool> accepted(candidates.size(), true);
  // Without a folder there are no images to judge, so every candidate is accepted on similarity
  // alone.
  if (!ctx.folder.empty()) {
    std::vector<int> all;
    for (const auto& c : candidates) all.insert(all.end(), c.faces.begin(), c.faces.end());
    const std::vector<FaceClarity> clarity = clarityOf(all, ctx);
    // Start of the current candidate's stretch in the flat clarity list. Candidates of 3 and 5
    // faces read slots 0 to 2 and 3 to 7, so it must advance for rejected ones too.
    std::size_t at = 0;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::size_t count = candidates[c].faces.size();
      std::size_t clear = 0;
      for (std::size_t i = 0; i < count; ++i)
        if (clarity[at + i].clear) ++clear;
      at += count;
      const double share = static_cast<double>(clear) / static_cast<double>(count);
      // Half is enough: 2 clear faces of 4 pass, 1 of 3 fails. If the clarity service is missing,
      // the share is 0 and every candidate is rejected.
      if (share >= 0.5) {
        ctx.log("[ArcFace] 垃圾簇提取校验: " + std::to_string(count) + " 张中 " + std::to_string(clear) + " 张清晰(" +
                fx(share * 100, 0) + "%≥50%)，保留为新角色");
      } else {
        accepted[c] = false;
        // A rejected candidate becomes a garbage cluster of its own with its own reason; it is not
        // merged back into the cluster it came from.
        WorkCluster g = candidates[c];
        g.reason = "二次找回清晰度校验失败: " + std::to_string(clear) + "/" + std::to_string(count) + " 张清晰(" +
                   fx(share * 100, 0) + "%<50%)";
        garbage.push_back(std::move(g));
        ctx.log("[ArcFace] 垃圾簇提取校验: " + std::to_string(count) + " 张中仅 " + std::to_string(clear) +
                " 张清晰(" + fx(share * 100, 0) + "%<50%)，丢弃回垃圾簇");
      }
    }
  }
  std::size_t added = 0;
  for (std::size_t c = 0; c < candidates.size(); ++c)
    if (accepted[c]) {
      roles.push_back(std::move(candidates[c]));
      ++added;
    }
  if (added == 0) return;
  // Largest first. The stable sort keeps earlier roles ahead of newly added ones of equal size.
  std::stable_sort(roles.begin(), roles.end(),
                   [](const WorkCluster& x, const WorkCluster& y) { return x.faces.size() > y.faces.size(); });
  renumber(roles);
  ctx.log("[ArcFace] 垃圾簇自聚类完成: 从垃圾簇提取 " + std::to_string(added) + " 个新角色簇");
}

// ---- stage 11 ----

void checkLargeRoles(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage,
                     const StageContext& ctx) {
  // Similarity figures of one large role. roleIdx points into roles, so that list must not be
  // reordered or shrunk while these records are in use.
  struct Suspect {
    std::size_t roleIdx;
    float clusterMedian;
    float strongPairRatio;
    int strongCount;
    float lowSimRatio;
  };
  std::vector<std::size_t> big;
  for (std::size_t i = 0; i < roles.size(); ++i)
    if (roles[i].faces.size() >= 15) big.push_back(i);
  std::vector<Suspect> records(big.size());
  // The positions matter: below[0] is read as the pairs under 0.25, below[1] as those under 0.5,
  // and the remainder counts as strong.
  const std::vector<float> cuts = {0.25f, 0.5f};
  parallelFor(ctx.pool, big.size(), [&](std::size_t t, std::size_t) {
    const PairStats st = pairStats(roles[big[t]].faces, cuts, ctx, false, true);
    const auto n = static_cast<float>(st.pairs);
    const std::size_t strong = st.pairs - st.below[1];
    records[t] = Suspect{big[t], st.median, static_cast<float>(strong) / n, static_cast<int>(strong),
                         static_cast<float>(st.below[0]) / n};
  });
  std::stable_sort(records.begin(), records.end(),
                   [](const Suspect& x, const Suspect& y) { return x.lowSimRatio > y.lowSimRatio; });
  // Only the three roles with the largest share of low similarities are judged; other large roles
  // pass unexamined.
  if (records.size() > 3) records.resize(3);
  if (records.empty()) return;

  // The clarity of the faces the checks below look at, all at once.
  const bool imageChecks = !ctx.folder.empty();
  std::vector<int> tested;
  // Holds one entry more than records, so role k owns the range from entry k to entry k+1. Roles
  // of 40, 15 and 20 faces give 0, 20, 35 and 55. Without a folder the ranges are empty.
  std::vector<std::size_t> testedStart;
  for (const auto& s : records) {
    testedStart.push_back(tested.size());
    if (!imageChecks) continue;
    const auto& faces = roles[s.roleIdx].faces;
    tested.insert(tested.end(), faces.begin(), faces.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(20, faces.size())));
  }
  testedStart.push_back(tested.size());
  const std::vector<FaceClarity> clarity = clarityOf(tested, ctx);

  // Removal is only marked here, because the loop still reaches into roles by index and by
  // reference.
  std::vector<bool> drop(roles.size(), false);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Suspect& s = records[k];
    const WorkCluster& r = roles[s.roleIdx];
    const std::string id = std::to_string(r.id);
    const std::string count = std::to_string(r.faces.size());
    const std::string figures = "median=" + fx(s.clusterMedian, 3) + " strong=" + fx(s.strongPairRatio * 100.0f, 1) +
                                "% lowSim=" + fx(s.lowSimRatio * 100.0f, 1) + "%";
    ctx.log("[ArcFace] 大簇二次校验: 可疑簇 #" + std::to_string(k + 1) + " 角色#" + id + " (" + count + "张) " + figures);
    ctx.debug("⚠ 大簇二次校验: 可疑簇#" + std::to_string(k + 1) + " 角色#" + id + " (" + count + "张) " + figures);

    // These defaults hold when no images are checked, so clear and holistic stay false and only
    // the similarity tests can save the role.
    bool clear = false;
    double avgQ = 0;
    double avgVar = 0;
    const std::size_t from = testedStart[k];
    const std::size_t nTested = testedStart[k + 1] - from;
    if (imageChecks && nTested > 0) {
      std::size_t clearCount = 0;
      double sumQ = 0;
      double maxQ = 0;
      int maxScale = 0;
      double sumVar = 0;
      // The minimum starts from the first sample, since starting at 0 would hide any positive
      // minimum. The nTested check above guarantees that sample exists.
      double minVar = clarity[from].variance;
      for (std::size_t i = 0; i < nTested; ++i) {
        const FaceClarity& c = clarity[from + i];
        if (c.clear) ++clearCount;
        sumQ += c.quality;
        if (c.quality > maxQ) maxQ = c.quality;
        if (c.scale > maxScale) maxScale = c.scale;
        sumVar += c.variance;
        if (c.variance < minVar) minVar = c.variance;
      }
      avgQ = sumQ / static_cast<double>(nTested);
      avgVar = sumVar / static_cast<double>(nTested);
      const double share = static_cast<double>(clearCount) / static_cast<double>(nTested);
      clear = share >= 0.5;
      ctx.log("[ArcFace] 大簇二次校验: 角色#" + id + " 清晰人脸检查 " + std::to_string(clearCount) + "/" +
              std::to_string(nTested) + " (" + fx(share * 100, 0) + "%) ≥ " + fx(50, 0) + "% → " + tf(clear));
      ctx.log("[ArcFace]   诊断指标: Q(avg=" + fx(avgQ, 1) + " max=" + fx(maxQ, 1) + ") Scale(max=" +
              std::to_string(maxScale) + ") Laplacian(avg=" + fx(avgVar, 1) + " min=" + fx(minVar, 1) +
              ") | 阈值 Q≥15 Scale≥15 Lap≥80");
      ctx.debug("  清晰人脸检查: " + std::to_string(clearCount) + "/" + std::to_string(nTested) + " (" +
                fx(share * 100, 0) + "%) → " + (clear ? "通过" : "不通过"));
      ctx.debug("    诊断: Q avg=" + fx(avgQ, 1) + " max=" + fx(maxQ, 1) + " | Scale max=" + std::to_string(maxScale) +
                " | Lap avg=" + fx(avgVar, 1) + " min=" + fx(minVar, 1) + " | 阈值 Q≥15 Scale≥15 Lap≥80");
    }
    // An absolute count, so a big role can pass on a small dense core: 100 faces form 4950 pairs,
    // of which 20 are only 0.4%.
    const bool strongCore = s.strongCount >= 20;
    const bool median = s.clusterMedian >= 0.35f;
    const bool strong = s.strongPairRatio >= 0.05f;
    const bool holistic = avgQ >= 80 && avgVar >= 50;
    const std::string flags = "(strongCore=" + tf(strongCore) + " median=" + tf(median) + " strong=" + tf(strong) +
                              " clear=" + tf(clear) + " holistic=" + tf(holistic) + ")";
    // Any one route is enough. Take 15 faces with 105 pairs, 7 of them strong (6.7%), and a median
    // of 0.30: strongCore and median fail, strong holds, so the role survives only if clear or
    // holistic does too.
    if (strongCore || (median && strong) || (clear && (median || strong)) || (holistic && strong)) {
      ctx.log("[ArcFace] 大簇二次校验: 角色#" + id + " 判定为真实人脸簇，通过 " + flags);
      ctx.debug("✓ 角色#" + id + " 判定为真实人脸，通过校验 (强相似对=" + std::to_string(s.strongCount) + ")");
      continue;
    }
    ctx.log("[ArcFace] 大簇二次校验: 角色#" + id + " 判定为垃圾簇，整体丢弃 " + flags);
    ctx.debug("✗ 角色#" + id + " (" + count + "张) 判定为垃圾，整体丢弃");
    WorkCluster g;
    g.faces = r.faces;
    g.representative = r.representative;
    g.reason = "大簇二次校验丢弃: " + count + "张 " + figures + " (median=" + tf(median) + " strong=" + tf(strong) +
               " clear=" + tf(clear) + " holistic=" + tf(holistic) + ")";
    garbage.push_back(std::move(g));
    drop[s.roleIdx] = true;
  }
  // Survivors keep their order and their ids; nothing is renumbered here.
  std::vector<WorkCluster> kept;
  for (std::size_t i = 0; i < roles.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(roles[i]));
  roles = std::move(kept);
}

// ---- stage 12 ----

void orderBySharpness(std::vector<WorkCluster>& roles, const StageContext& ctx) {
  if (ctx.folder.empty()) return;
  std::vector<int> all;
  for (const auto& r : roles)
    if (r.faces.size() >= 2) all.insert(all.end(), r.faces.begin(), r.faces.end());
  // One slot per face of the roles with two or more faces, in role order. The loop that reads the
  // scores must skip the same roles, or scores would land on the wrong faces. A score of -1 marks
  // a face that was not measured.
  std::vector<double> score(all.size(), -1.0);
  if (ctx.services != nullptr && ctx.services->sharpness) {
    parallelFor(ctx.pool, all.size(), [&](std::size_t i, std::size_t) {
      const std::string p = ctx.path(all[i]);
      if (p.empty()) return;
      // NaN must not reach the sort, as it would break the strict weak ordering the comparison has
      // to provide.
      const double v = ctx.services->sharpness(p);
      score[i] = std::isnan(v) ? -1.0 : v;  // an unmeasurable score sorts like one that failed
    });
  }
  std::size_t at = 0;
  for (auto& r : roles) {
    if (r.faces.size() < 2) continue;
    std::vector<std::pair<double, int>> scored;
    for (const int f : r.faces) scored.push_back({score[at++], f});
    // Sharpest first, with ties in their earlier order. If no face could be measured, all scores
    // are -1 and the order stays as it was.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (std::size_t i = 0; i < scored.size(); ++i) r.faces[i] = scored[i].second;
    r.representative = r.faces.front();
  }
  ctx.log("[ArcFace] 已按清晰度(Laplacian方差)排序各角色簇内人脸");
}

// ---- stage 13 ----

ClusterResult finishClustering(const std::vector<WorkCluster>& roles, const std::vector<WorkCluster>& garbage,
                               const StageContext& ctx) {
  // Converts face indices to file names. A negative representative means none is set and leaves
  // that field at its default.
  const auto record = [&](const WorkCluster& w) {
    RoleCluster r;
    r.ID = w.id;
    r.Name = w.name;
    r.FaceCount = static_cast<std::int64_t>(w.faces.size());
    std::vector<std::string> names;
    names.reserve(w.faces.size());
    for (const int f : w.faces) names.push_back(ctx.fileName(f));
    r.Faces = std::move(names);
    if (w.representative >= 0) r.Representative = ctx.fileName(w.representative);
    r.Reason = w.reason;
    return r;
  };
  ClusterResult out;
  out.roles.reserve(roles.size());
  for (const auto& w : roles) out.roles.push_back(record(w));
  out.garbage.reserve(garbage.size());
  for (const auto& w : garbage) out.garbage.push_back(record(w));
  const RandomIndex rnd = ctx.services != nullptr && ctx.services->random ? ctx.services->random : processRandom();
  // Runs once all role records exist, because the codes must be unique across the whole list.
  // Garbage records are not passed in.
  assignUniqueRoleCodes(out.roles, rnd);

  ctx.log("[ArcFace] Chinese Whispers 聚类完成: " + std::to_string(ctx.n) + " 个人脸 → " +
          std::to_string(out.roles.size()) + " 个角色簇");
  std::size_t singles = 0;
  for (const auto& r : out.roles)
    if (r.FaceCount == 1) ++singles;
  if (singles > 0) ctx.log("[ArcFace] 其中单点簇 " + std::to_string(singles) + " 个（可能是罕见角度）");
  return out;
}

}  // namespace q::clustering
