/*
 * Answers the pipeline screens' requests by laying a thin set of edits over the results the
 * analysis service has stored. The handlers share one Edits object: reads rebuild their answer
 * through latestSaves, which drops what was deleted or cleared, while the deleting and clearing
 * routes just add marks and leave the stored saves as they are. Text updates take a separate path:
 * they are recorded per project and read back through the control route, without changing any
 * scene. The marks are registered with the back end's kept world, so they can be written out and
 * restored beside the saves they refer to.
 */
#include "tests/fakes/backend/pipeline_routes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tests/fakes/backend/analysis_routes.h"
#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

namespace {

// Guarded by mu, which the handlers take before reading as well as writing, because looking up an
// unknown project with [] inserts an empty entry.
struct Edits {
  std::mutex mu;
  // per project: segments deleted, violations cleared, saves before this many ignored
  std::map<std::string, std::set<long long>> deleted, cleared;
  // A position in the project's save list, so it has meaning only while those saves keep their
  // order: with 5, the saves at 0 to 4 are ignored.
  std::map<std::string, std::size_t> clearedBefore;
  std::map<std::string, json> updates;  // every updateScene / updateStoryboardShots body
};

// Segment numbers arrive as numbers or as text. A fraction is cut (2.9 gives 2), text is read up
// to its first non-digit ("12a" gives 12), and anything else, null and booleans included, gives
// -1, which callers treat as no segment.
long long intOf(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return -1;
    }
  }
  return -1;
}

// A text project_code in the body wins over the one in the query; GET handlers pass a null body
// and so end up at the query.
std::string projectOf(const Logged& l, const json& body) {
  if (body.is_object() && body.contains("project_code") && body["project_code"].is_string())
    return body["project_code"].get<std::string>();
  return l.queryValue("project_code");
}

// Besides a real true, just the number 1 or the text "1" counts; 2 or "true" does not.
bool truthy(const json& v) { return v.is_boolean() ? v.get<bool>() : intOf(v) == 1; }

// The latest save of each segment still standing: segment index -> save body.
std::map<long long, json> latestSaves(FakeBackend& b, Edits& e, const std::string& project) {
  const json saves = b.analysis().saves(project);
  std::map<long long, json> out;
  // The caller must hold e.mu from here on, as both this lookup and the one in e.deleted below may
  // touch the maps.
  std::size_t from = e.clearedBefore.count(project) ? e.clearedBefore[project] : 0;
  for (std::size_t i = from; i < saves.size(); ++i) {
    const json& s = saves[i];
    if (!s.is_object()) continue;
    // segment_index is preferred and segment_id is the fallback. Since later saves overwrite
    // earlier ones, saves for segments 0, 1, 0 leave the third under 0 and the second under 1.
    const long long seg = intOf(s.value("segment_index", s.value("segment_id", json(-1))));
    if (seg >= 0 && !e.deleted[project].count(seg)) out[seg] = s;
  }
  return out;
}

json scenesOf(const json& save) {
  if (save.contains("result") && save["result"].is_object() && save["result"].contains("scenes") &&
      save["result"]["scenes"].is_array())
    return save["result"]["scenes"];
  return json::array();
}

// The received text updates are left out, so they last no longer than this run.
json keptOf(Edits& e) {
  json out = {{"deleted", json::object()}, {"cleared", json::object()}, {"clearedBefore", e.clearedBefore}};
  for (const auto& [p, segs] : e.deleted) out["deleted"][p] = segs;
  for (const auto& [p, segs] : e.cleared) out["cleared"][p] = segs;
  return out;
}

// Anything but an object leaves the present marks alone; an object replaces them, and a key
// missing from it empties its map.
void restoreEdits(Edits& e, const json& kept) {
  if (!kept.is_object()) return;
  const auto sets = [&kept](const char* k, std::map<std::string, std::set<long long>>& into) {
    into.clear();
    // Held in a named variable because items() refers to the json it was called on, which must
    // outlive the loop.
    const json byProject = kept.value(k, json::object());
    for (const auto& [p, segs] : byProject.items())
      for (const auto& seg : segs.is_array() ? segs : json::array()) into[p].insert(intOf(seg));
  };
  sets("deleted", e.deleted);
  sets("cleared", e.cleared);
  e.clearedBefore.clear();
  const json before = kept.value("clearedBefore", json::object());
  for (const auto& [p, n] : before.items())
    if (n.is_number_unsigned()) e.clearedBefore[p] = n.get<std::size_t>();
}

}  // namespace

