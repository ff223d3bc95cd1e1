// Pieces of serving files over HTTP that we parse ourselves: the "Range" header and HTTP dates.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class RangeParse {
  None,        // no header: the whole content
  Ok,          // satisfiable ranges in `ranges`
  Invalid,     // malformed
  NoOverlap,   // well-formed, but no range overlaps the content
};

struct RangeParseResult {
  RangeParse kind = RangeParse::None;
  std::vector<ByteRange> ranges;
};

// Parses a "Range" header value ("bytes=0-99,-500,1000-") against a content of `size` bytes.
// Ranges are clipped to the content; ranges that start past the end are dropped (all dropped:
// NoOverlap). Values too large for 64 bits are Invalid.
RangeParseResult parseByteRanges(std::string_view header, std::int64_t size);

// "Mon, 02 Jan 2006 15:04:05 GMT" of a UTC second count.
std::string formatHttpDate(std::time_t t);
// Accepts the three forms HTTP allows (IMF-fixdate, RFC 850, asctime); none when malformed.
std::optional<std::time_t> parseHttpDate(std::string_view s);

}  // namespace q
