// The crop job: one time range of a video into a new file, optionally at another rate or size,
// re-encoded or stream-copied, reported on "crop-video-progress".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "export/source_frame.h"

namespace q {

class App;

struct videoCropParams {
  std::string inputPath, outputPath;
  double startSec = 0, endSec = 0;
  int fps = 0, width = 0, height = 0;
  std::string videoCodec;
  int crf = 0;
  std::string preset, videoBitrate, audioCodec, format;
  int rawFps = 0, rawWidth = 0, rawHeight = 0;
  json mosaicRegions = json::array();
};

Result<videoCropParams> parseCropParams(const std::string& text);

// The first time or rate of the request outside its sane bounds, named by its field; none when
// all are within them.
std::optional<std::string> cropBoundsError(const videoCropParams& p);

// The whole command line, program path first, for the source as probed.
std::vector<std::string> buildCropFFmpegArgs(const std::string& ffmpeg, bool withProgress, const videoCropParams& p);
// The same for a source already probed; `fromStart` decodes the film from its start and takes
// the cut from the output (for a film whose input seek finds no picture), always encoded.
std::vector<std::string> buildCropFFmpegArgs(const std::string& ffmpeg, bool withProgress, const videoCropParams& p,
                                             const SourceInfo& source, bool fromStart);

// One line of ffmpeg's progress output turned into its event (none for other lines).
std::optional<json> cropProgressEvent(const std::string& jobId, std::string_view line, double duration);

std::string StartCropVideo(App& app, const std::string& request);
std::string CancelCropVideo(App& app, const std::string& jobId);
std::string CancelMontageVideo(App& app, const std::string& jobId);
void runCropVideo(App& app, const ContextPtr& ctx, const std::string& jobId, double duration, videoCropParams p);

}  // namespace q
