/*
 * Turns a count of seconds into padded hour, minute and second text, and turns colon-separated
 * text back into seconds.
 */
#include "media/timetext.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/numbers.h"

namespace q {

namespace {

// printf's "%0Nd"/"%0N.3f" zero padding: zeros go after a leading minus sign.
std::string zeroPad(std::string s, std::size_t width) {
  if (s.size() >= width) return s;
  const std::size_t at = (!s.empty() && s[0] == '-') ? 1 : 0;
  s.insert(at, width - s.size(), '0');
  return s;
}

}  // namespace

std::string formatSeconds(double seconds) {
  // Values without a whole-second part (NaN, infinities, beyond 64 bits) print as zero.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) seconds = 0;
  const auto s = static_cast<std::int64_t>(seconds);  // truncated toward zero
  const std::int64_t hours = s / 3600;
  const std::int64_t minutes = (s % 3600) / 60;
  // Taken from the double rather than from s, so the fraction survives: 3725.5 has s = 3725, hours
  // 1, minutes 125 / 60 = 2 and rest 5.5, which is padded to 05.500.
  const double rest = seconds - static_cast<double>(hours) * 3600 - static_cast<double>(minutes) * 60;
  return zeroPad(std::to_string(hours), 2) + ":" + zeroPad(std::to_string(minutes), 2) + ":" +
         zeroPad(formatFixed(rest, 3), 6);
}

double parseTimeToSeconds(std::string_view text) {
  std::string_view t = trimAscii(text);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // n colons give n + 1 fields, empty ones included. Text without a colon gives a single field, so
  // "90" ends as 0 below, not as 90 seconds.
  for (;;) {
    const std::size_t colon = t.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(t.substr(start));
      break;
    }
    fields.push_back(t.substr(start, colon - start));
    start = colon + 1;
  }
  auto num = [](std::string_view f) { return parseDouble(f).value_or(0.0); };
  if (fields.size() == 2) return num(fields[0]) * 60 + num(fields[1]);
  if (fields.size() == 3) return num(fields[0]) * 3600 + num(fields[1]) * 60 + num(fields[2]);
  return 0;
}

}  // namespace q
