/*
 * Writes version files in one fixed text form and edits that form by byte ranges. The scanner
 * walks a text once and records where each top-level object begins and ends, giving up at the
 * first byte the dump would not have written. spliceVersions then copies the bytes around one
 * element, using text from dumpVersionElement for a new or changed one. The spans are plain
 * offsets, so they hold only for the very text they were scanned from.
 */
#include "writing/version_file.h"

#include <memory>

namespace q {

namespace {

// Escapes on the way out (piece by piece, through htmlEscapeJsonText), so a 10 MB file is never
// held twice as text.
class HtmlSafeOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit HtmlSafeOutput(std::string& out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  // Single characters come through here too, so there is one place that escapes. In JSON the three
  // characters can stand only inside strings, so a piece can be escaped without knowing its
  // context.
  void write_characters(const char* s, std::size_t n) override {
    const std::string_view piece(s, n);
    if (piece.find_first_of("<>&") == std::string_view::npos) out_.append(piece);
    else out_ += htmlEscapeJsonText(piece);
  }

 private:
  std::string& out_;
};

// Also bounds the scanner's recursion, whatever the text holds.
constexpr int kMaxDepth = 64;  // deeper files take the slow way

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Checks the text against the one form the dump writes; every doubt answers false.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view s) : s_(s) {}

  // For "[\n  {}\n]" the one span is begin 4, end 6. An empty list of spans means "[]", which is
  // not the same as none.
  std::optional<std::vector<ElementSpan>> topArray() {
    std::vector<ElementSpan> spans;
    if (!take('[')) return std::nullopt;
    if (take(']')) return p_ == s_.size() ? std::optional(spans) : std::nullopt;
    for (;;) {
      if (!newlineIndent(1) || peek() != '{') return std::nullopt;
      const std::size_t begin = p_;
      if (!object(1)) return std::nullopt;
      spans.push_back({begin, p_});
      // The next round demands a new line and an object, so a trailing comma fails.
      if (take(',')) continue;
      if (!newlineIndent(0) || !take(']')) return std::nullopt;
      break;
    }
    // Even a final line break is refused, since the dump writes none.
    if (p_ != s_.size()) return std::nullopt;
    return spans;
  }

 private:
  // At the end this gives '\0', which value() hands to number(), where it fails for want of a
  // digit.
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool take(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view t) {
    if (s_.substr(p_, t.size()) != t) return false;
    p_ += t.size();
    return true;
  }
  // Takes a line break and exactly two blanks per level, four at depth 2. A further blank is left
  // in place and fails the test for the next token.
  bool newlineIndent(int depth) {
    if (!take('\n')) return false;
    const std::size_t n = static_cast<std::size_t>(depth) * 2;
    if (s_.size() - p_ < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (s_[p_ + i] != ' ') return false;
    p_ += n;
    return true;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(int depth) {
    if (!take('{')) return false;
    // The dump writes an empty object as "{}" with no line break inside.
    if (take('}')) return true;
    std::string_view last;
    bool first = true;
    for (;;) {
      std::string_view key;
      if (!newlineIndent(depth + 1) || !string(&key)) return false;
      // Keys come out of the tree in byte order, each once.
      if (!first && !(last < key)) return false;
      first = false;
      last = key;
      if (!literal(": ") || !value(depth + 1)) return false;
      if (take(',')) continue;
      return newlineIndent(depth) && take('}');
    }
  }

  bool array(int depth) {
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      if (!newlineIndent(depth + 1) || !value(depth + 1)) return false;
      if (take(',')) continue;
      return newlineIndent(depth) && take(']');
    }
  }

  // Whole numbers of up to 18 digits only: the dump writes other numbers in forms not checked here.
  bool number() {
    const bool negative = take('-');
    const std::size_t start = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    // Eighteen digits always fit a signed 64-bit integer, so such a number is dumped again digit
    // for digit.
    const std::size_t digits = p_ - start;
    if (digits == 0 || digits > 18) return false;
    if (s_[start] == '0' && (digits > 1 || negative)) return false;  // "-0" reads back as 0
    const char next = peek();
    // "1.5" stops at the point and is refused here. Other stray bytes fail in the caller, which
    // expects a comma or a line break.
    return next != '.' && next != 'e' && next != 'E';
  }

  // A string as the dump escapes it. With `plainKey`, the string may hold no escape at all (its
  // raw bytes are then its value, for the key order test).
  bool string(std::string_view* plainKey) {
    if (!take('"')) return false;
    const std::size_t start = p_;
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t n = s_.size();
    while (p_ < n) {
      const unsigned char c = u[p_];
      if (c == '"') {
        if (plainKey != nullptr) *plainKey = s_.substr(start, p_ - start);
        ++p_;
        return true;
      }
      // The dump would have escaped these, so a raw one shows that the text came from elsewhere.
      if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
      if (c == '\\') {
        if (plainKey != nullptr || !escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      // Malformed bytes would be replaced in a new dump, so they cannot count as the written form.
      if (!utf8()) return false;
    }
    return false;
  }

  // Takes only escapes the dump produces: "\/" is refused because a slash is written plain.
  bool escape() {
    if (p_ + 1 >= s_.size()) return false;
    const char e = s_[p_ + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      p_ += 2;
      return true;
    }
    if (e != 'u' || p_ + 6 > s_.size()) return false;
    const std::string_view hex = s_.substr(p_ + 2, 4);
    for (char h : hex)
      if (!isHex(h)) return false;
    const int v = (hexValue(hex[0]) << 12) | (hexValue(hex[1]) << 8) | (hexValue(hex[2]) << 4) | hexValue(hex[3]);
    const bool control = v < 0x20 && v != 0x08 && v != 0x09 && v != 0x0a && v != 0x0c && v != 0x0d;
    if (!control && v != '<' && v != '>' && v != '&') return false;
    p_ += 6;
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, surrogates or values past U+10FFFF).
  bool utf8() {
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t left = s_.size() - p_;
    const unsigned char c = u[p_];
    // The bounds default to the full continuation range; some lead bytes narrow the second byte,
    // so E0 80 is refused as overlong and ED A0 as a surrogate.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && u[p_ + i] >= lo && u[p_ + i] <= hi;
    };
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) len = cont(1) ? 2 : 0;
    else if (c == 0xE0) len = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = cont(1) && cont(2) ? 3 : 0;
    else if (c == 0xED) len = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (c == 0xF0) len = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) len = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (c == 0xF4) len = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (len == 0) return false;
    p_ += len;
    return true;
  }

