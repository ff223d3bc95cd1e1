// The back end's records of a project's analysis: the resume state and the results of each
// piece, read and written by the run and the start operations.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace q {

// {"success", "status", "nextStartSec", "currentIndex", "totalSegments", "sceneCount",
// "segmentCount"}; a failed request gives {"success": false, "error"}.
json chunkedStateGet(const std::string& apiBase, const std::string& token, const std::string& projectCode);
Status chunkedStateSet(const std::string& apiBase, const std::string& token, const std::string& projectCode,
                       const std::string& status, long currentIndex, double nextStartSec, long totalSegments,
                       long sceneCount, long segmentCount);
std::optional<json> chunkedStateRecalibrate(const std::string& apiBase, const std::string& token,
                                            const std::string& projectCode, int chunkSeconds);
Status clearSegmentAnalysisPhp(const std::string& apiBase, const std::string& token, const std::string& projectCode);
// The answer is not read: only a request that could not be made or got no answer in time
// ("超过 N 秒无响应") is an error, which the callers may tell but never act on.
Status clearSegmentAnalysis(const std::string& apiBase, const std::string& token, const std::string& projectCode);
Status saveSegmentAnalysis(const std::string& apiBase, const std::string& token, const std::string& projectCode,
                           int segmentIndex, const json& result, bool violation);
Status saveViolationAnalysis(const std::string& apiBase, const std::string& token, const std::string& projectCode,
                             int segmentIndex, const std::string& rawResponse, const std::string& errorMessage,
                             const std::string& startTime, const std::string& endTime,
                             const std::string& violationContext);

// The state object read from an answer's "data".
json normaliseChunkedState(const json& answer);

}  // namespace q
