// What the exports read of a source: its picture as shown (media/probe.h's one reading) and the
// frame they make of it, the sizes every encode asks for, and the cut that must hold a picture.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "export/clip_plan.h"
#include "media/probe.h"

namespace q {

struct FrameSize {
  int width = 0, height = 0;  // 0: unknown
  bool known() const { return width >= 1 && height >= 1; }
};

// What a source's probe says.
struct SourceInfo {
  PictureShape picture;       // as ffmpeg decodes it (turned by the rotation flag); zero without one
  int width = 0, height = 0;  // the frame the exports make of it: shown, square pixels, even; 0 unknown
  Rate rate;
  bool rateKnown = false;
  bool hasVideo = false, hasAudio = false;  // hasVideo: a film's picture (cover art is none)
  double duration = 0;                      // the container's length in seconds; 0 when unknown
  FrameSize frame() const { return {width, height}; }
};
SourceInfo probeSource(const std::string& path);
// The same from a decoded probe.
SourceInfo sourceInfoOf(const ffProbeOutput& probe);

// 4:2:0 encoders take even sizes only. `v` rounded down to an even number (at least 2); 0 for
// an unknown (below 1) size.
int evenDown(int v);
// A w x h frame at even sizes keeping its aspect: the height rounded down to even, the width the
// nearest even one at that height. Unknown when either is.
FrameSize evenFrame(int w, int h);
// The frame of a picture of `src` asked to be askW x askH (below 1: not asked): both asked,
// fitted inside them keeping the aspect; one asked, the other follows the aspect (0 when the
// source is unknown); none, the source's own. Always even.
FrameSize frameAt(FrameSize src, int askW, int askH);
// The frame at a named output height ("1080p"): it sizes the short side, so a portrait film
// stays upright at the same quality. The width is 0 when the source is unknown.
FrameSize frameAtShortSide(FrameSize src, int target);

// The filters that bring a source's decoded frames to its export frame: deinterlaced when it is
// interlaced (one picture per frame, before anything scales or encodes it), then brought to
// square pixels at even sizes when its own differ. Empty when nothing is needed.
std::vector<std::string> sourceFrameFilters(const SourceInfo& s);

// kNoPictureMessage when `path` is a file with no picture at all; none when it has one or cannot
// be read as media (the job reports that itself).
std::optional<std::string> noPictureError(const std::string& path);

// Whether a file written by a cut reads as media and holds no picture (no video stream, or one
// without frames). A file that does not read is not this: the finished-file check says why.
bool lacksPicture(const std::string& path);
// "源视频在 <start> 秒至 <end> 秒之间没有画面".
std::string noPictureInCut(double start, double end);

// Renders a cut whose input seek may find no picture: in a film whose only key frame lies
// before the cut, decoding starts after the seek and never reaches a picture. Then the cut is
// rendered once more decoding from the film's start (`render(true)`); a cut whose `output` still
// lacks a picture fails with noPictureInCut (and the source, when given), where it is cut.
Status renderCut(const std::function<Status(bool fromStart)>& render, const std::string& output, double start,
                 double end, const std::string& source = "");

}  // namespace q