  // p_ never passes s_.size(), which the substr calls and the subtractions of lengths rely on.
  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

void dumpIndentedHtmlSafe(const json& j, std::string& out, unsigned currentIndent) {
  nlohmann::detail::serializer<json> s(std::make_shared<HtmlSafeOutput>(out), ' ', json::error_handler_t::replace);
  // Characters beyond ASCII stay raw, and invalid UTF-8 is replaced instead of throwing.
  s.dump(j, true, false, 2, currentIndent);
}

std::optional<std::vector<ElementSpan>> canonicalElementSpans(std::string_view text) {
  return CanonicalScanner(text).topArray();
}

std::string dumpVersionElement(const json& element) {
  // The element alone, dumped as the whole file would dump it: one level in.
  std::string out;
  // Indent 2 puts members at four blanks and the closing brace at two. The opening brace gets no
  // blanks of its own; they come from the text around it.
  dumpIndentedHtmlSafe(element, out, 2);
  return out;
}

// For an append `element` must not be null. The result is again in the written form, so the next
// change can scan it.
std::string spliceVersions(std::string_view text, const std::vector<ElementSpan>& spans, std::size_t index,
                           const std::string* element) {
  const std::size_t n = spans.size();
  std::string out;
  out.reserve(text.size() + (element != nullptr ? element->size() + 8 : 0));
  if (index >= n) {  // append
    if (n == 0) return "[\n  " + *element + "\n]";
    // Drops the closing "\n]", which is written again after the new element.
    out.append(text.substr(0, spans[n - 1].end));
    out += ",\n  ";
    out += *element;
    out += "\n]";
    return out;
  }
  if (element != nullptr) {
    out.append(text.substr(0, spans[index].begin));
    out += *element;
    out.append(text.substr(spans[index].end));
    return out;
  }
  // Cutting out the only element would leave a line break between the brackets, which the scanner
  // refuses.
  if (n == 1) return "[]";
  // Removing b from a, b, c joins the text before b to the text from c on, so the separator after
  // a now leads to c.
  if (index + 1 < n) {  // the element and the separator after it
    out.append(text.substr(0, spans[index].begin));
    out.append(text.substr(spans[index + 1].begin));
  } else {  // the last one and the separator before it
    // With nothing after it, the cut starts at the end of the previous element, so no comma is
    // left before the closing bracket.
    out.append(text.substr(0, spans[index - 1].end));
    out.append(text.substr(spans[index].end));
  }
  return out;
}

}  // namespace q
