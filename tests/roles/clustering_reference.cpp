/*
 * Clusters face embeddings into roles and sets doubtful faces aside as garbage, given a
 * precomputed similarity matrix. Label propagation over a nearest-neighbour graph makes the first
 * clusters, joins and centroid merges enlarge them, and later stages move faces between the role
 * list and the garbage list. The stages run in a fixed order on shared state: one Run holds the
 * name index, matrix access and log, and one random source serves both the shuffles and the final
 * role codes. Reordering stages changes the result, because each works on the lists and numbering
 * left by the one before.
 */
#include "tests/roles/clustering_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unordered_map>

namespace q::reference {

namespace {

// Formats printf-style into a fixed buffer, so text beyond 4095 bytes is cut off. One trailing
// newline is dropped, which lets formats end in \n while log entries stay single lines. Arguments
// must match their specifiers exactly, hence the casts of 64-bit counts to int for %d.
std::string fmt(const char* f, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

const char* tf(bool b) { return b ? "true" : "false"; }

struct Edge {
  int to;
  float w;
};

// State of one clusterFaces call. It holds references to the faces, matrix and services, so it
// must not outlive them, and clusterFaces fills it by position, so the field order matters.
struct Run {
  const std::vector<FaceEmbedding>& faces;
  // Row-major n by n values, indexed by position in faces. The size is not checked, so a matrix
  // built from a different face list would be read wrongly or out of bounds.
  const std::vector<float>& S;
  std::size_t n;
  std::string folder;
  const ClusterServices& svc;
  // Maps a file name to its position in faces. Later stages carry names rather than positions and
  // come back to the matrix through this map.
  std::unordered_map<std::string, int> index;
  Outcome out;

  float s(int a, int b) const { return S[static_cast<std::size_t>(a) * n + static_cast<std::size_t>(b)]; }
  void log(const std::string& line) { out.log.push_back(line); }
  // Records an event only when an emit callback is set; the event is stored in the outcome and the
  // callback is not called here.
  void debug(const std::string& text) {
    if (svc.emit) out.events.push_back(json{{"code", ""}, {"progress", -1}, {"stage", "cluster-debug"}, {"log", text}});
  }
  // Gives -1 for an unknown name. Test for it before calling s(), since the cast to size_t would
  // turn -1 into a huge offset.
  int idx(const std::string& name) const {
    auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
  }
  // Names that are not bare file names are never opened (safety rule of the stored records).
  bool bare(const std::string& name) const {
    // The explicit length 3 keeps the NUL character in the rejected set, where a plain C string
    // would end at it. So "a/b.jpg" and ".." are refused, while "..a.jpg" passes.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  }
  std::string path(const std::string& name) const { return (std::filesystem::path(folder) / name).string(); }
  // Falls back to a default FaceClarity when there is no callback or the name is not bare, so the
  // callback sees only paths directly under folder.
  FaceClarity clarity(const std::string& name) const { return svc.isClear && bare(name) ? svc.isClear(path(name)) : FaceClarity{}; }
  // The fallback of -1.0 ranks below any non-negative score, which puts unmeasured faces last in
  // the sharpness sort.
  double sharpness(const std::string& name) const { return svc.sharpness && bare(name) ? svc.sharpness(path(name)) : -1.0; }
  // Collects each unordered pair once and skips names missing from the index: 4 known names give 6
  // values. Fewer than two known names give an empty vector, so callers that divide by the count
  // or take a median must rule that out first.
  std::vector<float> pairSims(const std::vector<std::string>& names) const {
    std::vector<int> ix;
    for (const auto& nm : names)
      if (idx(nm) >= 0) ix.push_back(idx(nm));
    std::vector<float> v;
    for (std::size_t a = 0; a < ix.size(); ++a)
      for (std::size_t b = a + 1; b < ix.size(); ++b) v.push_back(s(ix[a], ix[b]));
    return v;
  }
};

// Makes ID and Name follow the current position, starting at 1. Roles moved to garbage earlier
// keep the number they had before, and that older number is what garbage log lines print.
void renumber(std::vector<RoleCluster>& roles) {
  for (std::size_t i = 0; i < roles.size(); ++i) {
    roles[i].ID = static_cast<std::int64_t>(i + 1);
    roles[i].Name = fmt("角色%d", static_cast<int>(i + 1));
  }
}

// Largest first. Stability keeps roles of equal size in their previous order, so the numbering
// does not depend on the sort's internals.
void sortBySize(std::vector<RoleCluster>& roles) {
  std::stable_sort(roles.begin(), roles.end(),
                   [](const RoleCluster& a, const RoleCluster& b) { return a.FaceCount > b.FaceCount; });
}

}  // namespace

// Fills a symmetric matrix of dot products, computing each pair once. Nothing is normalised here,
// so the values are cosine similarities only if the embeddings have unit length.
std::vector<float> similarityMatrix(const std::vector<FaceEmbedding>& faces) {
  const std::size_t n = faces.size();
  std::vector<float> S(n * n, 0.0f);
  // Must come before faces[0] is read.
  if (n == 0) return S;
  // The first embedding sets the dimension for all: shorter ones are padded with zeros and longer
  // ones are cut to it.
  const std::size_t d = faces[0].Embedding.size();
  for (std::size_t a = 0; a < n; ++a) {
    // The diagonal is set rather than computed, so a face matches itself at exactly 1 whatever its
    // embedding holds.
    S[a * n + a] = 1.0f;
    for (std::size_t i = a + 1; i < n; ++i) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < d; ++k) {
        const float x = k < faces[a].Embedding.size() ? faces[a].Embedding[k] : 0.0f;
        const float y = k < faces[i].Embedding.size() ? faces[i].Embedding[k] : 0.0f;
        const float p = x * y;
        // Summed in float in ascending k. Changing precision or order can shift the last bits and
        // tip a value over one of the later thresholds.
        sum = sum + p;
      }
      S[a * n + i] = sum;
      S[i * n + a] = sum;
    }
  }
  return S;
}

Outcome clusterFaces(const std::vector<FaceEmbedding>& faces, const std::vector<float>& sim,
                     const std::string& folder, float threshold, const ClusterServices& svc) {
  Run run{faces, sim, faces.size(), folder, svc, {}, {}};
  const std::size_t n = faces.size();
  // Without this return, n - 1 in the shuffle would wrap around and faces[0] would not exist.
  if (n == 0) return {};
  // If a file name occurs twice, the later position wins, and lookups by name then reach only that
  // embedding.
  for (std::size_t i = 0; i < n; ++i) run.index[faces[i].FileName] = static_cast<int>(i);
  // A supplied source makes the shuffles repeatable. The role codes at the end draw from the same
  // source, so adding or removing a draw anywhere alters what follows.
  RandomIndex rnd = svc.random ? svc.random : processRandom();

  // Stage 2.
  std::vector<std::vector<Edge>> nb(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Edge> e;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i && run.s(static_cast<int>(i), static_cast<int>(j)) > threshold)
        e.push_back({static_cast<int>(j), run.s(static_cast<int>(i), static_cast<int>(j))});
    // Equal weights stay in ascending face order, which decides who survives the cut to 10.
    std::stable_sort(e.begin(), e.end(), [](const Edge& a, const Edge& b) { return a.w > b.w; });
    if (e.size() > 10) e.resize(10);
    nb[i] = e;
  }

