/*
 * Answers the analysis requests of the fake back end from in-memory maps. A client first asks for
 * an upload address, which ties a new object key to its project and segment; readUpload then logs
 * the upload's digest, and the analyze route joins the two by key to pick a reply. State, save and
 * violation posts are stored per project, and projectRoute derives scene and segment lists from
 * the saves when none are seeded. One non-recursive mutex guards the shared state apart from the
 * atomic stall flag, so code that holds it must not call the locking methods.
 */
#include "tests/fakes/backend/analysis_routes.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <memory>
#include <thread>

namespace q::fake {

namespace {

// The high half of each byte goes first, so 0x0f becomes "0f". The digits are lower case, and the
// lookup in bySha_ is an exact match against them.
std::string hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

std::string lowerName(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The analysis as a stream of about three deltas, each cut between characters, and its "done"
// event.
Reply streamOf(const std::string& analysis) {
  std::vector<std::string> events;
  // The + 1 keeps the step above zero and the remainder out of a fourth piece: 10 bytes of ASCII
  // give a step of 4 and pieces of 4, 4 and 2.
  const std::size_t third = analysis.size() / 3 + 1;
  for (std::size_t at = 0; at < analysis.size();) {
    const std::size_t end = characterBoundary(analysis, at + third);
    // dump() escapes line breaks, so the payload stays on one data line and a blank line can only
    // end the event. It throws on incomplete UTF-8, so a cut inside a character would fail here.
    events.push_back("event: delta\ndata: " + json{{"text", analysis.substr(at, end - at)}}.dump() + "\n\n");
    at = end;
  }
  events.push_back("event: done\ndata: " + json{{"analysis", analysis}}.dump() + "\n\n");
  return Reply::sse(events);
}

// The key as a URL path: a code with spaces or "&" still gives an address a client accepts (the
// server decodes the path back to the key).
std::string urlPath(const std::string& key) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that the shifts below index the digit table: a space becomes %20, and a
  // multi-byte UTF-8 character gets one escape per byte.
  for (unsigned char c : key) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

json arrayOr(const std::map<std::string, json>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? json::array() : it->second;
}

}  // namespace

// The map's order lists the segments by ascending index, whatever order they were saved in. Scenes
// are changed as copies, so the saved bodies stay as they were sent.
json flatScenes(const std::map<long long, json>& savesBySegment) {
  json out = json::array();
  for (const auto& [segment, save] : savesBySegment) {
    const json scenes = save.is_object() && save.contains("result") && save["result"].is_object()
                            ? save["result"].value("scenes", json::array())
                            : json::array();
    if (!scenes.is_array()) continue;
    long long local = 0;
    for (const auto& sc : scenes) {
      // Skipped before any counting, so a malformed entry leaves no gap in either numbering.
      if (!sc.is_object()) continue;
      json scene = sc;
      // The scene isn't in the list yet, hence the + 1: after two scenes of segment 0, the first
      // of segment 1 gets 3 here but 0 as its localSceneIndex.
      const long long n = static_cast<long long>(out.size()) + 1;
      if (!scene.contains("scene_index") || scene["scene_index"].is_null()) scene["scene_index"] = n;
      if (!scene.contains("scene_id") || scene["scene_id"].is_null()) scene["scene_id"] = scene["scene_index"];
      if (!scene.contains("plot")) scene["plot"] = scene.value("visual_description", json(""));
      scene["segmentIndex"] = segment;
      scene["localSceneIndex"] = local++;
      out.push_back(std::move(scene));
    }
  }
  return out;
}

// The extra braces around the items of "scenes", "subtitles" and "storyboard" make one-element
// lists; with one pair fewer, the JSON library would read the key and value pairs as a plain
// object.
std::string AnalysisService::defaultAnalysis() {
  return json{{"summary", "fake analysis"},
              {"scenes",
               {{{"start_time", "00:00:01.000"},
                 {"end_time", "00:00:05.000"},
                 {"visual_description", "a scene"},
                 {"subtitles", {{{"appear_time", "00:00:02.000"}, {"content", "line"}}}},
                 {"storyboard", {{{"start_time", "00:00:01.000"}, {"end_time", "00:00:03.000"}}}}}}}}
      .dump();
}

// Hashes the body piece by piece, so sink mode never holds it whole. The record is added after the
// read has returned, and until then the analyze route refuses the key.
std::string AnalysisService::readUpload(const httplib::Request& req, const httplib::ContentReader& read) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // Looks at the flag every 20 ms, so switching the stall off releases a waiting upload early. No
  // lock is held, so other requests can go on meanwhile.
  for (int i = 0; i < 500 && stallUploads_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Read once, so a change of mode during the upload can't leave half a body.
  const bool keep = !sinkMode();
  std::string body;
  std::size_t length = 0;
  read([&](const char* data, std::size_t n) {
    EVP_DigestUpdate(md.get(), data, n);
    length += n;
    if (keep) body.append(data, n);
    return true;
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned dn = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dn);
  PutRecord rec;
  // Drops the five characters of "/oss/" to leave the object key; a path no longer than that gives
  // an empty key.
  rec.key = req.path.size() > 5 ? req.path.substr(5) : "";
  rec.length = length;
  rec.sha256 = hex(digest, dn);
  for (const auto& [k, v] : req.headers) rec.headers[lowerName(k)] = v;
  std::lock_guard<std::mutex> lk(mu_);
  puts_.push_back(std::move(rec));
  return body;
}

// Returns nullopt when the request isn't one of this service's. projectRoute locks the mutex
// itself, so it has to be called with no lock held, and each branch takes its own.
std::optional<Reply> AnalysisService::route(const Logged& l, const std::string& baseUrl) {
  const json body = l.bodyJson();
  // A body that isn't an object, a missing key and a value of another type all give an empty
  // string instead of an exception.
  auto textOf = [](const json& j, const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  const std::string project = l.method == "GET" ? l.queryValue("project_code") : textOf(body, "project_code");
  if (l.method == "POST" && l.path == "/desktop/video/oss-upload-token") {
    const int segment = body.is_object() && body.contains("segment_index") && body["segment_index"].is_number_integer()
                            ? body["segment_index"].get<int>()
                            : 0;
    std::string key;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The counter keeps keys distinct when a segment is uploaded again: the first request, for
      // segment 2 of p1, gives analysis/p1/2/1.mp4. reset() doesn't set it back, so old keys
      // aren't handed out twice.
      key = "analysis/" + project + "/" + std::to_string(segment) + "/" + std::to_string(++nextKey_) + ".mp4";
      keys_[key] = {project, segment};
    }
    // Only the address is escaped. object_key is returned raw, because keys_ and the upload
    // records are searched by the raw form.
    const std::string url = baseUrl + "/oss/" + urlPath(key);
    return Reply::envelope({{"put_url", url}, {"get_url", url}, {"object_key", key}});
  }
  if (l.method == "POST" && l.path == "/desktop/video/analyze") {
    const std::string key = textOf(body, "object_key");
    KeyOwner owner;
    std::function<void(const std::string&, int)> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      bool put = false;
      for (const auto& p : puts_) put = put || p.key == key;
      auto it = keys_.find(key);
      // Both are required: the token route must have handed out the key, and an upload under it
      // must have been recorded.
      if (!put || it == keys_.end()) return Reply::fail("object not uploaded: " + key, 400, 400);
      // Owner and hook are copied because the lock is released before they are used, and a reset
      // in between may clear both.
      owner = it->second;
      hook = hook_;
    }
    // Called without the lock, so a hook may block or call this service, for instance to script
    // the very reply that is picked below.
    if (hook) hook(owner.project, owner.segment);
    std::lock_guard<std::mutex> lk(mu_);
    // Newest upload first: a key uploaded twice is judged by its latest contents, and the break
    // keeps older ones out. A reply found by digest stays in place for later requests.
    for (auto p = puts_.rbegin(); p != puts_.rend(); ++p) {
      if (p->key != key) continue;
      if (auto it = bySha_.find(p->sha256); it != bySha_.end()) return it->second;
      break;
    }
    // A scripted reply is used up by its request: with two queued, the third request gets the
    // default stream. For an unscripted segment, operator[] just adds an empty queue.
    auto& queue = scripted_[owner.project][owner.segment];
    if (!queue.empty()) {
      Reply r = queue.front();
      queue.pop_front();
      return r;
    }
    return streamOf(defaultAnalysis_);
  }
  if (auto r = projectRoute(l, project)) return r;
  if (l.path == "/desktop/chunkedState/get" && l.method == "GET") {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = states_.find(project);
    return Reply::envelope(it == states_.end() ? json::object() : it->second);
  }
  if (l.path == "/desktop/chunkedState/set" && l.method == "POST") {
    std::lock_guard<std::mutex> lk(mu_);
    json st = body.is_object() ? body : json::object();
    // Pushed before the erase, so the history keeps the body as sent while the state loses its
    // project_code. The new state replaces the old one without merging.
    history_[project].push_back(st);
    st.erase("project_code");
    states_[project] = st;
    return Reply::envelope(json::object());
  }
  // Nothing is computed: the stored state comes back as it does from "get", unless the failure
  // switch is on.
  if (l.path == "/desktop/chunkedState/recalibrate" && l.method == "POST") {
    std::lock_guard<std::mutex> lk(mu_);
    if (recalibrateFails_) return Reply::fail("recalibrate unavailable", 500, 200);
    auto it = states_.find(project);
    return Reply::envelope(it == states_.end() ? json::object() : it->second);
  }
  if (l.path == "/desktop/video/analysis/save" && l.method == "POST") {
    std::lock_guard<std::mutex> lk(mu_);
    // push_back turns the null of a new entry into an array. Repeated saves of a segment are all
    // kept.
    saves_[project].push_back(body);
    // Counts the scenes of this body alone, not those stored earlier; a body without a scene list
    // counts as 0.
    std::size_t n = 0;
    if (body.is_object() && body.contains("result") && body["result"].is_object() &&
        body["result"].contains("scenes") && body["result"]["scenes"].is_array())
      n = body["result"]["scenes"].size();
    return Reply::envelope({{"saved", n}});
  }
  if (l.path == "/desktop/video/analysis/saveViolation" && l.method == "POST") {
    std::lock_guard<std::mutex> lk(mu_);
    violations_[project].push_back(body);
    return Reply::envelope(json::object());
  }
  // The resume state and its history stay. The call is counted even if there was nothing to
  // remove.
  if (l.path == "/desktop/video/analysis/clear" && l.method == "POST") {
    std::lock_guard<std::mutex> lk(mu_);
    saves_.erase(project);
    violations_.erase(project);
    ++clears_[project];
    return Reply::envelope(json::object());
  }
  return std::nullopt;
}

// Seeded lists win over those derived from saves. For a project neither seeded nor saved the
// answer is nullopt, not an empty list.
std::optional<Reply> AnalysisService::projectRoute(const Logged& l, const std::string& project) {
  if (l.method != "GET") return std::nullopt;
  std::lock_guard<std::mutex> lk(mu_);
  auto seeded = projects_.find(project);
  const json seed = seeded == projects_.end() ? json::object() : seeded->second;
  if (l.path == "/desktop/project/setting" && l.queryValue("key") == "video_path") {
    if (seeded == projects_.end()) return std::nullopt;
    return Reply::envelope({{"value", seed.value("video_path", "")}});
  }
  if (l.path == "/desktop/project/detail") {
    if (seeded == projects_.end()) return std::nullopt;
    return Reply::envelope({{"project", {{"file_info", seed.value("file_info", "")}}}});
  }
  if (l.path == "/desktop/video/analysis/scenes") {
    if (seed.contains("scenes")) return Reply::envelope({{"scenes", seed["scenes"]}});
    // From the saved results: the latest save of each segment.
    auto saves = saves_.find(project);
    if (seeded == projects_.end() && saves == saves_.end()) return std::nullopt;
    std::map<long long, json> latest;
    if (saves != saves_.end())
      for (const auto& b : saves->second) {
        // Saves are walked in order of arrival, so a later one overwrites: saves of segments 1, 0,
        // 1 leave the second and third, listed as 0, 1. A save without an integer index is left
        // out.
        const json seg = b.is_object() ? b.value("segment_index", b.value("segment_id", json())) : json();
        if (seg.is_number_integer()) latest[seg.get<long long>()] = b;
      }
    return Reply::envelope({{"scenes", flatScenes(latest)}});
  }
  if (l.path == "/desktop/video/analysis/segments") {
    if (seed.contains("segments")) return Reply::envelope({{"segments", seed["segments"]}});
    // From the saved results: a segment spans its scenes.
    json segs = json::array();
    auto saves = saves_.find(project);
    if (seeded == projects_.end() && saves == saves_.end()) return std::nullopt;
    if (saves != saves_.end())
      for (const auto& b : saves->second) {
        const json scenes = b.contains("result") && b["result"].is_object() ? b["result"].value("scenes", json::array())
                                                                              : json::array();
        // front() and back() need a non-empty list, so the emptiness check must stay ahead of
        // them.
        if (!scenes.is_array() || scenes.empty() || !scenes.front().is_object() || !scenes.back().is_object()) continue;
        // Nothing is sorted, so the scenes have to be saved in time order: 1 to 5 s followed by 5
        // to 9 s gives a segment from 1 to 9 s.
        const std::string st = scenes.front().value("start_time", ""), en = scenes.back().value("end_time", "");
        segs.push_back({{"index", b.value("segment_index", 0)}, {"start_time", st}, {"end_time", en}, {"duration", ""}});
      }
    return Reply::envelope({{"segments", segs}});
  }
  return std::nullopt;
}

// GET reads, other methods seed. The setters called below each take the lock for themselves, so a
// seed isn't applied as one atomic step.
Reply AnalysisService::control(const Logged& l) {
  Reply r;
  if (l.method == "GET") {
    // The replace handler puts U+FFFD in place of invalid UTF-8, for example from a logged header,
    // where dump() would otherwise throw.
    r.body = toJson().dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
  }
  const json s = l.bodyJson();
  if (!s.is_object()) return Reply::fail("analysis control wants an object", 400, 400);
  // Must stay ahead of the other keys, so that one request can clear the old data and seed the
  // new.
  if (s.value("reset", false)) reset();
  if (s.contains("sink")) setSinkMode(s.value("sink", false));
  if (s.contains("recalibrateFails")) setRecalibrateFails(s.value("recalibrateFails", false));
  if (s.contains("defaultAnalysis") && s["defaultAnalysis"].is_string()) setDefaultAnalysis(s["defaultAnalysis"]);
  if (s.contains("states") && s["states"].is_object())
    for (auto& [p, st] : s["states"].items()) seedState(p, st);
  if (s.contains("projects") && s["projects"].is_object())
    for (auto& [p, seed] : s["projects"].items()) seedProject(p, seed);
  if (s.contains("analyzeBySha") && s["analyzeBySha"].is_object())
    for (auto& [sha, analysis] : s["analyzeBySha"].items())
      if (analysis.is_string()) scriptAnalyzeBySha(sha, streamOf(analysis.get<std::string>()));
  if (s.contains("analyze") && s["analyze"].is_array()) {
    for (const auto& a : s["analyze"]) {
      Reply rep;
      rep.status = a.value("status", 200);
      // Replaces the whole reply, so it has to come before the fields that are set on top of it.
      if (a.contains("analysis")) rep = streamOf(a.value("analysis", ""));
      if (a.contains("body")) rep.body = a["body"].is_string() ? a["body"].get<std::string>() : a["body"].dump();
      rep.contentType = a.value("contentType", rep.contentType);
      if (a.contains("events"))
        for (const auto& e : a["events"]) rep.chunks.push_back({e.get<std::string>(), a.value("delayMs", 0)});
      if (!rep.chunks.empty() && !a.contains("contentType")) rep.contentType = "text/event-stream";
      // "delayMs" of the script goes to each event's chunk, "replyDelayMs" to the reply as a
      // whole.
      rep.delayMs = a.value("replyDelayMs", 0);
      rep.stall = a.value("stall", false);
      scriptAnalyze(a.value("project", ""), a.value("segment", 0), rep);
    }
  }
  r.body = R"({"ok":true})";
  return r;
}

// Also ends a stall, so waiting uploads go on. An upload still being read adds its record after
// the clearing.
void AnalysisService::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  sink_ = false;
  recalibrateFails_ = false;
  defaultAnalysis_ = defaultAnalysis();
  keys_.clear();
  puts_.clear();
  scripted_.clear();
  bySha_.clear();
  projects_.clear();
  states_.clear();
  history_.clear();
  saves_.clear();
  violations_.clear();
  clears_.clear();
  hook_ = nullptr;
  stallUploads_ = false;
}

// Atomic, since readUpload polls it without the mutex.
void AnalysisService::setUploadStall(bool on) { stallUploads_ = on; }

void AnalysisService::setSinkMode(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  sink_ = on;
}
bool AnalysisService::sinkMode() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sink_;
}
void AnalysisService::scriptAnalyze(const std::string& project, int segment, Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  scripted_[project][segment].push_back(std::move(reply));
}
// A second reply for the same digest replaces the first, whereas scriptAnalyze queues its replies.
void AnalysisService::scriptAnalyzeBySha(const std::string& sha256, Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  bySha_[sha256] = std::move(reply);
}
void AnalysisService::seedProject(const std::string& project, const json& seed) {
  std::lock_guard<std::mutex> lk(mu_);
  // projectRoute calls value() on the seed, which throws on anything but an object.
  projects_[project] = seed.is_object() ? seed : json::object();
}
void AnalysisService::setDefaultAnalysis(const std::string& analysis) {
  std::lock_guard<std::mutex> lk(mu_);
  defaultAnalysis_ = analysis;
}
// Leaves the history alone, which holds only the bodies clients have set.
void AnalysisService::seedState(const std::string& project, const json& state) {
  std::lock_guard<std::mutex> lk(mu_);
  states_[project] = state;
}
void AnalysisService::setRecalibrateFails(bool fails) {
  std::lock_guard<std::mutex> lk(mu_);
  recalibrateFails_ = fails;
}
// An empty function removes the hook. A request that has already copied the old one may still call
// it, so whatever it captures must outlive that request.
void AnalysisService::onAnalyze(std::function<void(const std::string&, int)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hook_ = std::move(hook);
}
// Null marks a project without a state; the HTTP route answers an empty object instead.
json AnalysisService::state(const std::string& project) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = states_.find(project);
  return it == states_.end() ? json() : it->second;
}
json AnalysisService::stateHistory(const std::string& project) const {
  std::lock_guard<std::mutex> lk(mu_);
  return arrayOr(history_, project);
}
json AnalysisService::saves(const std::string& project) const {
  std::lock_guard<std::mutex> lk(mu_);
  return arrayOr(saves_, project);
}
json AnalysisService::violations(const std::string& project) const {
  std::lock_guard<std::mutex> lk(mu_);
  return arrayOr(violations_, project);
}
int AnalysisService::clears(const std::string& project) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = clears_.find(project);
  return it == clears_.end() ? 0 : it->second;
}
std::vector<PutRecord> AnalysisService::puts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return puts_;
}

