// The analysis JSON as the AI answers it: unwrapping (envelopes, strings in strings, code fences,
// a language-model answer object), its scene list, the flexible time texts, the shift of clip
// times to film times, and the words of a rejected-content error. No input or output here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace q {

struct ChunkAnalysis {
  json payload = json::object();  // the analysis object (may be set alongside an error)
  json scenes = json::array();    // its object scene records
  std::optional<Error> error;
};

ChunkAnalysis parseChunkAnalysisResult(std::string_view envelopeText);
Result<json> parseAnalysisPayload(const json& value);
std::optional<json> findAnalysisPayload(const json& value, int depth);
std::string normalizeAnalysisJSONString(const json& value);

// The scene list of an analysis object: "scenes", else "sences" (the first that is a list); null
// when neither is.
const json* analysisSceneList(const json& payload);

double parseFlexibleTime(std::string_view text);
double parseAnalysisSceneStart(const json& scene);
void adjustSceneSliceAbsoluteTime(json& scenes, double offset);
json deepCopySceneMapsSubset(const json& scenes, long n);

bool isAnalysisViolation(std::string_view errorText);
std::string extractViolationContext(std::string_view errorText);

}  // namespace q
