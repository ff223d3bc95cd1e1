#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t events = 0;
  q::SseParser p([&](const q::SseEvent& e) { events += e.data.size() > 0 ? 1 : 0; });
  // Split the input at an arbitrary point taken from the first byte.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  p.feed(all.substr(0, cut));
  p.feed(all.substr(cut));
  p.finish();
  return 0;
}