// restore() looks for these same three names, so the two must change together.
json AnalysisService::kept() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {{"states", states_}, {"saves", saves_}, {"violations", violations_}};
}

// Anything but an object changes nothing. An object replaces all three maps, and a part it lacks
// leaves its map empty.
void AnalysisService::restore(const json& kept) {
  if (!kept.is_object()) return;
  std::lock_guard<std::mutex> lk(mu_);
  const auto byProject = [&kept](const char* k, std::map<std::string, json>& into) {
    into.clear();
    if (kept.contains(k) && kept[k].is_object())
      for (const auto& [project, v] : kept[k].items()) into[project] = v;
  };
  byProject("states", states_);
  byProject("saves", saves_);
  byProject("violations", violations_);
}

json AnalysisService::toJson() const {
  std::lock_guard<std::mutex> lk(mu_);
  json puts = json::array();
  for (const auto& p : puts_)
    puts.push_back({{"key", p.key}, {"length", p.length}, {"sha256", p.sha256}, {"headers", p.headers}});
  // Set to an object explicitly, since an untouched json value would be written as null.
  json clears = json::object();
  for (const auto& [k, v] : clears_) clears[k] = v;
  return {{"puts", puts},         {"states", states_},         {"history", history_},
          {"saves", saves_},      {"violations", violations_}, {"clears", clears},
          {"sink", sink_}};
}

}  // namespace q::fake
