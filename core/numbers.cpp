/*
 * Turns numbers into text and back, and trims and lowercases ASCII, without depending on the
 * locale. The conversions rest on to_chars and from_chars. The parsers accept a string only if all
 * of it is the number and do not skip blanks, so padded input has to go through trimAscii first.
 */
#include "core/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace q {

std::string formatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits; with sign and point that leaves room for 201
  // decimals. If the text does not fit, to_chars reports an error and the result is "0".
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "0";
  std::string out(buf, r.ptr);
  // printf writes "-0.000" for tiny negatives too; keep that behaviour.
  return out;
}

std::string formatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, so
  // 0.1 gives "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::string formatPadded(std::int64_t v, int width) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  std::string digits(buf, r.ptr);
  std::string out;
  if (v < 0) out += '-';
  // The sign counts towards the width: -5 at width 4 has one digit and a pad of 2, giving "-005".
  // A number wider than the width is written in full.
  const int pad = width - static_cast<int>(digits.size()) - (v < 0 ? 1 : 0);
  if (pad > 0) out.append(static_cast<std::size_t>(pad), '0');
  out += digits;
  return out;
}

std::optional<double> parseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // from_chars does not accept a leading plus, so it is removed here.
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched on overflow; strtod would give +-Inf or 0.
    return std::nullopt;
  }
  // The pointer test refuses trailing characters such as "12abc". from_chars also reads "inf" and
  // "nan", so the result need not be finite.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, 10);
  // A lone "+" leaves an empty body, which from_chars reports as invalid.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseInt64Saturating(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // Checking the digits first means that an out-of-range result below can only come from size; a
  // long number with a letter at its end is refused, not clamped.
  for (char c : body) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  std::string full = neg ? "-" + std::string(body) : std::string(body);
  auto r = std::from_chars(full.data(), full.data() + full.size(), v, 10);
  if (r.ec == std::errc::result_out_of_range) {
    // "-99999999999999999999" gives the smallest int64 and the same digits without the sign the
    // largest.
    return neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// The result points into the caller's characters and is valid only as long as they are; trimCopy
// gives an owned string.
std::string_view trimAscii(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimCopy(std::string_view s) { return std::string(trimAscii(s)); }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  // Bytes outside A to Z stay untouched, so UTF-8 sequences come through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace q
