// The fast way through a version file: whatever the scan accepts must be exactly the dump of its
// own parse, element by element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "writing/version_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spans = q::canonicalElementSpans(text);
  if (!spans) return 0;
  auto parsed = q::parseJson(text);
  if (!parsed || !parsed->is_array() || parsed->size() != spans->size()) std::abort();
  std::string out;
  q::dumpIndentedHtmlSafe(*parsed, out);
  if (out != text) std::abort();
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const auto& s = (*spans)[i];
    if (text.substr(s.begin, s.end - s.begin) != q::dumpVersionElement((*parsed)[i])) std::abort();
  }
  return 0;
}
