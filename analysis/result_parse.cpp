/*
 * Turns the answer of the analysis into a payload object and a list of scene records, and handles
 * the time texts inside them. parseChunkAnalysisResult reads the envelope and hands its "data" to
 * parseAnalysisPayload, which searches nested objects, lists and encoded strings through
 * findAnalysisPayload. That search and normalizeAnalysisJSONString take turns when JSON sits
 * inside strings. The time functions work in seconds, and adjustSceneSliceAbsoluteTime uses them
 * to move clip times to film times. The functions keep no state between calls.
 */
#include "analysis/result_parse.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/protocol_errors.h"
#include "core/numbers.h"
#include "media/timetext.h"

namespace q {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The answer is a view into the caller's text and must not outlive it. A text of nothing but
// spaces gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// substr stops at the end of the text, so a text shorter than the prefix compares as different and
// does not throw.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A decimal number the way the time texts carry them; not a number, NaN and infinity read as 0.
double partValue(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto v = parseDouble(s);
  if (!v || !std::isfinite(*v)) return 0;
  return *v;
}

bool hasObjectMember(const json& list) {
  for (const auto& m : list)
    if (m.is_object()) return true;
  return false;
}

// A key that is absent, not a string or empty stays as it is. `t` refers to the very string that
// is replaced, so its value has to be read before the assignment. With onlyNonNegative a time
// below 0 is left unshifted.
void shiftTimeKey(json& obj, const char* key, double offset, bool onlyNonNegative) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return;
  const std::string& t = it->get_ref<const std::string&>();
  if (t.empty()) return;
  const double v = parseFlexibleTime(t);
  if (onlyNonNegative && v < 0) return;
  *it = formatSeconds(v + offset);
}

}  // namespace

