/*
 * Works out from a probe what frame an export should have, which filters lead to it, and whether a
 * rendered cut really holds a picture. A failed probe yields an info with everything unknown, and
 * the size functions carry an unknown size on as 0 instead of failing. Known sizes come out even,
 * rounded so that the aspect is kept as closely as even numbers allow. The cut renderer ties the
 * picture check to a second attempt.
 */
#include "export/source_frame.h"

#include <algorithm>
#include <cmath>

#include "core/files.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "export/limits.h"
#include "media/ffmpeg_paths.h"
#include "media/tools.h"

namespace q {

namespace {

// One picture per frame: a field-per-frame mode would double the rate the plan counts on.
constexpr const char* kDeinterlace = "bwdif=mode=send_frame:parity=auto:deint=all";

// Halving before rounding gives the nearest even number: 851.2 becomes 425.6, then 426, then 852.
// The cap keeps the doubled value inside an int.
int evenNearest(double v) {
  const double k = std::round(v / 2);
  return k < 1 ? 2 : static_cast<int>(std::min(k, 1e9)) * 2;
}

}  // namespace

SourceInfo probeSource(const std::string& path) {
  SourceInfo info;
  auto in = ffmpegInputPath(path);
  if (!in) return info;
  ProcessOptions o;
  o.argv = {findFFprobe(), "-v", "error", "-show_streams", "-show_format", "-of", "json", in->arg};
  o.timeout = exportLimits().probeLimit;
  auto r = runProcess(o);
  if (!r.ok()) return info;
  auto out = decodeFFProbeOutput(r.out);
  return out.ok() ? sourceInfoOf(*out) : info;
}

SourceInfo sourceInfoOf(const ffProbeOutput& probe) {
  SourceInfo info;
  for (const auto& s : probe.Streams) info.hasAudio = info.hasAudio || s.CodecType == "audio";
  if (const ffProbeStream* s = pictureStreamOf(probe)) {
    info.hasVideo = true;
    info.picture = pictureShapeOf(*s);
    // Width and height stay 0 when the shape is unknown, which later keeps the scale filter out.
    if (info.picture.width >= 1 && info.picture.height >= 1) {
      const FrameSize f = evenFrame(info.picture.squareWidth(), info.picture.height);
      info.width = f.width;
      info.height = f.height;
    }
    const auto slash = s->RFrameRate.find('/');
    if (slash != std::string::npos) {
      auto num = parseInt64(s->RFrameRate.substr(0, slash));
      auto den = parseInt64(s->RFrameRate.substr(slash + 1));
      // A rate above 240 is taken as unusable: 30000/1001 passes, 90000/1 leaves rateKnown false
      // and the default rate in place.
      if (num && den && *num > 0 && *den > 0 && static_cast<double>(*num) / static_cast<double>(*den) <= 240) {
        info.rate = Rate{static_cast<long>(*num), static_cast<long>(*den)};
        info.rateKnown = true;
      }
    }
  }
  if (auto d = parseDouble(probe.Format.Duration); d && isWithinBounds(*d, 1e9)) info.duration = *d;
  return info;
}

int evenDown(int v) { return v < 1 ? 0 : std::max(2, v / 2 * 2); }

// The width follows the rounded height, not the original one: 853x481 gives H = 480, a width of
// 851.2, and so 852x480.
FrameSize evenFrame(int w, int h) {
  if (w < 1 || h < 1) return {};
  const int H = evenDown(h);
  return {evenNearest(static_cast<double>(w) * H / h), H};
}

// 1920x1080 asked into 1000x1000 is limited by its width: W = 1000, the height 562.5 settles at
// 562. Comparing cross products decides the limiting side without dividing.
FrameSize frameAt(FrameSize src, int askW, int askH) {
  const bool w = askW >= 1, h = askH >= 1;
  if (!src.known()) return {w ? evenDown(askW) : 0, h ? evenDown(askH) : 0};
  const double aspect = static_cast<double>(src.width) / src.height;
  if (w && h) {
    // The side the box limits is taken as asked; the other follows, never past the box.
    if (static_cast<double>(src.width) * askH <= static_cast<double>(askW) * src.height) {
      const int H = evenDown(askH);
      // Rounding to the nearest even number may go up, so the box's own even size caps it.
      return {std::min(evenNearest(H * aspect), evenDown(askW)), H};
    }
    const int W = evenDown(askW);
    return {W, std::min(evenNearest(W / aspect), evenDown(askH))};
  }
  if (h) {
    const int H = evenDown(askH);
    return {evenNearest(H * aspect), H};
  }
  if (w) {
    const int W = evenDown(askW);
    return {W, evenNearest(W / aspect)};
  }
  return evenFrame(src.width, src.height);
}

// At a target of 720, 1920x1080 becomes 1280x720 and 1080x1920 becomes 720x1280. An unknown source
// is treated as landscape, so the target is its height.
FrameSize frameAtShortSide(FrameSize src, int target) {
  if (src.known() && src.height > src.width) return frameAt(src, target, 0);
  return frameAt(src, 0, target);
}

std::vector<std::string> sourceFrameFilters(const SourceInfo& s) {
  std::vector<std::string> f;
  if (s.picture.interlaced()) f.push_back(kDeinterlace);
  const PictureShape& p = s.picture;
  // Equal sizes are not enough to skip the scale: pixels that are not square still need it.
  if (s.width >= 1 && s.height >= 1 && (s.width != p.width || s.height != p.height || !p.squarePixels())) {
    f.push_back("scale=" + std::to_string(s.width) + ":" + std::to_string(s.height) + ",setsar=1");
  }
  return f;
}

std::optional<std::string> noPictureError(const std::string& path) {
  if (path.empty() || !isRegularFile(path)) return std::nullopt;
  auto p = probePicture(path);
  // Only NotFound counts as a missing picture; other probe failures return none.
  if (!p.ok() && p.error().kind() == ErrorKind::NotFound) return std::string(kNoPictureMessage);
  return std::nullopt;
}

bool lacksPicture(const std::string& path) {
  auto in = ffmpegInputPath(path);
  if (!in) return false;
  ProcessOptions o;
  o.argv = {findFFprobe(), "-v", "error", "-show_entries", "stream=codec_type,nb_frames:stream_disposition=attached_pic",
            "-of", "json", in->arg};
  o.timeout = exportLimits().probeLimit;
  auto r = runProcess(o);
  if (!r.ok()) return false;
  auto j = parseJson(r.out);
  if (!j || !j->is_object()) return false;
  for (const auto& s : j->value("streams", json::array())) {
    // Cover art is stored as a video stream, so without this test an audio file with a cover would
    // seem to have a picture.
    if (s.value("codec_type", "") != "video" || s.value("disposition", json::object()).value("attached_pic", 0) != 0) {
      continue;
    }
    // A container that keeps no count ("N/A" or none) holds its frames as far as this tells.
    if (s.value("nb_frames", "") != "0") return false;
  }
  // Reached when no real video stream was found or those found report zero frames.
  return true;
}

std::string noPictureInCut(double start, double end) {
  return "源视频在 " + f3(start) + " 秒至 " + f3(end) + " 秒之间没有画面";
}

Status renderCut(const std::function<Status(bool fromStart)>& render, const std::string& output, double start,
                 double end, const std::string& source) {
  // The quick seeking attempt comes first. An error from `render` ends the work at once; only a
  // readable output without a picture leads to the second attempt, which must write to the same
  // `output`.
  for (const bool fromStart : {false, true}) {
    if (Status s = render(fromStart); !s.ok()) return s;
    if (!lacksPicture(output)) return Status::OK();
  }
  return Error(noPictureInCut(start, end) + (source.empty() ? "" : "（输入: " + source + "）"));
}

}  // namespace q
