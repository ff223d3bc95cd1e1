// Readers of the texts that come from the back end, the AI and the page: JSON with a nesting
// cap, the back end's envelope, naming answers, role evidence, time texts and face-crop times,
// and the English-name test. Pure functions (fuzzed).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace q {

// The back end's envelope as the naming paths read it.
struct Envelope {
  std::int64_t code = 0;
  bool success = false;
  std::string message;
  json data;
};
// An object with optional "code", "success", "message", "data"; none when the text is not such.
std::optional<Envelope> decodeEnvelope(std::string_view body, std::string* error = nullptr);

// What the page gathered for one role key.
struct roleRecognitionEvidence {
  std::vector<std::pair<std::string, std::int64_t>> suspectedNames;  // name, count
  std::string dialogueExcerpt;
};
// One record ("suspectedNames", "dialogueExcerpt"); members of the wrong type are left out.
roleRecognitionEvidence decodeEvidence(const json& j);
// By role key; empty, "{}", "null" or undecodable text is no evidence.
std::map<std::string, roleRecognitionEvidence> decodeEvidenceMap(const std::string& text);
// The first suspected name that is neither blank nor English, trimmed; "" when none.
std::string firstChineseSuspect(const roleRecognitionEvidence& ev);

// Role key -> name from a naming answer (a fenced block, a {"names": {...}} object or a flat one).
std::map<std::string, std::string> parseAnchorNames(const std::string& answer);
// The character name of a search answer; "unknow" when it names none.
std::string extractCharacterName(const std::string& answer);

// "h:m:s", "m:s", "s" or more parts, each part 60 times its right neighbour's unit. A part that is
// no finite number counts 0; `allNumbers` (when given) tells whether every part was one.
double parseTimestampSeconds(std::string_view text, bool* allNumbers = nullptr);
// Film seconds of a face crop's name ("frame_00-01-02.500_person_1.jpg" -> 62.5).
std::pair<bool, double> parseFaceTimestamp(const std::string& name);

// At least one ASCII letter and no character of U+4E00..U+9FFF.
bool isEnglishName(std::string_view text);
// A text in double quotes with quotes, backslashes and control characters escaped (for logs).
std::string quotedText(std::string_view text);
// An answer that holds no list: empty, "[]" or "null" once trimmed.
bool noListText(const std::string& s);

}  // namespace q