// The pointer leads into `payload` and is good only as long as that value lives unchanged.
const json* analysisSceneList(const json& payload) {
  if (!payload.is_object()) return nullptr;
  for (const char* k : {"scenes", "sences"}) {
    auto it = payload.find(k);
    if (it != payload.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

// Brings a value to a text that can be parsed as JSON. Code fences and surrounding words are
// dropped by keeping what lies from the first "{" to the last "}": Here: {"a":1} done. becomes
// {"a":1}. A text without such a pair is returned trimmed, for the parser to judge.
std::string normalizeAnalysisJSONString(const json& value) {
  if (value.is_null()) return "{}";
  if (!value.is_string()) return dumpJson(value);
  std::string_view s = trimSpace(value.get_ref<const std::string&>());
  if (s.size() > 6 && startsWith(s, "```json")) s.remove_prefix(7);
  if (s.size() > 6 && startsWith(s, "```JSON")) s.remove_prefix(7);
  if (s.size() > 2 && startsWith(s, "```")) s.remove_prefix(3);
  if (s.size() > 2 && s.substr(s.size() - 3) == "```") s.remove_suffix(3);
  s = trimSpace(s);
  const auto open = s.find('{');
  const auto close = s.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    return std::string(s.substr(open, close - open + 1));
  return std::string(s);
}

// Searches depth first and answers the first object whose scene list holds at least one object.
// For {"choices":[{"message":{"content":"{\"scenes\":[{}]}"}}]} it passes the list at depth 1, the
// message at 3 and the string at 4, and finds the decoded object at 5. The depth limit bounds the
// recursion, as strings may hold further JSON.
std::optional<json> findAnalysisPayload(const json& value, int depth) {
  if (depth > 12 || value.is_null()) return std::nullopt;
  if (value.is_object()) {
    if (const json* list = analysisSceneList(value); list != nullptr && hasObjectMember(*list)) return value;
    static constexpr std::string_view kPreferred[] = {"analysis", "content", "text",    "result",
                                                      "data",     "output",  "choices", "message"};
    // These names go first, so a scene list below one of them wins over a list below some other
    // member, whatever the order in the object.
    for (std::string_view k : kPreferred) {
      auto it = value.find(k);
      if (it == value.end()) continue;
      if (auto found = findAnalysisPayload(*it, depth + 1)) return found;
    }
    // A preferred member was searched in full above: searching it again at every level made the
    // work grow with 2^depth.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::find(std::begin(kPreferred), std::end(kPreferred), it.key()) != std::end(kPreferred)) continue;
      if (auto found = findAnalysisPayload(*it, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& m : value)
      if (auto found = findAnalysisPayload(m, depth + 1)) return found;
    return std::nullopt;
  }
  if (value.is_string()) {
    // Only a text with an object in it can hold the analysis: skip decoding the others.
    if (value.get_ref<const std::string&>().find('{') == std::string::npos) return std::nullopt;
    auto decoded = parseJson(normalizeAnalysisJSONString(value));
    if (!decoded) return std::nullopt;
    return findAnalysisPayload(*decoded, depth + 1);
  }
  return std::nullopt;
}

// When the search finds no filled scene list, the value itself is accepted if it decodes to an
// object. {"scenes":[]} and null, which reads as {}, therefore succeed here, and it is up to the
// caller to notice that there are no scenes.
Result<json> parseAnalysisPayload(const json& value) {
  if (auto found = findAnalysisPayload(value, 0)) return std::move(*found);
  std::string err;
  auto decoded = parseJson(normalizeAnalysisJSONString(value), &err);
  if (!decoded) return Error(err);
  if (!decoded->is_object()) return Error(std::string("cannot unmarshal ") + decoded->type_name() + " into object");
  return std::move(*decoded);
}

ChunkAnalysis parseChunkAnalysisResult(std::string_view text) {
  ChunkAnalysis out;
  std::string err;
  auto env = parseJson(text, &err);
  if (!env) {
    out.error = Error(err);
    return out;
  }
  if (!env->is_object()) {
    out.error = Error(std::string("cannot unmarshal ") + env->type_name() + " into the result");
    return out;
  }
  auto success = env->find("success");
  // Only a real boolean true counts as success; a missing key, 1 or "true" leads to the error
  // branch below.
  if (success != env->end() && success->is_boolean() && success->get<bool>()) {
    auto data = env->find("data");
    auto payload = parseAnalysisPayload(data == env->end() ? json() : *data);
    if (!payload.ok()) {
      out.error = payload.error();
      return out;
    }
    out.payload = std::move(payload.value());
    if (const json* list = analysisSceneList(out.payload)) {
      for (const auto& m : *list)
        if (m.is_object()) out.scenes.push_back(m);
    }
    // The payload stays set beside this error, so the caller can still use the rest of the answer.
    if (out.scenes.empty()) out.error = Error("分析结果中没有scenes");
    return out;
  }
  std::string message = jsonString(*env, "error");
  // An envelope without an error text is reported with its whole text, so the message is not
  // empty.
  if (message.empty()) message = std::string(text);
  if (jsonBool(*env, "insufficient_tokens")) out.error = insufficientTokensError(message);
  else out.error = Error(message);
  return out;
}

// Reads a time text as seconds: "90" and "1:30" give 90, "01:02:03" gives 3723. Text that is no
// number counts as 0, so a caller can't tell it from a real zero.
double parseFlexibleTime(std::string_view text) {
  const std::string_view s = trimSpace(text);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const auto c = s.find(':', from);
    parts.push_back(s.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from));
    if (c == std::string_view::npos) break;
    from = c + 1;
  }
  if (parts.size() == 2) return partValue(parts[0]) * 60 + partValue(parts[1]);
  if (parts.size() == 3) {
    const double x = partValue(parts[0]), y = partValue(parts[1]);
    const std::string_view z = parts[2];
    const bool millis = z.size() == 3 && std::all_of(z.begin(), z.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A last part of exactly three digits is read as milliseconds after minutes and seconds:
    // "01:02:500" is 60 + 2 + 0.5 = 62.5.
    if (millis && x > 0 && y >= 0 && y < 60) return x * 60 + y + partValue(z) / 1000;
    return x * 3600 + y * 60 + partValue(z);
  }
  const double v = partValue(s);
  // A bare number above 1000000 is taken as milliseconds: 1500000 gives 1500 s.
  return v > 1000000 ? v / 1000 : v;
}

// Tries a non-empty start_time text first, then a numeric start_ms, then a numeric start_time. A
// record with none of them starts at 0.
double parseAnalysisSceneStart(const json& scene) {
  if (!scene.is_object()) return 0;
  auto st = scene.find("start_time");
  if (st != scene.end() && st->is_string() && !st->get_ref<const std::string&>().empty())
    return parseFlexibleTime(st->get_ref<const std::string&>());
  auto ms = scene.find("start_ms");
  if (ms != scene.end() && ms->is_number()) return ms->get<double>() / 1000;
  if (st != scene.end() && st->is_number()) {
    const double v = st->get<double>();
    return v > 1000000 ? v / 1000 : v;
  }
  return 0;
}

void adjustSceneSliceAbsoluteTime(json& scenes, double offset) {
  if (!scenes.is_array() || scenes.empty() || !(offset > 0)) return;
  const double s = parseAnalysisSceneStart(scenes.front());
  // The first scene decides for the whole list. With an offset of 600, a first start of 5 means
  // clip times, and 5 becomes 605; a first start of 599 or more is taken as film time and nothing
  // moves. This also keeps a second call from shifting such a list again.
  if (s > 1200 || s >= offset - 1) return;
  for (auto& rec : scenes) {
    if (!rec.is_object()) continue;
    shiftTimeKey(rec, "start_time", offset, false);
    shiftTimeKey(rec, "end_time", offset, false);
    if (auto sb = rec.find("storyboard"); sb != rec.end() && sb->is_array()) {
      for (auto& shot : *sb) {
        if (!shot.is_object()) continue;
        shiftTimeKey(shot, "start_time", offset, true);
        shiftTimeKey(shot, "end_time", offset, true);
      }
    }
    if (auto subs = rec.find("subtitles"); subs != rec.end() && subs->is_array()) {
      for (auto& line : *subs)
        if (line.is_object()) shiftTimeKey(line, "appear_time", offset, true);
    }
  }
}

json deepCopySceneMapsSubset(const json& scenes, long n) {
  json out = json::array();
  // A count of 0 or less has to leave before the cast below, which would turn a negative number
  // into a huge one. A count beyond the list gives the whole list.
  if (n <= 0 || !scenes.is_array() || scenes.empty()) return out;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), scenes.size());
  for (std::size_t i = 0; i < count; ++i) out.push_back(scenes[i]);  // json values copy deeply
  return out;
}

bool isAnalysisViolation(std::string_view errorText) {
  const std::string low = lowerAscii(errorText);
  for (const char* w : {"datainspectionfailed", "data_inspection_failed", "inappropriate content", "content security"})
    if (low.find(w) != std::string::npos) return true;
  // The Chinese words have no letter case, so they are looked for in the text as it came.
  return errorText.find("内容安全") != std::string_view::npos || errorText.find("违规") != std::string_view::npos;
}

// Answers what follows the marker up to the end of the text, trimmed. Without the marker the
// answer is empty, which resplitViolation takes as a rejection without a known position.
std::string extractViolationContext(std::string_view errorText) {
  static constexpr std::string_view kMarker = " | 违规位置前内容: ";
  const auto at = errorText.find(kMarker);
  if (at == std::string_view::npos) return "";
  return std::string(trimSpace(errorText.substr(at + kMarker.size())));
}

}  // namespace q
