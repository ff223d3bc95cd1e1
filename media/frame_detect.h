// Letterbox bars and the burnt-in subtitle band of a film. Neither detector ever fails its
// caller: unusable samples only drop out, and too few of them give zero results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q {

// Top and bottom bar heights in film rows (0: none; otherwise a multiple of 4, at least 4).
std::pair<int, int> detectBlackBars(const std::string& path, double duration);

struct SubtitleBand {
  int top = 0;     // first pixel row of the band (0 with bottom 0: none)
  int bottom = 0;  // last pixel row
  std::string report;
};
// The frames examined are the ones ffmpeg decodes, turned by the film's rotation flag: rows are
// of the picture as shown, and `filmHeight` is its shown height (PictureShape::height), so a film
// stored turned answers the rows its upright copy answers.
SubtitleBand detectHardSubtitle(const std::string& path, int filmHeight, double duration);

// How the detectors' ffmpeg runs go. {1} is one run after another.
struct FrameDetectOptions {
  std::size_t workers = 0;  // runs at once; 0: mediaWorkers() (the band grabs: kBandGrabRuns at most)
};
std::pair<int, int> detectBlackBars(const std::string& path, double duration, const FrameDetectOptions& opt);
SubtitleBand detectHardSubtitle(const std::string& path, int filmHeight, double duration,
                                const FrameDetectOptions& opt);

// ---- the pure parts, separate for tests ----

// The five sample moments for a film of `duration` seconds.
std::vector<double> blackBarMoments(double duration);

// Every match of crop=W:H:X:Y in cropdetect's output.
struct CropLine {
  int w = 0, h = 0, x = 0, y = 0;
};
std::vector<CropLine> parseCropLines(std::string_view text);

// Rounds to multiples of 4 (halves upward) and answers the largest key reaching
// max(3, 0.2 x count) votes, else 0.
int voteBarEdge(const std::vector<int>& values);
std::size_t neededBarVotes(std::size_t lines);

// Adds the row scores of one 160-pixel-wide grey frame of `rows` rows.
constexpr int kBandFrameWidth = 160;
void scoreBandFrame(const unsigned char* pixels, int rows, std::vector<std::int64_t>& scores);

// Settles the band from the summed row scores of `sampled` frames.
SubtitleBand bandFromScores(const std::vector<std::int64_t>& scores, int sampled, int filmHeight);

// One small grey frame at `seconds`; empty when the grab failed.
std::string grabBandFrame(const std::string& path, double seconds);
// The 80 grabs, in order; an entry is empty when that grab failed.
std::vector<std::string> grabBandFrames(const std::string& path, double duration, std::size_t workers);
// Band grabs at once. Each run holds its own copy of the film's index (14 MB more for two hours
// than for five minutes), so the grabs are one input a run, single-threaded, a few at a time: the
// check's memory stays that of a few bare grabs however long the film.
constexpr std::size_t kBandGrabRuns = 4;
// Row scores and frames sampled from the grabs (first kept frame fixes the row count).
std::pair<std::vector<std::int64_t>, int> scoreBandFrames(const std::vector<std::string>& frames);

}  // namespace q
