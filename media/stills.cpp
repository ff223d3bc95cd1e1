#include "media/stills.h"

#include <algorithm>
#include <cmath>

#include "core/beneath.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/run.h"
#include "media/tools.h"

namespace q {

namespace {

int evenAtLeastTwo(double v) { return std::max(2, 2 * static_cast<int>(std::lround(v / 2))); }

}  // namespace

std::string squareStillScale(const PictureShape& film, int width, int height) {
  // Marked square too: a scale to another shape keeps the picture's shape by marking its pixels.
  const std::string w = std::to_string(width), h = std::to_string(height), square = "setsar=1";
  if (film.squarePixels() || film.width <= 0 || film.height <= 0) {
    if (width > 0 && height > 0) return "scale=" + w + ":" + h + "," + square;
    if (width > 0) return "scale=" + w + ":-2," + square;
    if (height > 0) return "scale=-1:" + h + "," + square;
    return square;
  }
  // ffmpeg would keep the stored pixels' shape and mark the still with the film's pixel aspect,
  // which most viewers of a picture ignore: the width is stretched instead.
  const double aspect = static_cast<double>(film.squareWidth()) / film.height;
  int outW = width, outH = height;
  if (outW <= 0 && outH <= 0) {
    outW = film.squareWidth();
    outH = film.height;
  } else if (outW <= 0) {
    outW = evenAtLeastTwo(outH * aspect);
  } else if (outH <= 0) {
    outH = evenAtLeastTwo(outW / aspect);
  }
  return "scale=" + std::to_string(outW) + ":" + std::to_string(outH) + "," + square;
}

std::string stillFilter(const PictureShape& film, int width, int height) {
  return ffmpegFilterChain({film.interlaced() ? "yadif" : "", squareStillScale(film, width, height)});
}

std::string stillMissingMessage(double seconds, double duration) {
  return "第 " + formatFixed(seconds, 3) + " 秒处没有可截取的画面（视频时长 " + formatFixed(duration, 3) + " 秒）";
}

Result<std::string> grabStill(const std::string& path, double seconds, const StillOptions& opt) {
  // Opened once: the probe and the grab read the one file that was checked.
  const auto input = filmInput(path, "视频文件不存在或不是普通文件: " + path);
  if (!input.ok()) return input.error();
  auto film = probeFilm(*input);
  if (!film.ok()) return film.error();
  const std::string filter = stillFilter(film->picture, opt.width, opt.height);
  const std::string at = formatFixed(std::max(0.0, seconds), 3);
  auto grab = [&](bool fromStart) {
    std::vector<std::string> argv = {findFFmpeg()};
    // Seeking in the input is quick; decoding from the start finds what a seek cannot reach.
    if (!fromStart) argv.insert(argv.end(), {"-ss", at});
    argv.insert(argv.end(), {"-i", input->arg});
    if (fromStart) argv.insert(argv.end(), {"-ss", at});
    argv.insert(argv.end(), {"-frames:v", "1", "-an", "-sn"});
    if (!filter.empty()) argv.insert(argv.end(), {"-vf", filter});
    argv.insert(argv.end(), {"-f", "image2pipe", "-c:v", opt.codec});
    argv.insert(argv.end(), opt.encoderArgs.begin(), opt.encoderArgs.end());
    argv.emplace_back("-");
    return runTool(argv, opt.limit, opt.ctx, true, true);
  };
  auto failed = [](const ProcessResult& r) {
    return Error(r.describe() + " | ffmpeg日志: " + toolOutputTail(shownText(r.err), kStillErrorBytes),
                 r.toError().kind());
  };
  ProcessResult r = grab(false);
  if (!r.ok()) return failed(r);
  if (!r.out.empty()) return std::move(r.out);
  // A seek that lands past a stream's only keyframe decodes nothing, though the moment is there.
  if (seconds < film->duration) {
    r = grab(true);
    // Decoding a long film from its start may outlast the grab's limit: no picture there either.
    if (!r.ok() && r.end != ProcessEnd::TimedOut) return failed(r);
    if (r.ok() && !r.out.empty()) return std::move(r.out);
  }
  return Error(stillMissingMessage(seconds, film->duration));
}

}  // namespace q
