/*
 * Turns HTTP "Range" values and dates into numbers, and times back into header text. Range text is
 * split at commas and clipped against the content size, giving start and length pairs plus a
 * verdict. Date text is matched by its fixed positions to one of three layouts, whose fields fill
 * a tm that finish() checks and converts as UTC. Malformed input comes back as Invalid or an empty
 * optional, and no state is kept between calls.
 */
#include "core/http_range.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace q {

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Non-empty decimal digits that fit into int64.
std::optional<std::int64_t> parseCount(std::string_view s) {
  // Without this an empty string would count as 0, and "bytes=-" would pass as a suffix of no
  // bytes.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. 9223372036854775807 still
    // passes; with a last digit of 8 the limit drops to 922337203685477579 and the value is
    // refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Starts at Sunday to match tm_wday, which formatHttpDate uses as the index.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[static_cast<std::size_t>(i)]) return i;
  return -1;
}

// The cap of four digits keeps v far from overflow. out is written on success alone, and no sign
// is accepted, so a result is never negative.
bool digits(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "HH:MM:SS"
bool clock(std::string_view s, std::tm& tm) {
  // The size test comes first, so the indexing and substr calls below stay inside the string.
  // Ranges are left to finish(): "99:99:99" passes here.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  return digits(s.substr(0, 2), tm.tm_hour) && digits(s.substr(3, 2), tm.tm_min) &&
         digits(s.substr(6, 2), tm.tm_sec);
}

std::optional<std::time_t> finish(std::tm& tm) {
  static constexpr int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February may have 29 days here, and second 60 admits a leap second. Years before 1900 give a
  // negative tm_year and are refused.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > kMonthDays[tm.tm_mon] ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_year < 0)
    return std::nullopt;
  tm.tm_isdst = 0;
  std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

bool isDayName(std::string_view s, bool longForm) {
  for (std::size_t i = 0; i < 7; ++i)
    if (s == (longForm ? kLongDays[i] : kDays[i])) return true;
  return false;
}

}  // namespace

// Works through the list from left to right. With a size of 800, "bytes=0-99,-500,1000-" gives {0,
// 100} and {300, 500}; the third range starts past the end and is dropped, yet the result is still
// Ok.
RangeParseResult parseByteRanges(std::string_view header, std::int64_t size) {
  RangeParseResult out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    out.kind = RangeParse::Invalid;
    return out;
  }
  std::string_view rest = header.substr(kPrefix.size());
  bool noOverlap = false;
  // One malformed range voids the whole header, so ranges already collected are cleared too.
  auto invalid = [&] {
    out.kind = RangeParse::Invalid;
    out.ranges.clear();
    return out;
  };
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view part = trimSpaces(rest.substr(0, comma));
    // Empty list elements, as in "bytes=0-1,,4-5", are skipped rather than refused.
    if (!part.empty()) {
      // Splits at the first dash, so in "5--3" the second one lands in b, where parseCount rejects
      // it.
      const std::size_t dash = part.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view a = trimSpaces(part.substr(0, dash));
      std::string_view b = trimSpaces(part.substr(dash + 1));
      ByteRange r;
      if (a.empty()) {
        // Suffix form: the last b bytes.
        auto n = parseCount(b);
        if (!n) return invalid();
        // A suffix longer than the content means all of it. The length is 0 for "-0" or for empty
        // content, which counts as no overlap.
        std::int64_t len = *n > size ? size : *n;
        if (len == 0) {
          noOverlap = true;
        } else {
          r.start = size - len;
          r.length = len;
          out.ranges.push_back(r);
        }
      } else {
        auto s = parseCount(a);
        if (!s) return invalid();
        if (*s >= size) {
          noOverlap = true;
        } else {
          r.start = *s;
          if (b.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseCount(b);
            if (!e || *s > *e) return invalid();
            // The last position is inclusive, hence the + 1 below: "0-99" is 100 bytes, and
            // "700-999" of 800 ends at 799 with a length of 100.
            std::int64_t end = *e >= size ? size - 1 : *e;
            r.length = end - r.start + 1;
          }
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.ranges.empty()) {
    // A list holding nothing but empty elements ends as None, the same as having no header.
    out.kind = noOverlap ? RangeParse::NoOverlap : RangeParse::None;
    return out;
  }
  out.kind = RangeParse::Ok;
  return out;
}

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  // Only digits and fixed English names: independent of the process locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  std::tm tm{};
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s[25] == ' ' && s.substr(26) == "GMT") {
    int year = 0;
    if (!isDayName(s.substr(0, 3), false) || !digits(s.substr(5, 2), tm.tm_mday) ||
        (tm.tm_mon = monthIndex(s.substr(8, 3))) < 0 || !digits(s.substr(12, 4), year) ||
        !clock(s.substr(17, 8), tm))
      return std::nullopt;
    tm.tm_year = year - 1900;
    return finish(tm);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const std::size_t comma = s.find(", "); comma != std::string_view::npos && comma >= 6 &&
                                              isDayName(s.substr(0, comma), true)) {
    std::string_view r = s.substr(comma + 2);
    if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r[18] != ' ' || r.substr(19) != "GMT")
      return std::nullopt;
    int yy = 0;
    if (!digits(r.substr(0, 2), tm.tm_mday) || (tm.tm_mon = monthIndex(r.substr(3, 3))) < 0 ||
        !digits(r.substr(7, 2), yy) || !clock(r.substr(10, 8), tm))
      return std::nullopt;
    // Two-digit years from 69 up belong to the 1900s, the rest to the 2000s: 94 stays 94 (1994),
    // 06 becomes 106 (2006).
    tm.tm_year = yy >= 69 ? yy : yy + 100;
    return finish(tm);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    std::string_view day = s.substr(8, 2);
    // This form pads a one-digit day with a space, which digits() would refuse.
    if (day[0] == ' ') day.remove_prefix(1);
    int year = 0;
    if (!isDayName(s.substr(0, 3), false) || (tm.tm_mon = monthIndex(s.substr(4, 3))) < 0 ||
        !digits(day, tm.tm_mday) || !clock(s.substr(11, 8), tm) || !digits(s.substr(20, 4), year))
      return std::nullopt;
    tm.tm_year = year - 1900;
    return finish(tm);
  }
  return std::nullopt;
}

}  // namespace q
