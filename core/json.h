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

// Parse without exceptions; none on failure, with the parser's message in *error when given.
std::optional<json> parseJson(std::string_view text, std::string* error = nullptr);
std::optional<ordered_json> parseOrderedJson(std::string_view text, std::string* error = nullptr);
// For text from the back end or an AI: nlohmann copies and dumps recursively, so a value nested
// deeper than `maxDepth` is refused before it is built.
constexpr int kJsonNestingCap = 256;
std::optional<json> parseJsonCapped(std::string_view text, std::string* error = nullptr,
                                    int maxDepth = kJsonNestingCap);
// Deepest bracket nesting of a JSON text (brackets inside strings do not count).
int jsonNestingDepth(std::string_view text);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Value or default, without throwing on a wrong type.
std::string jsonString(const json& obj, const char* key, const std::string& def = "");
bool jsonBool(const json& obj, const char* key, bool def = false);

}  // namespace q
