// Character search: one role's faces (V2: with the cast picture, film frames and evidence) shown
// to the back end's search-character path; a recognised name is stored at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/error.h"
#include "roles/answer_text.h"
#include "roles/face_quality.h"

namespace q {

std::string SearchCharacter(const std::string& projectDir, std::int64_t roleId, const std::string& movieTitle,
                            const std::string& promptIdentifier, const std::string& excludedNames,
                            const std::string& token, const std::string& apiBase,
                            const RandomIndex& rnd = processRandom());
std::string SearchCharacterV2(const std::string& projectDir, std::int64_t roleId, const std::string& videoPath,
                              const std::string& movieTitle, const std::string& promptIdentifier,
                              const std::string& excludedNames, const std::string& castJSON,
                              const std::string& evidenceJSON, const std::string& token, const std::string& apiBase,
                              const RandomIndex& rnd = processRandom());

// One JPEG frame (640 wide) of the film at `seconds`.
Result<std::string> videoFrameAt(const std::string& videoPath, double seconds);

struct SearchLimits {
  std::chrono::milliseconds v1{120000};
  std::chrono::milliseconds v2{180000};
  std::chrono::milliseconds frame{20000};
};
SearchLimits& searchLimits();

// The cast-picture cache's clock (tests move it).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
void setCastGridClock(SteadyNow now);  // empty: the real clock
void clearCastGridCache();              // tests only
std::size_t castGridCacheSize();

}  // namespace q
