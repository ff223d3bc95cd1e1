// Face clustering, stages 7 to 9: garbage filter, rescue of garbage faces, 2-core peeling.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>

#include "core/numbers.h"
#include "roles/clustering_parallel.h"
#include "roles/clustering_stages.h"

namespace q::clustering {

namespace {

// Maps a float to an unsigned integer whose order matches the numeric order. Positive values get
// the top bit set, negative ones have their bits inverted so that larger magnitudes sort lower:
// 0.5 (0x3F000000) becomes 0xBF000000 and -0.5 (0xBF000000) becomes 0x40FFFFFF.
inline std::uint32_t sortKey(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
}

// Exact inverse of sortKey: a set top bit marks a value that was positive, so it is cleared;
// otherwise the bits are inverted back.
inline float fromSortKey(std::uint32_t k) {
  const std::uint32_t b = (k & 0x80000000u) != 0 ? (k & 0x7fffffffu) : ~k;
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Takes a share from 0 to 1 and leaves out the percent sign: 0.25 with no decimals gives 25.
std::string pct(float share, int decimals) { return formatFixed(share * 100.0f, decimals); }

// Makes id and name follow the position again after roles were taken out. Ids logged before this
// call may therefore belong to another role afterwards.
void renumber(std::vector<WorkCluster>& roles) {
  for (std::size_t i = 0; i < roles.size(); ++i) {
    roles[i].id = static_cast<std::int64_t>(i + 1);
    roles[i].name = "角色" + std::to_string(i + 1);
  }
}

}  // namespace

PairStats pairStats(const std::vector<int>& faces, const std::vector<float>& cuts, const StageContext& ctx,
                    bool wantSum, bool wantMedian, std::size_t collectLimit) {
  // Walks the unordered pairs once, in face order. Counts in below are strict and cumulative: a
  // value of 0.25 is counted under the cuts 0.30, 0.40 and 0.55 alike. Fewer than two faces have
  // no pairs and leave the statistics at their initial values.
  PairStats st;
  st.below.assign(cuts.size(), 0);
  const std::size_t k = faces.size();
  st.pairs = k < 2 ? 0 : k * (k - 1) / 2;
  if (st.pairs == 0) return st;
  // Up to collectLimit pairs the values are stored and the median is selected directly. Beyond
  // that, 65536 counters take their place, so memory no longer grows with the number of pairs, at
  // the price of a second walk.
  const bool collect = wantMedian && st.pairs <= collectLimit;
  std::vector<float> values;
  std::vector<std::uint32_t> hist;
  if (collect) values.reserve(st.pairs);
  if (wantMedian && !collect) hist.assign(std::size_t{1} << 16, 0);

  // A float accumulator, so the sum depends on the order of the faces. The maximum starts at 0 and
  // stays there if no pair is positive.
  float sum = 0.0f;
  float mx = 0.0f;
  for (std::size_t a = 0; a < k; ++a) {
    const float* row = ctx.row(faces[a]);
    for (std::size_t b = a + 1; b < k; ++b) {
      const float v = row[faces[b]];
      if (wantSum) sum += v;
      if (v > mx) mx = v;
      for (std::size_t c = 0; c < cuts.size(); ++c)
        if (v < cuts[c]) ++st.below[c];
      if (collect) {
        values.push_back(v);
      } else if (wantMedian) {
        ++hist[sortKey(v) >> 16];
      }
    }
  }
  st.sum = sum;
  st.max = mx;
  if (!wantMedian) return st;
  // Zero-based rank. For an even count this is the upper of the two middle values, not their mean:
  // 4 faces have 6 pairs, and rank 3 is the fourth smallest.
  const std::size_t rank = st.pairs / 2;
  if (collect) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    st.median = values[rank];
    return st;
  }
  // Two histogram passes over the order-preserving keys: high half, then low half within the
  // bucket that holds the rank.
  std::size_t before = 0;
  std::uint32_t high = 0;
  for (std::uint32_t h = 0; h < hist.size(); ++h) {
    // Finds the bucket containing the rank. With counts 3 and 4 and rank 5, the first bucket ends
    // at 3, which is not above 5; the second reaches 7, so it is chosen and before stays 3.
    if (before + hist[h] > rank) {
      high = h;
      break;
    }
    before += hist[h];
  }
  std::fill(hist.begin(), hist.end(), 0u);
  for (std::size_t a = 0; a < k; ++a) {
    const float* row = ctx.row(faces[a]);
    for (std::size_t b = a + 1; b < k; ++b) {
      const std::uint32_t key = sortKey(row[faces[b]]);
      // Now just the pairs of the chosen bucket are counted, by the low half of their keys. before
      // carries on from the first pass, so the rank still refers to the whole set.
      if ((key >> 16) == high) ++hist[key & 0xffffu];
    }
  }
  std::uint32_t low = 0;
  for (std::uint32_t l = 0; l < hist.size(); ++l) {
    if (before + hist[l] > rank) {
      low = l;
      break;
    }
    before += hist[l];
  }
  // Both halves together restore the full key, so the median is an actual pair value and not a
  // bucket approximation.
  st.median = fromSortKey((high << 16) | low);
  return st;
}

// ---- stage 7 ----

namespace {

// Limits for one size range: the least share of pairs at or above 0.40, the least share at or
// above 0.55, and the greatest share below 0.30.
struct Tier {
  float min40, minStrong, maxLow;
};

Tier tierOf(std::size_t count) {
  // The limits loosen as the role grows. Upper bounds are exclusive, so a role of 20 faces takes
  // the second row and one of 80 the last.
  if (count < 20) return {0.35f, 0.06f, 0.55f};
  if (count < 40) return {0.32f, 0.05f, 0.58f};
  if (count < 80) return {0.28f, 0.04f, 0.60f};
  return {0.22f, 0.02f, 0.65f};
}

}  // namespace

void filterGarbage(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage, const StageContext& ctx) {
  // The statistics of every role first (independent of each other), then the decisions in order.
  const std::vector<float> cuts = {0.30f, 0.40f, 0.55f};
  std::vector<PairStats> stats(roles.size());
  std::vector<float> singleBest(roles.size(), 0.0f);
  std::vector<std::size_t> order(roles.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  parallelFor(ctx.pool, roles.size(), [&](std::size_t i, std::size_t) {
    const auto& r = roles[i];
    if (r.faces.size() >= 2) {
      // Each task fills its own entry of stats or singleBest, so no lock is needed.
      stats[i] = pairStats(r.faces, cuts, ctx, true, true);
    } else if (r.faces.size() == 1) {
      const int f = r.faces[0];
      const float* row = ctx.row(f);
      float best = 0.0f;
      // A role of one face is measured against the whole input, including faces of other roles,
      // because it has no pairs of its own.
      for (std::size_t j = 0; j < ctx.n; ++j)
        if (static_cast<int>(j) != f && row[j] > best) best = row[j];
      singleBest[i] = best;
    }
  });

  std::vector<WorkCluster> kept;
  std::size_t moved = 0;
  std::size_t movedFaces = 0;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    WorkCluster& r = roles[i];
    const std::size_t count = r.faces.size();
    std::string reason;
    if (count >= 2) {
      const PairStats& st = stats[i];
      const auto n = static_cast<float>(st.pairs);
      const float mean = st.sum / n;
      const std::size_t low = st.below[0];
      // below is cumulative, so the bands come from differences: 45 pairs with counts 10, 25 and
      // 40 give 10 low, 15 mid, 15 fair and 5 strong.
      const std::size_t mid = st.below[1] - st.below[0];
      const std::size_t fair = st.below[2] - st.below[1];
      const std::size_t strong = st.pairs - st.below[2];
      const float lowShare = static_cast<float>(low) / n;
      const float midShare = static_cast<float>(mid) / n;
      const float fairShare = static_cast<float>(fair) / n;
      const float strongShare = static_cast<float>(strong) / n;
      // Below ten faces the mean, the maximum and the median are tested in turn, and the first
      // failure gives the reason.
      if (count < 10) {
        if (mean < 0.32f) {
          reason = "小簇平均相似度 " + f3(mean) + " < 0.32";
        } else if (st.max < 0.42f) {
          reason = "小簇最大相似度 " + f3(st.max) + " < 0.42";
        } else if (st.median < 0.30f) {
          reason = "小簇中位数相似度 " + f3(st.median) + " < 0.30";
        }
      } else {
        const Tier t = tierOf(count);
        // Twenty strong pairs are accepted as a core, whatever share they make up, so a large
        // mixed role is not dropped for its proportions. Below that, the shares decide: 20 faces
        // have 190 pairs and need 61 of them at or above 0.40 to reach 0.32.
        if (strong < 20) {
          const float share40 = static_cast<float>(fair + strong) / n;
          if (share40 < t.min40) {
            reason = "大簇相似对(≥0.40)占比 " + pct(share40, 1) + "% < " + pct(t.min40, 0) + "% (主体不是同人)";
          } else if (strongShare < t.minStrong) {
            reason = "大簇强相似对(≥0.55)占比 " + pct(strongShare, 1) + "% < " + pct(t.minStrong, 0) + "% (缺乏强核心)";
          } else if (lowShare > t.maxLow) {
            reason = "大簇不相似对(<0.30)占比 " + pct(lowShare, 1) + "% > " + pct(t.maxLow, 0) + "% (内部太散)";
          }
        }
        // Can apply only when there is no strong pair, since a single one already puts the maximum
        // at 0.55 or more.
        if (reason.empty() && st.max < 0.50f) reason = "大簇最大相似度 " + f3(st.max) + " < 0.50 (无强相似对)";
      }
      if (!reason.empty()) {
        ctx.log("[ArcFace] 丢弃垃圾簇: " + std::to_string(count) + " 张图 (" + reason + ", avg=" + f3(mean) +
                " max=" + f3(st.max) + " med=" + f3(st.median) + " 分布: <0.3=" + std::to_string(low) + "(" +
                pct(lowShare, 0) + "%) 0.3-0.4=" + std::to_string(mid) + "(" + pct(midShare, 0) +
                "%) 0.4-0.55=" + std::to_string(fair) + "(" + pct(fairShare, 0) + "%) ≥0.55=" +
                std::to_string(strong) + "(" + pct(strongShare, 0) + "%))");
      }
    } else if (count == 1) {
      if (singleBest[i] < 0.32f) {
        reason = "单点簇最大相似度 " + f3(singleBest[i]) + " < 0.32";
        ctx.log("[ArcFace] 丢弃垃圾单点簇: " + ctx.fileName(r.faces[0]) + " (最大相似度 " + f3(singleBest[i]) +
                " < 0.32)");
      }
    }
    if (reason.empty()) {
      kept.push_back(std::move(r));
    } else {
      r.reason = std::move(reason);
      ++moved;
      movedFaces += count;
      garbage.push_back(std::move(r));
    }
  }
  roles = std::move(kept);
  // When nothing was dropped the existing ids are still consecutive, so numbering is skipped.
  // Dropped clusters take their old id and name along.
  if (moved > 0) {
    ctx.log("[ArcFace] 过滤垃圾簇: 丢弃 " + std::to_string(moved) + " 个簇（共 " + std::to_string(movedFaces) +
            " 张图），剩余 " + std::to_string(roles.size()) + " 个角色簇");
    renumber(roles);
  }
}

// ---- stage 8 ----

void rescueGarbageFaces(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage,
                        const StageContext& ctx) {
  // Moves single faces from garbage into the role holding their most similar face. Choosing a role
  // is done in parallel on a snapshot; the moves follow in one thread, so the outcome does not
  // depend on timing.
  if (roles.empty() || garbage.empty()) return;
  // The roles' faces as they are now; faces that join during this stage do not vote.
  std::vector<int> refFace;
  std::vector<int> refRole;
  for (std::size_t r = 0; r < roles.size(); ++r)
    for (const int f : roles[r].faces) {
      refFace.push_back(f);
      refRole.push_back(static_cast<int>(r));
    }
  // Each garbage face's best role depends only on that snapshot.
  std::vector<std::size_t> start(garbage.size() + 1, 0);
  for (std::size_t g = 0; g < garbage.size(); ++g) start[g + 1] = start[g] + garbage[g].faces.size();
  std::vector<int> gFace(start.back());
  for (std::size_t g = 0; g < garbage.size(); ++g)
    std::copy(garbage[g].faces.begin(), garbage[g].faces.end(), gFace.begin() + static_cast<std::ptrdiff_t>(start[g]));
  std::vector<float> bestW(gFace.size(), 0.0f);
  std::vector<int> bestRole(gFace.size(), -1);
  const std::size_t block = 16;
  parallelFor(ctx.pool, (gFace.size() + block - 1) / block, [&](std::size_t b, std::size_t) {
    for (std::size_t i = b * block; i < std::min(gFace.size(), (b + 1) * block); ++i) {
      const float* row = ctx.row(gFace[i]);
      float best = 0.0f;
      int role = -1;
      for (std::size_t t = 0; t < refFace.size(); ++t) {
        const float v = row[refFace[t]];
        // Strictly greater, so on equal similarity the role that comes first in the list keeps the
        // face.
        if (v > best) {
          best = v;
          role = refRole[t];
        }
      }
      bestW[i] = best;
      bestRole[i] = role;
    }
  });

  std::size_t total = 0;
  // Runs backwards because emptied clusters are erased on the way. An erase shifts just the
  // clusters already handled, so start[g] still matches garbage[g] for the rest.
  for (std::size_t g = garbage.size(); g-- > 0;) {
    WorkCluster& gc = garbage[g];
    std::vector<int> remain;
    std::size_t moved = 0;
    for (std::size_t k = 0; k < gc.faces.size(); ++k) {
      const std::size_t i = start[g] + k;
      if (bestRole[i] >= 0 && bestW[i] >= 0.42f) {
        roles[static_cast<std::size_t>(bestRole[i])].faces.push_back(gc.faces[k]);
        ++moved;
      } else {
        remain.push_back(gc.faces[k]);
      }
    }
    if (moved == 0) continue;
    total += moved;
    // Taken before gc.faces is replaced, as the log lines need the old size.
    const std::size_t former = gc.faces.size();
    if (!remain.empty()) {
      ctx.log("[ArcFace] 垃圾簇二次回收: 簇 #" + std::to_string(gc.id) + " 回收 " + std::to_string(moved) + "/" +
              std::to_string(former) + " 张到干净角色簇 (剩余 " + std::to_string(remain.size()) + " 张仍为垃圾)");
      gc.faces = std::move(remain);
    } else {
      ctx.log("[ArcFace] 垃圾簇二次回收: 簇 #" + std::to_string(gc.id) + " (" + std::to_string(former) +
              " 张) 全部回收到干净角色簇 (max相似度≥" + formatFixed(0.42f, 2) + ")");
      garbage.erase(garbage.begin() + static_cast<std::ptrdiff_t>(g));
    }
  }
  if (total > 0) ctx.log("[ArcFace] 垃圾簇二次回收完成: 共回收 " + std::to_string(total) + " 张人脸到干净角色簇");
}

// ---- stage 9 ----

namespace {
// Inclusive: two faces at exactly this similarity count as linked.
constexpr float kCoreLink = 0.45f;

// Positions of the faces outside the 2-core of the role's link graph, in face order. A degree
// queue gives the same core as repeated sweeps: the 2-core does not depend on the peeling order.
std::vector<std::size_t> outsideTwoCore(const std::vector<int>& faces, const StageContext& ctx) {
  // Removes faces with fewer than two links until the rest all have two or more. In a chain A-B-C
  // the ends go first, which leaves B without links, so it goes as well; a triangle stays whole.
  const std::size_t k = faces.size();
  std::vector<int> deg(k, 0);
  for (std::size_t a = 0; a < k; ++a) {
    const float* row = ctx.row(faces[a]);
    for (std::size_t b = a + 1; b < k; ++b)
      if (row[faces[b]] >= kCoreLink) {
        ++deg[a];
        ++deg[b];
      }
  }
  std::vector<bool> removed(k, false);
  // Marks faces already in the queue, so one whose degree keeps falling is not queued a second
  // time.
  std::vector<bool> queued(k, false);
  std::deque<std::size_t> queue;
  for (std::size_t a = 0; a < k; ++a)
    if (deg[a] < 2) {
      queue.push_back(a);
      queued[a] = true;
    }
  while (!queue.empty()) {
    const std::size_t v = queue.front();
    queue.pop_front();
    removed[v] = true;
    const float* row = ctx.row(faces[v]);
    for (std::size_t b = 0; b < k; ++b) {
      // Removed faces are passed over, and the link test is the same as in the counting above; the
      // two must agree or the degrees would drift.
      if (b == v || removed[b] || !(row[faces[b]] >= kCoreLink)) continue;
      if (--deg[b] < 2 && !queued[b]) {
        queued[b] = true;
        queue.push_back(b);
      }
    }
  }
  std::vector<std::size_t> out;
  // Returns positions within faces, not face numbers, in ascending order whatever the order of
  // removal.
  for (std::size_t a = 0; a < k; ++a)
    if (removed[a]) out.push_back(a);
  return out;
}
}  // namespace

void peelOutliers(std::vector<WorkCluster>& roles, std::vector<WorkCluster>& garbage, const StageContext& ctx) {
  // Stays empty for a role with fewer than four faces, which is then kept as it is, the same as a
  // role with nothing to peel.
  std::vector<std::vector<std::size_t>> peeled(roles.size());
  // Largest roles first so the longest peels start early.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < roles.size(); ++i)
    if (roles[i].faces.size() >= 4) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return roles[x].faces.size() > roles[y].faces.size(); });
  parallelFor(ctx.pool, order.size(),
              [&](std::size_t t, std::size_t) { peeled[order[t]] = outsideTwoCore(roles[order[t]].faces, ctx); });

  std::vector<WorkCluster> kept;
  std::size_t wholeRoles = 0;
  std::size_t movedFaces = 0;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    WorkCluster& r = roles[i];
    const auto& out = peeled[i];
    if (out.empty()) {
      kept.push_back(std::move(r));
      continue;
    }
    const std::size_t count = r.faces.size();
    // A non-empty 2-core has at least three faces, so a value below 2 means that the core vanished
    // and the whole role goes to garbage.
    const std::size_t stay = count - out.size();
    if (stay < 2) {
      r.reason = "k-core剥离后核心<2张，疑似真人脸+垃圾拼凑簇(剥离" + std::to_string(out.size()) + "/" +
                 std::to_string(count) + "张)";
      ctx.log("[ArcFace] 离群剔除: 角色" + std::to_string(r.id) + " 整簇转垃圾 (" + std::to_string(count) +
              "张, 核心塌缩)");
      ++wholeRoles;
      movedFaces += count;
      garbage.push_back(std::move(r));
      continue;
    }
    // Turns the positions into flags so that one pass can split the faces while both halves keep
    // their order.
    std::vector<bool> isOut(count, false);
    for (const std::size_t p : out) isOut[p] = true;
    std::vector<int> stayed;
    WorkCluster g;
    bool repRemoved = false;
    for (std::size_t p = 0; p < count; ++p) {
      if (isOut[p]) {
        g.faces.push_back(r.faces[p]);
        if (r.faces[p] == r.representative) repRemoved = true;
      } else {
        stayed.push_back(r.faces[p]);
      }
    }
    r.faces = std::move(stayed);
    // The representative must be one of the role's own faces, so if it was peeled off, the first
    // remaining face takes over.
    if (repRemoved) r.representative = r.faces.front();
    g.representative = g.faces.front();
    g.reason = "k-core离群剔除: 簇内强相似(≥" + formatFixed(kCoreLink, 2) + ")邻居<2";
    ctx.log("[ArcFace] 离群剔除: 角色" + std::to_string(r.id) + " 剥离 " + std::to_string(out.size()) + "/" +
            std::to_string(count) + " 张离群人脸，剩余 " + std::to_string(r.faces.size()) + " 张");
    movedFaces += out.size();
    // The peeled faces form one garbage cluster per role, separate from the garbage already there.
    garbage.push_back(std::move(g));
    kept.push_back(std::move(r));
  }
  roles = std::move(kept);
  if (movedFaces > 0) {
    ctx.log("[ArcFace] 离群剔除完成: " + std::to_string(wholeRoles) + " 个簇整簇转垃圾, 共剥离 " +
            std::to_string(movedFaces) + " 张离群人脸, 剩余 " + std::to_string(roles.size()) + " 个角色簇");
    // Done last, because the log lines above name the roles by their previous ids.
    renumber(roles);
  }
}

}  // namespace q::clustering
