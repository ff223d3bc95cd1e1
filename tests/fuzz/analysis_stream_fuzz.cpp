// The analysis answer's stream reader, fed in pieces cut where the input says, with a small cap
// so the cap's paths are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analysis/sse_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t cap = data[1] % 2 == 0 ? 4096 : (32u << 20);
  std::string_view all(reinterpret_cast<const char*>(data + 2), size - 2);
  std::size_t deltas = 0;
  q::AnalysisStreamReader reader([&](const std::string& d) { deltas += d.size(); }, cap);
  for (std::size_t at = 0; at < all.size(); at += piece)
    if (!reader.feed(all.substr(at, piece))) break;
  (void)reader.finish(std::nullopt);
  (void)q::parseSSEStream(all, nullptr);
  return 0;
}
