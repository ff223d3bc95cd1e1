// The analysis result's unwrapping and its scene times: whatever the envelope holds, parsing,
// shifting and copying end without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analysis/result_parse.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = q::parseChunkAnalysisResult(text);
  const double offset = size == 0 ? 0 : static_cast<double>(data[0]) * 13.7;
  q::json scenes = r.scenes;
  q::adjustSceneSliceAbsoluteTime(scenes, offset);
  (void)q::dumpJson(q::deepCopySceneMapsSubset(scenes, static_cast<long>(size % 5)));
  (void)q::dumpJson(r.payload);
  (void)q::parseFlexibleTime(text);
  (void)q::isAnalysisViolation(text);
  (void)q::extractViolationContext(text);
  if (auto v = q::parseJson(text)) {
    (void)q::normalizeAnalysisJSONString(*v);
    (void)q::findAnalysisPayload(*v, 0);
  }
  return 0;
}
