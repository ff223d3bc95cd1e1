// Film metadata for the page: display texts, the raw numbers behind them, and for films long
// enough the letterbox bars and the burnt-in subtitle band.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "media/frame_detect.h"

namespace q {

struct VideoMetadata {
  std::string FilePath;
  std::string FileSize;
  std::string Status;
  std::string Resolution;
  std::string FPS;
  std::string Duration;
  std::string Codec;
  std::string BitRate;
  double RawFPS = 0;
  int RawWidth = 0;
  int RawHeight = 0;
  double RawSecs = 0;
  int BlackBarTop = 0;
  int BlackBarBottom = 0;
  int SubtitleTop = 0;
  int SubtitleBottom = 0;
  std::string SubtitleDetectLog;

  // The page's keys, in the record's order.
  ordered_json toJson() const;
};

Result<VideoMetadata> GetVideoMetadata(const std::string& path);
// `opt` sets how the detectors' runs go (at once or one after another).
Result<VideoMetadata> GetVideoMetadata(const std::string& path, const FrameDetectOptions& opt);

// Display formatters.
std::string parseFrameRate(const std::string& rate);
double parseRawFrameRate(const std::string& rate);
std::string formatHumanSize(std::int64_t bytes);
std::string formatHumanDuration(double seconds);
std::string formatBitRate(std::int64_t bitsPerSecond);
// "%d x %d" with the quality label of the width when it has one.
std::string formatResolution(int width, int height);

}  // namespace q
