#include <cstddef>
#include <cstdint>
#include <string>

#include "roles/answer_text.h"

// Every reader of back-end, AI and page texts in the roles subsystem on the same input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  q::parseAnchorNames(in);
  q::extractCharacterName(in);
  q::decodeEvidenceMap(in);
  q::decodeEnvelope(in);
  bool all = false;
  q::parseTimestampSeconds(in, &all);
  q::parseFaceTimestamp(in);
  q::isEnglishName(in);
  q::quotedText(in);
  return 0;
}
