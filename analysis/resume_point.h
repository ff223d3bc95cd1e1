// The resume point of a project's chunked analysis as this program folder last saw it. The back
// end keeps the resume state; a copy of its piece index lies beside the pieces, so that a start,
// with no back end to ask, knows which piece files a resume or a segment's re-analysis may still
// use, and which are what a killed run left.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace q {

// In the project's chunk folder: {"currentIndex": <the first piece not yet analysed>}.
inline constexpr const char* kResumePointFile = ".resume-point.json";
// It holds one small number.
inline constexpr std::size_t kResumePointMaxBytes = 4096;

// Saves the point in the project's chunk folder when there is one (none is made for it). One that
// cannot be saved is removed: without a point every piece file stays.
void saveResumePoint(const std::string& projectCode, long currentIndex);
// Raises a saved point to `atLeast`: the back end lists the pieces before it as analysed, so its
// own point lies past them (it moved on in another program folder). No point is made.
void raiseResumePoint(const std::string& projectCode, long atLeast);
// The saved point's index; none when there is no point or it does not read as one.
std::optional<long> savedResumePoint(const std::string& projectDir);

// For the start-up sweep, in the chunk folder of the project folder `projectDir`: removes every
// work file and folder of a piece step (annotation frames, scripts and renders, the re-runs' cuts,
// unfinished outputs: every "chunk_<n>..." name but the piece files) and the piece files
// ("chunk_<n>_raw.mp4", "chunk_<n>.mp4", "chunk_<n>.annotated") of the pieces the saved point does
// not name (n at or past its index). Without a point every piece file stays; names of any other
// shape stay; a link in the place of any of them goes as a link.
void removeLeftPieceFiles(const std::string& projectDir);

}  // namespace q
