// ffprobe's answer and the small probes the rest of the program asks of a media file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace q {

struct ffProbeStream {
  std::string CodecName;      // "codec_name"
  std::string CodecType;      // "codec_type"; "video" marks a picture stream
  std::string CodecLongName;  // "codec_long_name"
  int Width = 0;              // "width"
  int Height = 0;             // "height"
  std::string RFrameRate;     // "r_frame_rate", e.g. 24000/1001
};

struct ffProbeFormat {
  std::string Duration;  // "duration", ffprobe's decimal text
  std::string Size;      // "size"
  std::string BitRate;   // "bit_rate"
};

struct ffProbeOutput {
  std::vector<ffProbeStream> Streams;
  ffProbeFormat Format;
};

// Decodes ffprobe's "-print_format json" text; fields not listed are ignored.
Result<ffProbeOutput> decodeFFProbeOutput(std::string_view text);

Result<double> probeVideoDuration(const std::string& path);
Result<double> probeMediaDuration(const std::string& path);
// The older two-argument form; the first argument is not read.
Result<double> probeMediaDuration(const std::string& unused, const std::string& path);
Result<std::pair<int, int>> getVideoResolution(const std::string& path);
Result<std::pair<int, int>> probeVideoSize(const std::string& ffprobePath, const std::string& path);
// (0, 0) on any failure.
std::pair<int, int> getVideoDimensions(const std::string& path);

}  // namespace q
