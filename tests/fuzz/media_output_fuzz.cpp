// The readers of ffprobe's JSON and of ffmpeg's and PySceneDetect's text output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/frame_detect.h"
#include "media/output_parsers.h"
#include "media/shots.h"
#include "core/json.h"
#include "media/timetext.h"

// Each reader gets the same bytes whatever format it expects, so most of them see text meant for
// another tool.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte gives a duration from -100 to 1812.5 in steps of 7.5, so negative ones occur
  // too; empty input gives 0.
  const double duration = size == 0 ? 0 : static_cast<double>(data[0]) * 7.5 - 100;
  (void)q::decodeFFProbeOutput(text);
  for (const auto& s : q::parsePySceneDetectOutput(text)) (void)q::dumpJson(s.toJson());
  (void)q::pySceneDetectProgress(text);
  (void)q::parseFFmpegShowInfo(text, duration);
  (void)q::ffmpegSceneList(text, duration);
  (void)q::parseCropLines(text);
  (void)q::lastStatsTime(text);
  (void)q::parseSsimSummary(text);
  (void)q::parseSsimStats(text, size % 300);
  (void)q::parseTimeToSeconds(text);
  return 0;
}
