/*
 * Turns loosely shaped texts into typed values, mostly by falling back to an empty or neutral
 * result where the input does not fit. The JSON readers check each member's type before taking it,
 * so a wrong member costs that member and not the whole record. The answer readers peel off fences
 * and surrounding prose before they parse. No state is kept between calls, so they can be made in
 * any order.
 */
#include "roles/answer_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/numbers.h"
#include "shell/text.h"

namespace q {

namespace {

// The fenced block's inner text (an optional "json" tag after the opening fence), if any.
std::optional<std::string> fencedBlock(const std::string& s) {
  const std::size_t open = s.find("```");
  if (open == std::string::npos) return std::nullopt;
  std::size_t i = open + 3;
  // The tag is matched in lower case only. With the fence at the very end, i equals the size,
  // which compare still accepts.
  if (s.compare(i, 4, "json") == 0) i += 4;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  const std::size_t close = s.find("```", i);
  // An unclosed fence gives nothing, and parseAnchorNames then goes on with the whole text.
  if (close == std::string::npos) return std::nullopt;
  return s.substr(i, close - i);
}

std::map<std::string, std::string> textMembers(const json& obj) {
  std::map<std::string, std::string> out;
  // Keys are trimmed, so two that differ only in outer blanks fall together and the later one
  // visited wins. Values that are not strings are dropped.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it->is_string()) out[trimSpace(it.key())] = trimSpace(it->get<std::string>());
  return out;
}

std::optional<double> finitePart(std::string_view p) {
  p = trimAscii(p);
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  auto v = parseDouble(p);
  // Infinity and NaN are refused here, since one such part would spoil the whole sum in
  // parseTimestampSeconds.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Envelope> decodeEnvelope(std::string_view body, std::string* error) {
  std::string perr;
  auto j = parseJson(body, &perr);
  if (!j) {
    if (error) *error = perr;
    return std::nullopt;
  }
  if (!j->is_object()) {
    if (error) *error = std::string("cannot unmarshal ") + j->type_name() + " into envelope";
    return std::nullopt;
  }
  Envelope e;
  // A member that is missing or of another type keeps its default. A fractional code loses its
  // fraction.
  if (auto it = j->find("code"); it != j->end() && it->is_number()) e.code = static_cast<std::int64_t>(it->get<double>());
  if (auto it = j->find("success"); it != j->end() && it->is_boolean()) e.success = it->get<bool>();
  if (auto it = j->find("message"); it != j->end() && it->is_string()) e.message = it->get<std::string>();
  // Data is taken whatever its type; a missing member and an explicit null both leave it null.
  if (auto it = j->find("data"); it != j->end()) e.data = *it;
  return e;
}

roleRecognitionEvidence decodeEvidence(const json& j) {
  roleRecognitionEvidence ev;
  if (!j.is_object()) return ev;
  if (auto s = j.find("suspectedNames"); s != j.end() && s->is_array()) {
    for (const auto& e : *s) {
      if (!e.is_object()) continue;
      std::string name;
      std::int64_t count = 0;
      if (auto n = e.find("name"); n != e.end() && n->is_string()) name = n->get<std::string>();
      if (auto c = e.find("count"); c != e.end() && c->is_number()) count = static_cast<std::int64_t>(c->get<double>());
      // An entry without a usable name is still added, with an empty name; firstChineseSuspect
      // passes over it.
      ev.suspectedNames.emplace_back(std::move(name), count);
    }
  }
  if (auto d = j.find("dialogueExcerpt"); d != j.end() && d->is_string()) ev.dialogueExcerpt = d->get<std::string>();
  return ev;
}

std::map<std::string, roleRecognitionEvidence> decodeEvidenceMap(const std::string& text) {
  std::map<std::string, roleRecognitionEvidence> out;
  auto j = parseJson(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it)
    if (it->is_object()) out[it.key()] = decodeEvidence(*it);
  return out;
}

std::string firstChineseSuspect(const roleRecognitionEvidence& ev) {
  // List order decides; the counts are not compared.
  for (const auto& [name, count] : ev.suspectedNames) {
    const std::string t = trimSpace(name);
    if (!t.empty() && !isEnglishName(t)) return t;
  }
  return "";
}

std::map<std::string, std::string> parseAnchorNames(const std::string& answer) {
  std::string s = trimSpace(answer);
  if (s.empty()) return {};
  if (auto inner = fencedBlock(s)) s = trimSpace(*inner);
  // From the first opening to the last closing brace, so prose around the object is dropped:
  // 'Result: {"a":"b"} done' leaves {"a":"b"}.
  const std::size_t open = s.find('{'), close = s.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  const std::string span = s.substr(open, close - open + 1);
  auto j = parseJson(span);
  if (!j || !j->is_object()) return {};
  // An empty "names" object falls through to the flat reading, where textMembers skips it because
  // it is no string.
  if (auto n = j->find("names"); n != j->end() && n->is_object() && !n->empty()) return textMembers(*n);
  return textMembers(*j);
}

std::string extractCharacterName(const std::string& answer) {
  const std::string a = trimSpace(answer);
  if (a.empty()) return "";
  std::optional<std::string> cand;
  // Sets cand only when the member is a string, so an unset cand means the next reading is tried.
  // An empty string does set it, which ends the search and gives "unknow" below.
  auto fromJson = [&cand](const std::string& text) {
    auto j = parseJson(text);
    if (!j || !j->is_object()) return;
    auto it = j->find("character_name");
    if (it != j->end() && it->is_string()) cand = trimSpace(it->get<std::string>());
  };
  fromJson(a);
  if (!cand) {
    const std::size_t open = a.find('{'), close = a.rfind('}');
    if (open != std::string::npos && close != std::string::npos && open < close) fromJson(a.substr(open, close - open + 1));
  }
  if (!cand) {
    std::string c = a;
    // The tagged fence goes first; removing the bare one first would leave "json" at the front of
    // the name.
    if (c.size() >= 7 && c.compare(0, 7, "```json") == 0) c.erase(0, 7);
    if (c.size() >= 3 && c.compare(0, 3, "```") == 0) c.erase(0, 3);
    if (c.size() >= 3 && c.compare(c.size() - 3, 3, "```") == 0) c.erase(c.size() - 3);
    c = trimSpace(c);
    const std::string strip = "\"'`";
    const std::size_t b = c.find_first_not_of(strip);
    // A text of nothing but quote marks has no first other character and becomes empty.
    c = b == std::string::npos ? "" : c.substr(b, c.find_last_not_of(strip) - b + 1);
    cand = trimSpace(c);
  }
  const std::string low = lowerAscii(*cand);
  // The first two words must be the whole answer, the other phrases may stand anywhere: "Unknown"
  // gives "unknow", but "Unknown Soldier" stays a name.
  if (cand->empty() || low == "unknow" || low == "unknown" || cand->find("无法识别") != std::string::npos ||
      cand->find("未能识别") != std::string::npos || low.find("not recognized") != std::string::npos)
    return "unknow";
  return *cand;
}

double parseTimestampSeconds(std::string_view text, bool* allNumbers) {
  if (allNumbers) *allNumbers = true;
  text = trimAscii(text);
  if (text.empty()) return 0;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  double total = 0, factor = 1;
  // Runs from the right, so the last part is always seconds: "1:02:03.5" gives 3.5 + 2 * 60 + 1 *
  // 3600 = 3723.5.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    auto v = finitePart(*it);
    if (!v && allNumbers) *allNumbers = false;
    total += v.value_or(0) * factor;
    factor *= 60;
  }
  return total;
}

std::pair<bool, double> parseFaceTimestamp(const std::string& name) {
  const std::size_t person = name.find("_person_");
  // In "frame_person_1.jpg" the marker starts at 5, inside the prefix; without the last test,
  // person - 6 would wrap around.
  if (person == std::string::npos || name.rfind("frame_", 0) != 0 || person < 6) return {false, 0};
  const std::string t = name.substr(6, person - 6);
  std::vector<std::string> f;
  for (std::size_t start = 0;;) {
    const std::size_t dash = t.find('-', start);
    f.push_back(t.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (f.size() != 3) return {false, 0};
  auto h = parseInt64(f[0]);
  auto m = parseInt64(f[1]);
  auto s = parseDouble(f[2]);
  if (!h || !m || !s || *h < 0 || *m < 0 || *m > 59) return {false, 0};
  const float sec = static_cast<float>(*s);
  // Tested after the narrowing to float, which can round up: 59.9999999 becomes 60 and is refused.
  // The negated comparisons also turn down NaN.
  if (!(sec >= 0) || !(sec < 60)) return {false, 0};
  return {true, static_cast<double>(*h) * 3600 + static_cast<double>(*m) * 60 + static_cast<double>(sec)};
}

bool isEnglishName(std::string_view text) {
  bool letter = false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    const char32_t c = decodeUtf8(text, i, len);
    // One such character settles it, whatever letters came before: "Neo尼奥" is not English.
    if (c >= 0x4E00 && c <= 0x9FFF) return false;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
  }
  return letter;
}

std::string quotedText(std::string_view text) { return dumpJson(json(std::string(text))); }

bool noListText(const std::string& s) {
  const std::string t = trimCopy(s);
  // The match is exact after trimming, so "[ ]" with a blank inside counts as a list.
  return t.empty() || t == "[]" || t == "null";
}

}  // namespace q
