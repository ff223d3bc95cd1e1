// Values made once when the program starts, each for the subsystem that uses it.
#pragma once

#include <cstddef>

#include "core/regex.h"
#include "core/sync.h"

namespace q {

// Logical processors this process may run on (its CPU affinity), at least 1.
std::size_t availableProcessors();

// Export: splits subtitle text into sentence pieces.
const Regex& sentencePieceRegex();
// Export: the punctuation class used when subtitle segments are built.
const Regex& punctuationRegex();

// Roles: face annotations of analysis pieces running at once (2).
Semaphore& faceAnnotateSemaphore();
// Roles: face-embedding runs started by face annotation at once (2).
Semaphore& faceAnnotateEmbedSemaphore();
// Roles: annotation frames processed at once in the whole process, min(max(P-1, 1), 6).
Semaphore& faceAnnotateFrameSemaphore();

// Forces every value above into being (main calls it first, as the program's start).
void initProcessValues();

}  // namespace q
