// Stills of a film: one picture as it is shown (upright, fields woven into one frame) with square
// pixels, whatever the film's pixel aspect, so every viewer draws it unsqueezed. A moment where no
// picture can be had is said, never answered with nothing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/probe.h"

namespace q {

// The filters giving a still of `film` square pixels, marked 1:1, at `width` x `height` (either 0:
// from the other by the shown aspect, the width even; both 0: the film's own height). A
// square-pixel film keeps ffmpeg's own "-1"/"-2" sizing.
std::string squareStillScale(const PictureShape& film, int width, int height);

// The filter chain of a still of `film`: the two fields of an interlaced film woven into one
// picture, then squareStillScale.
std::string stillFilter(const PictureShape& film, int width = 0, int height = 0);

struct StillOptions {
  std::string codec = "png";             // ffmpeg's image encoder: "png" or "mjpeg"
  std::vector<std::string> encoderArgs;  // e.g. {"-q:v", "2"}
  int width = 0, height = 0;             // the still's size, as squareStillScale takes it
  std::chrono::milliseconds limit{30000};
  ContextPtr ctx;
};

// Bytes of the error output a failed grab quotes (its last ones).
inline constexpr std::size_t kStillErrorBytes = 500;

// The encoded still at `seconds` of film time (0 is the film's first picture, whatever its
// timestamps start at). A seek that lands where nothing decodes (a stream with one keyframe) is
// redone decoding from the film's start. Errors: probeFilm's (kNoPictureMessage for a file
// without a picture); "<exit> | ffmpeg日志: <last error output>" for a failed run; and
// stillMissingMessage when no picture is there.
Result<std::string> grabStill(const std::string& path, double seconds, const StillOptions& opt = {});

// "第 1.000 秒处没有可截取的画面（视频时长 0.040 秒）".
std::string stillMissingMessage(double seconds, double duration);

}  // namespace q
