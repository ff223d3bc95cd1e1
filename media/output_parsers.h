// Readers of the outside tools' output (ffprobe's JSON is in probe.h, the scene tables in
// scenes.h, crop lines in frame_detect.h, statistics times in shots.h) and the small text helpers
// they share. Kept apart from the code that runs the tools so they can be fuzzed on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "media/probe.h"
#include "media/scenes.h"

namespace q {

bool isBlank(std::string_view s);
// Split at white space, no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);
// Split at line feeds (a last piece without one included).
std::vector<std::string_view> splitLines(std::string_view text);

// Seconds of an "out_time_ms=" line of ffmpeg's -progress output (microseconds, despite the name).
std::optional<double> progressOutTimeSeconds(std::string_view line);
// Whole percent of `secs` in `duration`, clamped to 0..100; 0 when the length is unknown.
int progressPercent(double secs, double duration);

// The "All:" value of one SSIM line.
std::optional<double> ssimAllValue(std::string_view text);
// The value of the summary line ffmpeg's ssim filter logs at the end of a two-input run.
std::optional<double> parseSsimSummary(std::string_view stderrText);
// The filter's per-frame statistics ("n:<k> ... All:<v>"): entry k-1 for k = 1 .. pairs.
std::vector<std::optional<double>> parseSsimStats(std::string_view text, std::size_t pairs);

}  // namespace q