void installPipelineRoutes(FakeBackend& backend) {
  // Shared ownership keeps the marks alive as long as a registered handler holds them. The back
  // end itself is held by plain pointer and has to outlive its handlers.
  auto edits = std::make_shared<Edits>();
  FakeBackend* b = &backend;

  // Which saved results still stand goes with them into the kept world.
  backend.keep(
      "analysisEdits",
      [edits] {
        std::lock_guard<std::mutex> lk(edits->mu);
        return keptOf(*edits);
      },
      [edits](const json& kept) {
        std::lock_guard<std::mutex> lk(edits->mu);
        restoreEdits(*edits, kept);
      });

  backend.onHandler("GET", "/desktop/video/analysis/status", [b, edits](const Logged& l) {
    const std::string p = projectOf(l, json());
    std::lock_guard<std::mutex> lk(edits->mu);
    json status = json::object();
    // Saved segments go in first, so that a violation record met afterwards adds to an entry and
    // keeps its scene count.
    for (const auto& [seg, s] : latestSaves(*b, *edits, p)) {
      const bool violating = truthy(s.value("violation", json(0))) && !edits->cleared[p].count(seg);
      status[std::to_string(seg)] = {{"segment_index", seg}, {"analyzed", true}, {"violation", violating},
                                     {"scene_count", scenesOf(s).size()}};
    }
    for (const auto& v : b->analysis().violations(p)) {
      const long long seg = intOf(v.value("segment_index", json(-1)));
      if (seg < 0 || edits->deleted[p].count(seg) || edits->cleared[p].count(seg)) continue;
      json& st = status[std::to_string(seg)];
      // A violation for a segment without a standing save makes its own entry: one for segment 2
      // appears under "2" with scene_count 0.
      if (!st.is_object()) st = {{"segment_index", seg}, {"analyzed", true}, {"scene_count", 0}};
      st["violation"] = true;
      st["violation_context"] = v.value("error_message", "");
    }
    return Reply::envelope({{"status", status}});
  });

  backend.onHandler("GET", "/desktop/video/analysis/result", [b, edits](const Logged& l) {
    const std::string p = projectOf(l, json());
    // Missing or unreadable text becomes -1, which latestSaves never holds, so it ends in the 404
    // answer below.
    const long long seg = intOf(json(l.queryValue("segment_id")));
    std::lock_guard<std::mutex> lk(edits->mu);
    auto saves = latestSaves(*b, *edits, p);
    auto it = saves.find(seg);
    if (it == saves.end()) return Reply::fail("没有该段落的分析结果", 404);
    // latestSaves returned a copy, so a save without "result" merely gains a null there and the
    // stored save is untouched.
    return Reply::envelope({{"results", it->second["result"]}});
  });

  // The shots of the saved scenes, each with its scene's scene_index as the scene list gives it;
  // with ?scene_index= those of that scene (shot ids, where a shot has none, counted from 1 per
  // scene).
  backend.onHandler("GET", "/desktop/video/analysis/storyboardList", [b, edits](const Logged& l) {
    const std::string p = projectOf(l, json());
    const std::string want = l.queryValue("scene_index");
    std::lock_guard<std::mutex> lk(edits->mu);
    json shots = json::array();
    for (const auto& sc : flatScenes(latestSaves(*b, *edits, p))) {
      if (!sc.contains("storyboard") || !sc["storyboard"].is_array()) continue;
      const long long index = intOf(sc["scene_index"]);
      // Compared as text, so "3" finds scene 3 but "03" does not.
      if (!want.empty() && std::to_string(index) != want) continue;
      int n = 0;
      for (const auto& shot : sc["storyboard"]) {
        if (!shot.is_object()) continue;
        json out = shot;
        // The first shot without an id in segment 2, scene_index 3, gets 2 * 1000 + 3 * 10 + 1 =
        // 2031. The counter moves only for such shots, and the made ids stay apart between
        // neighbouring scenes while a scene has at most ten of them.
        if (!out.contains("shot_id")) out["shot_id"] = sc["segmentIndex"].get<long long>() * 1000 + index * 10 + ++n;
        out["scene_index"] = sc["scene_index"];
        shots.push_back(out);
      }
    }
    return Reply::envelope({{"shots", shots}});
  });

  for (const char* path : {"/desktop/video/analysis/updateScene", "/desktop/video/analysis/updateStoryboardShots"}) {
    backend.onHandler("POST", path, [edits](const Logged& l) {
      const json body = l.bodyJson();
      if (!body.is_object()) return Reply::fail("请求体无效", 400);
      std::lock_guard<std::mutex> lk(edits->mu);
      // Both paths feed the same list, and the path is not recorded. The first push_back turns the
      // new null entry into an array.
      edits->updates[projectOf(l, body)].push_back(body);
      return Reply::envelope({{"updated", 1}});
    });
  }

  // Only the highest standing segment (saved or recorded as violating) may go, as the back end
  // keeps segments contiguous.
  backend.onHandler("POST", "/desktop/video/analysis/deleteSegment", [b, edits](const Logged& l) {
    const json body = l.bodyJson();
    const std::string p = projectOf(l, body);
    const long long seg = body.is_object() ? intOf(body.value("segment_index", json(-1))) : -1;
    std::lock_guard<std::mutex> lk(edits->mu);
    auto saves = latestSaves(*b, *edits, p);
    // The map is ordered by segment, so its last key is the highest saved one. With saves 0 and 1
    // and a violation on 2, deleting 1 is refused; 2 must go first, and it answers 0 deleted
    // scenes.
    long long last = saves.empty() ? -1 : saves.rbegin()->first;
    for (const auto& v : b->analysis().violations(p)) {
      const long long i = intOf(v.value("segment_index", json(-1)));
      if (!edits->deleted[p].count(i)) last = std::max(last, i);
    }
    if (last < 0 || last != seg) return Reply::fail("只能删除最后一个段落", 400);
    const std::size_t n = saves.count(seg) ? scenesOf(saves[seg]).size() : 0;
    edits->deleted[p].insert(seg);
    return Reply::envelope({{"deleted", n}});
  });

  backend.onHandler("POST", "/desktop/video/analysis/clearViolation", [edits](const Logged& l) {
    const json body = l.bodyJson();
    std::lock_guard<std::mutex> lk(edits->mu);
    // An unusable body stores -1, which has no effect because the status route skips segments
    // below 0.
    edits->cleared[projectOf(l, body)].insert(body.is_object() ? intOf(body.value("segment_id", json(-1))) : -1);
    return Reply::envelope(json::object());
  });

  backend.onHandler("POST", "/desktop/video/analysis/clearScenes", [b, edits](const Logged& l) {
    const std::string p = projectOf(l, l.bodyJson());
    std::lock_guard<std::mutex> lk(edits->mu);
    // Remembers how many saves exist now instead of removing them; the next save is the first to
    // count. The deleted marks must go too, or a new save of a once deleted segment would stay
    // hidden.
    edits->clearedBefore[p] = b->analysis().saves(p).size();
    edits->deleted.erase(p);
    edits->cleared.erase(p);
    return Reply::envelope(json::object());
  });

  // GET ?project_code= : the text updates received, in order.
  backend.onHandler("GET", "/__control/pipeline", [edits](const Logged& l) {
    std::lock_guard<std::mutex> lk(edits->mu);
    // A project without updates yields null here, which the answer turns into an empty array.
    const json& u = edits->updates[l.queryValue("project_code")];
    Reply r;
    r.body = json{{"updates", u.is_array() ? u : json::array()}}.dump();
    return r;
  });
}

}  // namespace q::fake