  // Stage 3.
  std::vector<int> label(n);
  std::vector<int> order(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = order[i] = static_cast<int>(i);
  // Stops after the first pass without a change; the limit of 50 ends runs in which labels keep
  // switching.
  for (int pass = 0; pass < 50; ++pass) {
    // Fisher-Yates shuffle, continuing from the previous pass's order instead of resetting it.
    // rnd(i + 1) has to return a value from 0 to i, as it is used unchecked as an index. With one
    // face the loop body never runs.
    for (std::size_t i = n - 1; i >= 1; --i) {
      const std::size_t j = rnd(static_cast<std::uint32_t>(i + 1));
      std::swap(order[i], order[j]);
    }
    bool changed = false;
    for (const int f : order) {
      // A face without neighbours keeps its own label and ends up alone unless a neighbouring face
      // adopts that label.
      if (nb[static_cast<std::size_t>(f)].empty()) continue;
      std::map<int, float> sums;
      // Adds up edge weights per label. Labels are updated in place, so faces later in the same
      // pass already see the new ones.
      for (const auto& e : nb[static_cast<std::size_t>(f)]) sums[label[static_cast<std::size_t>(e.to)]] += e.w;
      int cand = label[static_cast<std::size_t>(f)];
      float cw = 0.0f;
      // The heaviest label wins and ties go to the smallest: sums of 1.2 for label 2 and 1.2 for
      // label 5 select 2. Because cw starts at 0, any positive sum beats the face's current label
      // if no neighbour shares it.
      for (const auto& [l, w] : sums)
        if (w > cw || (w == cw && l < cand)) {
          cand = l;
          cw = w;
        }
      if (cand != label[static_cast<std::size_t>(f)]) {
        label[static_cast<std::size_t>(f)] = cand;
        changed = true;
      }
    }
    if (!changed) break;
  }
  std::map<int, std::vector<int>> clusters;
  for (std::size_t i = 0; i < n; ++i) clusters[label[i]].push_back(static_cast<int>(i));

  // Stage 4.
  for (;;) {
    std::vector<int> big, small;
    for (const auto& [l, m] : clusters) (m.size() >= 3 ? big : small).push_back(l);
    if (big.empty() || small.empty()) break;
    bool joined = false;
    for (const int sl : small) {
      float best = 0.0f;
      int target = -1;
      for (const int m : clusters[sl])
        for (const int bl : big)
          for (const int x : clusters[bl])
            if (run.s(m, x) > best) {
              best = run.s(m, x);
              target = bl;
            }
      // The link must be strictly above 0.42; exactly 0.42 does not join here, unlike the garbage
      // recovery further down, which accepts it.
      if (target >= 0 && best > 0.42f) {
        auto& t = clusters[target];
        t.insert(t.end(), clusters[sl].begin(), clusters[sl].end());
        clusters.erase(sl);
        joined = true;
        // Restarts with fresh lists, because a cluster named in small is now gone. The faces just
        // added can also serve as links for the remaining small clusters.
        break;
      }
    }
    if (!joined) break;
  }

  // Stage 5.
  const std::size_t d = faces[0].Embedding.size();
  // Merges one pair per round, the one with the most similar centroids, then recomputes
  // everything, since the merged centroid can change which pairs qualify.
  while (clusters.size() >= 2) {
    std::map<int, std::vector<float>> cen;
    std::map<int, float> norm;
    for (const auto& [l, m] : clusters) {
      std::vector<float> c(d, 0.0f);
      for (const int f : m)
        for (std::size_t k = 0; k < d; ++k)
          c[k] += k < faces[static_cast<std::size_t>(f)].Embedding.size() ? faces[static_cast<std::size_t>(f)].Embedding[k] : 0.0f;
      float n2 = 0.0f;
      for (std::size_t k = 0; k < d; ++k) n2 += c[k] * c[k];
      const float nv = static_cast<float>(std::sqrt(static_cast<double>(n2)));
      // The sum is scaled to unit length, so dividing by the member count first is unnecessary. A
      // zero vector is left alone and its cluster is skipped below, as it has no direction to
      // compare.
      if (nv > 0)
        for (auto& x : c) x /= nv;
      cen[l] = c;
      norm[l] = nv;
    }
    std::vector<int> labels;
    for (const auto& [l, m] : clusters) labels.push_back(l);
    bool found = false;
    float bestCs = 0;
    int bestA = 0, bestB = 0, bestStrong = 0;
    for (std::size_t x = 0; x < labels.size(); ++x)
      for (std::size_t y = x + 1; y < labels.size(); ++y) {
        const int A = labels[x], B = labels[y];
        if (norm[A] == 0 || norm[B] == 0) continue;
        float cs = 0;
        for (std::size_t k = 0; k < d; ++k) cs += cen[A][k] * cen[B][k];
        int strong = 0;
        for (const int a : clusters[A])
          for (const int b : clusters[B])
            if (run.s(a, b) >= 0.5f) ++strong;
        // Strong pairs needed: a third of the smaller cluster, rounded down, but at least 1. Sizes
        // 7 and 12 need 2; sizes 2 and 12 need 1. This stops two clusters from merging on similar
        // averages alone.
        const int need = std::max(static_cast<int>(std::min(clusters[A].size(), clusters[B].size()) / 3), 1);
        if (!(cs > 0.38f && strong >= need)) continue;
        // Strictly greater, so on equal similarity the pair with the lower labels, met first, is
        // kept.
        if (!found || cs > bestCs) {
          found = true;
          bestCs = cs;
          bestA = A;
          bestB = B;
          bestStrong = strong;
        }
      }
    if (!found) break;
    int keep = bestA, gone = bestB;
    // The larger cluster keeps its label; on equal sizes the lower label stays. The log line comes
    // before the insert so that it shows both sizes from before the merge.
    if (clusters[bestA].size() < clusters[bestB].size()) std::swap(keep, gone);
    run.log(fmt("[ArcFace] 簇间合并: 质心相似度 %.3f > %.3f, 强相似对 %d, 合并 %d+%d 张\n", bestCs, 0.38, bestStrong,
                static_cast<int>(clusters[keep].size()), static_cast<int>(clusters[gone].size())));
    auto& k = clusters[keep];
    k.insert(k.end(), clusters[gone].begin(), clusters[gone].end());
    clusters.erase(gone);
  }

  // Stage 6.
  std::vector<RoleCluster> roles;
  for (const auto& [l, m] : clusters) {
    RoleCluster r;
    r.FaceCount = static_cast<std::int64_t>(m.size());
    std::vector<std::string> names;
    int bestDeg = -1;
    for (const int f : m) {
      names.push_back(faces[static_cast<std::size_t>(f)].FileName);
      // The representative is the member with the most graph neighbours, a count capped at 10; the
      // first one wins ties. Starting from -1 means even a face with no neighbours can be chosen.
      if (static_cast<int>(nb[static_cast<std::size_t>(f)].size()) > bestDeg) {
        bestDeg = static_cast<int>(nb[static_cast<std::size_t>(f)].size());
        r.Representative = faces[static_cast<std::size_t>(f)].FileName;
      }
    }
    r.Faces = names;
    roles.push_back(r);
  }
  sortBySize(roles);
  renumber(roles);

  // Stage 7.
  std::vector<RoleCluster> garbage;
  {
    std::vector<RoleCluster> kept;
    int moved = 0, movedFaces = 0;
    for (auto& r : roles) {
      std::string reason;
      if (r.Faces->size() >= 2) {
        // All names here come from the index, so two or more faces give at least one pair and the
        // divisions below have a nonzero count.
        std::vector<float> v = run.pairSims(*r.Faces);
        const float nf = static_cast<float>(v.size());
        float sum = 0, mx = 0;
        int low = 0, mid = 0, fair = 0, strong = 0;
        for (const float x : v) {
          sum += x;
          if (x > mx) mx = x;
          // Four disjoint ranges with inclusive lower bounds: a pair at exactly 0.40 counts as
          // fair and one at 0.55 as strong.
          if (x < 0.30f) ++low;
          else if (x < 0.40f) ++mid;
          else if (x < 0.55f) ++fair;
          else ++strong;
        }
        std::sort(v.begin(), v.end());
        // For an even count this takes the upper of the two middle values: with 6 pairs it is the
        // fourth smallest.
        const float med = v[v.size() / 2];
        const float mean = sum / nf;
        const float ls = low / nf, ms = mid / nf, fs = fair / nf, ss = strong / nf;
        const std::size_t c = r.Faces->size();
        // Below 10 faces there are few pairs, so mean, maximum and median are tested directly. The
        // first test that fails supplies the reason.
        if (c < 10) {
          if (mean < 0.32f) reason = fmt("小簇平均相似度 %.3f < 0.32", mean);
          else if (mx < 0.42f) reason = fmt("小簇最大相似度 %.3f < 0.42", mx);
          else if (med < 0.30f) reason = fmt("小簇中位数相似度 %.3f < 0.30", med);
        } else {
          float m40, mst, mlow;
          // Larger clusters face looser limits. With 25 faces there are 300 pairs, and at least
          // 32% must reach 0.40; 60 fair plus 10 strong give 23.3%, so that cluster is discarded.
          if (c < 20) m40 = 0.35f, mst = 0.06f, mlow = 0.55f;
          else if (c < 40) m40 = 0.32f, mst = 0.05f, mlow = 0.58f;
          else if (c < 80) m40 = 0.28f, mst = 0.04f, mlow = 0.60f;
          else m40 = 0.22f, mst = 0.02f, mlow = 0.65f;
          // Twenty strong pairs count as proof of a real core and skip the share tests, however
          // scattered the rest is.
          if (strong < 20) {
            const float s40 = (fair + strong) / nf;
            if (s40 < m40) reason = fmt("大簇相似对(≥0.40)占比 %.1f%% < %.0f%% (主体不是同人)", s40 * 100.0f, m40 * 100.0f);
            else if (ss < mst) reason = fmt("大簇强相似对(≥0.55)占比 %.1f%% < %.0f%% (缺乏强核心)", ss * 100.0f, mst * 100.0f);
            else if (ls > mlow) reason = fmt("大簇不相似对(<0.30)占比 %.1f%% > %.0f%% (内部太散)", ls * 100.0f, mlow * 100.0f);
          }
          if (reason.empty() && mx < 0.50f) reason = fmt("大簇最大相似度 %.3f < 0.50 (无强相似对)", mx);
        }
        if (!reason.empty())
          run.log(fmt("[ArcFace] 丢弃垃圾簇: %d 张图 (%s, avg=%.3f max=%.3f med=%.3f 分布: <0.3=%d(%.0f%%) "
                      "0.3-0.4=%d(%.0f%%) 0.4-0.55=%d(%.0f%%) ≥0.55=%d(%.0f%%))\n",
                      static_cast<int>(c), reason.c_str(), mean, mx, med, low, ls * 100.0f, mid, ms * 100.0f, fair,
                      fs * 100.0f, strong, ss * 100.0f));
      } else if (r.Faces->size() == 1) {
        // A single face has no pairs of its own, so it is judged by its best similarity to any
        // other face in the input. If it is the only face, best stays 0 and it goes to garbage.
        const int f = run.idx((*r.Faces)[0]);
        float best = 0;
        for (std::size_t j = 0; j < n; ++j)
          if (static_cast<int>(j) != f && run.s(f, static_cast<int>(j)) > best) best = run.s(f, static_cast<int>(j));
        if (best < 0.32f) {
          reason = fmt("单点簇最大相似度 %.3f < 0.32", best);
          run.log(fmt("[ArcFace] 丢弃垃圾单点簇: %s (最大相似度 %.3f < 0.32)\n", (*r.Faces)[0].c_str(), best));
        }
      }
      if (reason.empty()) {
        kept.push_back(r);
      } else {
        r.Reason = reason;
        ++moved;
        movedFaces += static_cast<int>(r.FaceCount);
        garbage.push_back(r);
      }
    }
    roles = kept;
    if (moved > 0) {
      run.log(fmt("[ArcFace] 过滤垃圾簇: 丢弃 %d 个簇（共 %d 张图），剩余 %d 个角色簇\n", moved, movedFaces,
                  static_cast<int>(roles.size())));
      renumber(roles);
    }
  }

  // Stage 8.
  if (!roles.empty() && !garbage.empty()) {
    struct CleanRoleRef {
      int roleIndex;
      std::vector<int> faceIdxs;
    };
    // A snapshot of each role's faces before recovery starts. Recovered faces are not added to it,
    // so one rescued face cannot pull in others and the order of recovery does not affect the
    // matches.
    std::vector<CleanRoleRef> refs;
    for (std::size_t r = 0; r < roles.size(); ++r) {
      CleanRoleRef ref{static_cast<int>(r), {}};
      for (const auto& nm : *roles[r].Faces)
        if (run.idx(nm) >= 0) ref.faceIdxs.push_back(run.idx(nm));
      refs.push_back(ref);
    }
    int total = 0;
    // Runs backwards so that erasing entry g does not shift entries still to be visited.
    for (int g = static_cast<int>(garbage.size()) - 1; g >= 0; --g) {
      auto& gc = garbage[static_cast<std::size_t>(g)];
      std::vector<std::string> remain;
      int moved = 0;
      for (const auto& nm : *gc.Faces) {
        const int fi = run.idx(nm);
        float best = 0;
        int role = -1;
        if (fi >= 0)
          for (const auto& ref : refs)
            for (const int x : ref.faceIdxs)
              if (run.s(fi, x) > best) {
                best = run.s(fi, x);
                role = ref.roleIndex;
              }
        // Each face is judged alone and goes to the role holding its single most similar face, so
        // one garbage cluster can be split over several roles.
        if (role >= 0 && best >= 0.42f) {
          roles[static_cast<std::size_t>(role)].Faces->push_back(nm);
          roles[static_cast<std::size_t>(role)].FaceCount++;
          ++moved;
        } else {
          remain.push_back(nm);
        }
      }
      if (moved == 0) continue;
      total += moved;
      if (!remain.empty()) {
        run.log(fmt("[ArcFace] 垃圾簇二次回收: 簇 #%d 回收 %d/%d 张到干净角色簇 (剩余 %d 张仍为垃圾)\n", static_cast<int>(gc.ID),
                    moved, static_cast<int>(gc.FaceCount), static_cast<int>(remain.size())));
        gc.Faces = remain;
        gc.FaceCount = static_cast<std::int64_t>(remain.size());
      } else {
        run.log(fmt("[ArcFace] 垃圾簇二次回收: 簇 #%d (%d 张) 全部回收到干净角色簇 (max相似度≥%.2f)\n", static_cast<int>(gc.ID),
                    static_cast<int>(gc.FaceCount), 0.42));
        garbage.erase(garbage.begin() + g);
      }
    }
    if (total > 0) run.log(fmt("[ArcFace] 垃圾簇二次回收完成: 共回收 %d 张人脸到干净角色簇\n", total));
  }

  // Stage 9.
  {
    std::vector<RoleCluster> kept;
    int whole = 0, movedFaces = 0;
    for (auto& r : roles) {
      const auto& names = *r.Faces;
      // Clusters below four faces are too small for the two-neighbour rule and pass unchanged.
      if (names.size() < 4) {
        kept.push_back(r);
        continue;
      }
      const std::size_t k = names.size();
      std::vector<int> ix(k);
      for (std::size_t p = 0; p < k; ++p) ix[p] = run.idx(names[p]);
      std::vector<bool> removed(k, false);
      // Repeats until every remaining face has at least two remaining neighbours at 0.45 or more.
      // Removing one face can strip others: in a chain A-B-C-D the end A has one link and goes,
      // then B has only C left, and the whole chain collapses.
      for (;;) {
        bool marked = false;
        for (std::size_t p = 0; p < k; ++p) {
          if (removed[p] || ix[p] < 0) continue;
          int links = 0;
          for (std::size_t q = 0; q < k; ++q)
            if (q != p && !removed[q] && ix[q] >= 0 && run.s(ix[p], ix[q]) >= 0.45f) ++links;
          if (links < 2) {
            removed[p] = true;
            marked = true;
          }
        }
        if (!marked) break;
      }
      std::vector<std::string> stay, out;
      for (std::size_t p = 0; p < k; ++p) (removed[p] ? out : stay).push_back(names[p]);
      if (out.empty()) {
        kept.push_back(r);
        continue;
      }
      if (stay.size() < 2) {
        r.Reason = fmt("k-core剥离后核心<2张，疑似真人脸+垃圾拼凑簇(剥离%d/%d张)", static_cast<int>(out.size()), static_cast<int>(k));
        run.log(fmt("[ArcFace] 离群剔除: 角色%d 整簇转垃圾 (%d张, 核心塌缩)\n", static_cast<int>(r.ID), static_cast<int>(k)));
        ++whole;
        movedFaces += static_cast<int>(k);
        garbage.push_back(r);
        continue;
      }
      // Keeps the representative among the faces that stay.
      if (std::find(out.begin(), out.end(), r.Representative) != out.end()) r.Representative = stay[0];
      // names refers to the list replaced here, so the log below uses the saved count k.
      r.Faces = stay;
      r.FaceCount = static_cast<std::int64_t>(stay.size());
      RoleCluster g;
      g.Faces = out;
      g.FaceCount = static_cast<std::int64_t>(out.size());
      g.Representative = out[0];
      g.Reason = fmt("k-core离群剔除: 簇内强相似(≥%.2f)邻居<2", 0.45);
      run.log(fmt("[ArcFace] 离群剔除: 角色%d 剥离 %d/%d 张离群人脸，剩余 %d 张\n", static_cast<int>(r.ID),
                  static_cast<int>(out.size()), static_cast<int>(k), static_cast<int>(stay.size())));
      movedFaces += static_cast<int>(out.size());
      garbage.push_back(g);
      kept.push_back(r);
    }
    roles = kept;
    if (movedFaces > 0) {
      run.log(fmt("[ArcFace] 离群剔除完成: %d 个簇整簇转垃圾, 共剥离 %d 张离群人脸, 剩余 %d 个角色簇\n", whole, movedFaces,
                  static_cast<int>(roles.size())));
      // Numbers follow the existing order; the list is not sorted by size again at this point.
      renumber(roles);
    }
  }

  // Stage 10.
  if (!garbage.empty()) {
    std::vector<RoleCluster> candidates;
    for (int g = static_cast<int>(garbage.size()) - 1; g >= 0; --g) {
      auto& gc = garbage[static_cast<std::size_t>(g)];
      std::vector<std::string> names;
      std::vector<int> ix;
      for (const auto& nm : *gc.Faces)
        if (run.idx(nm) >= 0) {
          names.push_back(nm);
          ix.push_back(run.idx(nm));
        }
      if (ix.size() < 2) continue;
      std::vector<int> parent(ix.size());
      for (std::size_t p = 0; p < ix.size(); ++p) parent[p] = static_cast<int>(p);
      // Union-find lookup that shortens the path as it returns. std::function is used so that the
      // lambda can call itself.
      std::function<int(int)> find = [&](int x) {
        if (parent[static_cast<std::size_t>(x)] == x) return x;
        return parent[static_cast<std::size_t>(x)] = find(parent[static_cast<std::size_t>(x)]);
      };
      for (std::size_t a = 0; a < ix.size(); ++a)
        for (std::size_t b = a + 1; b < ix.size(); ++b)
          if (run.s(ix[a], ix[b]) >= 0.5f) {
            const int ra = find(static_cast<int>(a)), rb = find(static_cast<int>(b));
            if (ra != rb) parent[static_cast<std::size_t>(ra)] = rb;
          }
      std::vector<int> roots;
      std::map<int, std::vector<std::size_t>> comp;
      for (std::size_t p = 0; p < ix.size(); ++p) {
        const int r = find(static_cast<int>(p));
        // Records roots by first appearance, so components come out in face order rather than by
        // root number.
        if (comp.find(r) == comp.end()) roots.push_back(r);
        comp[r].push_back(p);
      }
      std::vector<std::string> stayed;
      std::vector<RoleCluster> mine;
      for (const int root : roots) {
        const auto& members = comp[root];
        if (members.size() < 2) {
          stayed.push_back(names[members[0]]);
          continue;
        }
        float mx = 0;
        int strong = 0;
        for (std::size_t a = 0; a < members.size(); ++a)
          for (std::size_t b = a + 1; b < members.size(); ++b) {
            const float v = run.s(ix[members[a]], ix[members[b]]);
            if (v > mx) mx = v;
            if (v >= 0.6f) ++strong;
          }
        // Three pairs at 0.6 require at least three faces, as two faces form only one pair. So a
        // pair is returned to garbage however similar it is.
        if (strong >= 3 && mx >= 0.65f) {
          RoleCluster c;
          std::vector<std::string> cf;
          for (const auto p : members) cf.push_back(names[p]);
          c.Faces = cf;
          c.FaceCount = static_cast<std::int64_t>(cf.size());
          c.Representative = cf[0];
          mine.push_back(c);
        } else {
          run.log(fmt("[ArcFace] 垃圾簇自聚类: 簇 #%d 连通分量(%d张)未通过一致性校验 (强相似对=%d, max=%.2f)，保留为垃圾\n",
                      static_cast<int>(gc.ID), static_cast<int>(members.size()), strong, mx));
          for (const auto p : members) stayed.push_back(names[p]);
        }
      }
      // With nothing extracted the garbage entry keeps its original face order, since stayed is
      // grouped by component.
      if (mine.empty()) continue;
      for (const auto& c : mine) {
        run.log(fmt("[ArcFace] 垃圾簇自聚类: 簇 #%d 提取 %d 张同人脸为新角色\n", static_cast<int>(gc.ID), static_cast<int>(c.FaceCount)));
        // Candidates are collected and judged after the scan. Adding rejected ones to garbage
        // during it could invalidate gc.
        candidates.push_back(c);
      }
      if (stayed.empty()) {
        garbage.erase(garbage.begin() + g);
      } else {
        gc.Faces = stayed;
        gc.FaceCount = static_cast<std::int64_t>(stayed.size());
      }
    }
    int accepted = 0;
    for (auto& c : candidates) {
      bool ok = true;
      // Without a folder no image can be examined, so candidates are accepted on similarity alone.
      if (!folder.empty()) {
        int clear = 0;
        for (const auto& nm : *c.Faces)
          if (run.clarity(nm).clear) ++clear;
        const double share = static_cast<double>(clear) / static_cast<double>(c.FaceCount);
        // Half is enough: 2 clear faces of 4 pass, 1 of 3 fails.
        if (share >= 0.5) {
          run.log(fmt("[ArcFace] 垃圾簇提取校验: %d 张中 %d 张清晰(%.0f%%≥50%%)，保留为新角色\n", static_cast<int>(c.FaceCount),
                      clear, share * 100));
        } else {
          ok = false;
          RoleCluster g = c;
          g.Reason = fmt("二次找回清晰度校验失败: %d/%d 张清晰(%.0f%%<50%%)", clear, static_cast<int>(c.FaceCount), share * 100);
          garbage.push_back(g);
          run.log(fmt("[ArcFace] 垃圾簇提取校验: %d 张中仅 %d 张清晰(%.0f%%<50%%)，丢弃回垃圾簇\n", static_cast<int>(c.FaceCount),
                      clear, share * 100));
        }
      }
      if (ok) {
        roles.push_back(c);
        ++accepted;
      }
    }
    if (accepted > 0) {
      sortBySize(roles);
      renumber(roles);
      run.log(fmt("[ArcFace] 垃圾簇自聚类完成: 从垃圾簇提取 %d 个新角色簇\n", accepted));
    }
  }

  // Stage 11.
  {
    struct SuspectInfo {
      int roleIdx;
      float clusterMedian, strongPairRatio;
      int strongCount;
      float lowSimRatio;
    };
    std::vector<SuspectInfo> sus;
    for (std::size_t i = 0; i < roles.size(); ++i) {
      const auto& r = roles[i];
      int indexed = 0;
      for (const auto& nm : *r.Faces)
        if (run.idx(nm) >= 0) ++indexed;
      // Both the stored count and the indexed names must reach 15, which gives at least 105 pairs
      // for the statistics.
      if (r.FaceCount < 15 || indexed < 15) continue;
      std::vector<float> v = run.pairSims(*r.Faces);
      std::sort(v.begin(), v.end());
      int strong = 0, low = 0;
      for (const float x : v) {
        if (x >= 0.5f) ++strong;
        if (x < 0.25f) ++low;
      }
      const float nf = static_cast<float>(v.size());
      sus.push_back({static_cast<int>(i), v[v.size() / 2], strong / nf, strong, low / nf});
    }
    // Ranks large roles by their share of pairs below 0.25 and examines only the worst three; the
    // others stay without this check.
    std::stable_sort(sus.begin(), sus.end(), [](const SuspectInfo& a, const SuspectInfo& b) { return a.lowSimRatio > b.lowSimRatio; });
    if (sus.size() > 3) sus.resize(3);
    // Removal is only marked here, because roleIdx refers to positions in roles and erasing at
    // once would shift them.
    std::vector<bool> drop(roles.size(), false);
    for (std::size_t k = 0; k < sus.size(); ++k) {
      const auto& s = sus[k];
      const auto& r = roles[static_cast<std::size_t>(s.roleIdx)];
      run.log(fmt("[ArcFace] 大簇二次校验: 可疑簇 #%d 角色#%d (%d张) median=%.3f strong=%.1f%% lowSim=%.1f%%\n", static_cast<int>(k + 1),
                  static_cast<int>(r.ID), static_cast<int>(r.FaceCount), s.clusterMedian, s.strongPairRatio * 100.0f,
                  s.lowSimRatio * 100.0f));
      run.debug(fmt("⚠ 大簇二次校验: 可疑簇#%d 角色#%d (%d张) median=%.3f strong=%.1f%% lowSim=%.1f%%", static_cast<int>(k + 1),
                    static_cast<int>(r.ID), static_cast<int>(r.FaceCount), s.clusterMedian, s.strongPairRatio * 100.0f,
                    s.lowSimRatio * 100.0f));
      bool clear = false;
      double avgQ = 0, avgVar = 0;
      // Looks at no more than the first 20 faces. Without a folder, clear stays false and both
      // averages stay 0, so only the similarity tests can keep the role.
      if (!folder.empty() && !r.Faces->empty()) {
        const std::size_t t = std::min<std::size_t>(20, r.Faces->size());
        int clearCount = 0, maxScale = 0;
        double sumQ = 0, maxQ = 0, sumVar = 0, minVar = 0;
        for (std::size_t i = 0; i < t; ++i) {
          const FaceClarity c = run.clarity((*r.Faces)[i]);
          if (c.clear) ++clearCount;
          sumQ += c.quality;
          if (c.quality > maxQ) maxQ = c.quality;
          if (c.scale > maxScale) maxScale = c.scale;
          sumVar += c.variance;
          // The first face seeds the minimum; otherwise the initial 0 would hide every positive
          // variance.
          if (i == 0 || c.variance < minVar) minVar = c.variance;
        }
        avgQ = sumQ / static_cast<double>(t);
        avgVar = sumVar / static_cast<double>(t);
        const double share = static_cast<double>(clearCount) / static_cast<double>(t);
        clear = share >= 0.5;
        run.log(fmt("[ArcFace] 大簇二次校验: 角色#%d 清晰人脸检查 %d/%d (%.0f%%) ≥ %.0f%% → %s\n", static_cast<int>(r.ID), clearCount,
                    static_cast<int>(t), share * 100, 50.0, tf(clear)));
        run.log(fmt("[ArcFace]   诊断指标: Q(avg=%.1f max=%.1f) Scale(max=%d) Laplacian(avg=%.1f min=%.1f) | 阈值 Q≥15 Scale≥15 Lap≥80\n",
                    avgQ, maxQ, maxScale, avgVar, minVar));
        run.debug(fmt("  清晰人脸检查: %d/%d (%.0f%%) → %s", clearCount, static_cast<int>(t), share * 100, clear ? "通过" : "不通过"));
        run.debug(fmt("    诊断: Q avg=%.1f max=%.1f | Scale max=%d | Lap avg=%.1f min=%.1f | 阈值 Q≥15 Scale≥15 Lap≥80", avgQ, maxQ,
                      maxScale, avgVar, minVar));
      }
      const bool strongCore = s.strongCount >= 20, median = s.clusterMedian >= 0.35f, strong = s.strongPairRatio >= 0.05f,
                 holistic = avgQ >= 80 && avgVar >= 50;
      // Any one route keeps the role. The absolute count helps large ones: 40 faces have 780
      // pairs, so 20 strong pairs are only 2.6%, below the 5% limit, yet enough. Image quality
      // never suffices alone; it must come with a similarity test.
      if (strongCore || (median && strong) || (clear && (median || strong)) || (holistic && strong)) {
        run.log(fmt("[ArcFace] 大簇二次校验: 角色#%d 判定为真实人脸簇，通过 (strongCore=%s median=%s strong=%s clear=%s holistic=%s)\n",
                    static_cast<int>(r.ID), tf(strongCore), tf(median), tf(strong), tf(clear), tf(holistic)));
        run.debug(fmt("✓ 角色#%d 判定为真实人脸，通过校验 (强相似对=%d)", static_cast<int>(r.ID), s.strongCount));
      } else {
        run.log(fmt("[ArcFace] 大簇二次校验: 角色#%d 判定为垃圾簇，整体丢弃 (strongCore=%s median=%s strong=%s clear=%s holistic=%s)\n",
                    static_cast<int>(r.ID), tf(strongCore), tf(median), tf(strong), tf(clear), tf(holistic)));
        run.debug(fmt("✗ 角色#%d (%d张) 判定为垃圾，整体丢弃", static_cast<int>(r.ID), static_cast<int>(r.FaceCount)));
        RoleCluster g;
        g.Faces = r.Faces;
        g.FaceCount = r.FaceCount;
        g.Representative = r.Representative;
        g.Reason = fmt("大簇二次校验丢弃: %d张 median=%.3f strong=%.1f%% lowSim=%.1f%% (median=%s strong=%s clear=%s holistic=%s)",
                       static_cast<int>(r.FaceCount), s.clusterMedian, s.strongPairRatio * 100.0f, s.lowSimRatio * 100.0f, tf(median),
                       tf(strong), tf(clear), tf(holistic));
        garbage.push_back(g);
        drop[static_cast<std::size_t>(s.roleIdx)] = true;
      }
    }
    std::vector<RoleCluster> kept;
    for (std::size_t i = 0; i < roles.size(); ++i)
      if (!drop[i]) kept.push_back(roles[i]);
    // Roles are not renumbered after this step: dropping the second of three leaves IDs 1 and 3.
    roles = kept;
  }

  // Stage 12.
  if (!folder.empty()) {
    for (auto& r : roles) {
      if (r.Faces->size() < 2) continue;
      std::vector<std::pair<double, std::string>> sc;
      // Scores are read once per face before sorting, so the comparison does not call the callback
      // again.
      for (const auto& nm : *r.Faces) sc.push_back({run.sharpness(nm), nm});
      std::stable_sort(sc.begin(), sc.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (std::size_t i = 0; i < sc.size(); ++i) (*r.Faces)[i] = sc[i].second;
      // Replaces the earlier representative with the sharpest face. If no sharpness callback is
      // set, all scores are -1, the stable sort changes nothing and the first face is taken.
      r.Representative = (*r.Faces)[0];
    }
    run.log(fmt("[ArcFace] 已按清晰度(Laplacian方差)排序各角色簇内人脸\n"));
  }

  // Stage 13.
  assignUniqueRoleCodes(roles, rnd);
  run.log(fmt("[ArcFace] Chinese Whispers 聚类完成: %d 个人脸 → %d 个角色簇\n", static_cast<int>(n), static_cast<int>(roles.size())));
  int singles = 0;
  for (const auto& r : roles)
    if (r.FaceCount == 1) ++singles;
  if (singles > 0) run.log(fmt("[ArcFace] 其中单点簇 %d 个（可能是罕见角度）\n", singles));
  run.out.result.roles = roles;
  run.out.result.garbage = garbage;
  return run.out;
}

}  // namespace q::reference
