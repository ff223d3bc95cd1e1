#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/http_range.h"

// The first 8 bytes give the content size; the rest is the header value (and an HTTP date).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t contentSize = 0;
  if (size >= 8) {
    std::memcpy(&contentSize, data, 8);
    data += 8;
    size -= 8;
  }
  if (contentSize < 0) contentSize = -(contentSize + 1);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = q::parseByteRanges(text, contentSize);
  std::int64_t sum = 0;
  for (const auto& b : r.ranges) {
    // Every range lies inside the content and is not empty.
    if (b.start < 0 || b.length <= 0 || b.start >= contentSize || b.length > contentSize - b.start) __builtin_trap();
    sum += b.length > INT64_MAX - sum ? 0 : b.length;
  }
  if ((r.kind == q::RangeParse::Ok) != !r.ranges.empty()) __builtin_trap();
  if (auto t = q::parseHttpDate(text)) {
    if (q::parseHttpDate(q::formatHttpDate(*t)) != t) __builtin_trap();
  }
  return 0;
}
