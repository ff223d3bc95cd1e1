/*
 * Wraps the JSON library so that bad input gives a replacement character, an empty optional or a
 * default instead of an exception. Parsing first runs jsonNestingDepth over the raw text and calls
 * the recursive library only if the depth is within the limit. Dumping replaces invalid UTF-8, and
 * the HTML-safe variants escape the finished dump. The functions share no state.
 */
#include "core/json.h"

#include <algorithm>

namespace q {

std::string dumpJson(const json& j) {
  // Indent -1 selects the compact form, and false leaves non-ASCII characters as they are rather
  // than escaping them.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dumpJson(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string htmlEscapeJsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Inside a compact dump these three characters can only occur in strings, so a plain replace is
// exact.
std::string dumpJsonHtmlSafe(const json& j) { return htmlEscapeJsonText(dumpJson(j)); }
std::string dumpJsonHtmlSafe(const ordered_json& j) { return htmlEscapeJsonText(dumpJson(j)); }

namespace {

std::string depthMessage(int maxDepth) { return "JSON 嵌套超过 " + std::to_string(maxDepth) + " 层"; }

// The depth check must come before J::parse. *error is written only on failure, so a caller cannot
// use it to detect success.
template <class J>
std::optional<J> parseAs(std::string_view text, std::string* error, int maxDepth) {
  if (jsonNestingDepth(text) > maxDepth) {
    if (error != nullptr) *error = depthMessage(maxDepth);
    return std::nullopt;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace

// One pass without recursion, so deep input costs no stack. [{"a":"]"}] gives 2, because the
// bracket inside the string is skipped. Brackets are not matched by kind; malformed text still
// gets a number and is left for the parser to refuse.
int jsonNestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is consumed whatever it is, so an escaped quote does not
      // end the string and an escaped backslash does not escape the quote after it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if ((c == '}' || c == ']') && depth > 0) --depth;
  }
  return deepest;
}

std::optional<json> parseJson(std::string_view text, std::string* error, int maxDepth) {
  return parseAs<json>(text, error, maxDepth);
}

std::optional<ordered_json> parseOrderedJson(std::string_view text, std::string* error, int maxDepth) {
  return parseAs<ordered_json>(text, error, maxDepth);
}

std::optional<std::string> jsonTooDeep(std::string_view text) {
  // Looks at depth alone; text that is malformed but shallow also gets None.
  if (jsonNestingDepth(text) > kJsonNestingCap) return depthMessage(kJsonNestingCap);
  return std::nullopt;
}

bool isDecodableJson(std::string_view text) {
  // The depth test comes first and short-circuits, so accept() never sees text over the cap.
  return jsonNestingDepth(text) <= kJsonNestingCap && json::accept(text.begin(), text.end());
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // len is still 0 for a stray continuation byte or a lead byte of F8 and above. The second test
    // keeps a sequence cut off at the end from being read past the buffer.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
          (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character behind a bad lead survives: E4 41 becomes
      // U+FFFD and "A". The overlong pair C0 AF yields two U+FFFD.
      ++i;
    }
  }
  return out;
}

std::string jsonString(const json& obj, const char* key, const std::string& def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  // A key that is present with another type, null included, is treated like a missing one.
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

bool jsonBool(const json& obj, const char* key, bool def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

}  // namespace q
