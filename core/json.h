// JSON helpers. Operation results use nlohmann::json (sorted keys); text that reaches JSON may be
// invalid UTF-8 (file names, tool output), so dumping never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace q {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact JSON; invalid UTF-8 becomes U+FFFD instead of an exception.
std::string dumpJson(const json& j);
std::string dumpJson(const ordered_json& j);
// As dumpJson, with '<', '>' and '&' written as \u003c, \u003e, \u0026 (the HTML-safe form).
std::string dumpJsonHtmlSafe(const json& j);
std::string dumpJsonHtmlSafe(const ordered_json& j);
std::string htmlEscapeJsonText(std::string_view compactJson);

// The one JSON decoder. nlohmann copies, compares and dumps values recursively, so a value nested
// a few thousand deep overflows the stack long after it was read; deeper than `maxDepth` is
// refused before anything is built. None on failure, with the reason in *error when given.
constexpr int kJsonNestingCap = 256;
std::optional<json> parseJson(std::string_view text, std::string* error = nullptr, int maxDepth = kJsonNestingCap);
std::optional<ordered_json> parseOrderedJson(std::string_view text, std::string* error = nullptr,
                                             int maxDepth = kJsonNestingCap);
// Deepest bracket nesting of a JSON text (brackets inside strings do not count).
int jsonNestingDepth(std::string_view text);
// For writers of stored JSON: the refusal of a text the decoder would refuse, so that nothing
// stored can fail every later read. None when it fits.
std::optional<std::string> jsonTooDeep(std::string_view text);

// The text decodes (within the cap); nothing is built.
bool isDecodableJson(std::string_view text);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Value or default, without throwing on a wrong type.
std::string jsonString(const json& obj, const char* key, const std::string& def = "");
bool jsonBool(const json& obj, const char* key, bool def = false);

}  // namespace q
