/*
 * Runs ffprobe on media files and turns its output into durations, frame counts and the shape of
 * the picture. Paths pass through probeInput first, so ffprobe starts only on a file that was
 * found and checked. The probes that need the picture's size or rate meet in probeFilm, which
 * picks one stream with pictureStreamOf and reads it with pictureShapeOf. The size getters at the
 * end share probePicture and differ mainly in how they report a failure. Nothing is kept between
 * calls, so asking twice runs ffprobe twice.
 */
#include "media/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/limits.h"
#include "media/run.h"
#include "media/tools.h"

namespace q {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFileProtocol = "file:";

// What ffprobe is given for `path`: an existing regular file, opened and checked, or why not
// (filmInput: `what` + "不存在或不是普通文件: <path>" for nothing there, "不是普通文件: <path>" for a
// FIFO, device, socket or folder). A caller that already holds the "file:" form of a file it made
// (ffmpegFilePath) may pass that.
Result<FfmpegInput> probeInput(const std::string& path, const std::string& what) {
  const std::string missing = what + "不存在或不是普通文件: " + path;
  auto in = filmInput(path, missing);
  if (in.ok() || path.rfind(kFileProtocol, 0) != 0) return in;
  const std::string rest = path.substr(kFileProtocol.size());
  // Only text that ffmpegFilePath itself would produce is accepted. A relative "file:clip.mp4", or
  // a "file:" text that does not survive the round trip, keeps filmInput's first refusal.
  if (!std::filesystem::path(rest).is_absolute() || ffmpegFilePath(rest) != path) return in;
  if (auto made = ffmpegInputPath(rest)) return made;
  return Error(missing);
}

}  // namespace

// Reads the container's length, not a stream's. The number is passed on without a range check, so
// a caller has to test it, as runFFmpegSceneDetect does.
Result<double> probeVideoDuration(const std::string& path) {
  auto in = probeInput(path, "视频文件");
  if (!in.ok()) return in.error();
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_format", in->arg}, 60s);
  if (!r.ok()) return r.toError();
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return decoded.error();
  auto v = parseDouble(decoded->Format.Duration);
  if (!v) return Error("invalid duration \"" + decoded->Format.Duration + "\"");
  return *v;
}

Result<double> probeMediaDuration(const std::string& path) {
  auto in = probeInput(path, "媒体文件");
  if (!in.ok()) return in.error();
  // These writer options drop the section markers and the key, so the whole output is the bare
  // number and trimming is all the decoding it needs.
  auto r = runTool({findFFprobe(), "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", in->arg},
                   mediaLimits().probeLimit);
  if (!r.ok()) return r.toError();
  const std::string t = trimCopy(r.out);
  auto v = parseDouble(t);
  if (!v) return Error("invalid duration \"" + t + "\"");
  return *v;
}

Result<double> probeMediaDuration(const std::string&, const std::string& path) {
  return probeMediaDuration(path);
}

namespace {

// "a/b" or "a:b" as two positive whole numbers.
std::optional<std::pair<std::int64_t, std::int64_t>> ratioOf(std::string_view t, char sep) {
  const std::size_t at = t.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  auto n = parseInt64(t.substr(0, at));
  auto d = parseInt64(t.substr(at + 1));
  // The upper bound lets pictureShapeOf narrow both numbers to int without loss. Zero is refused
  // because either number may become a divisor; "0:1" and "0/0" therefore read as unknown.
  if (!n || !d || *n <= 0 || *d <= 0 || *n > INT32_MAX || *d > INT32_MAX) return std::nullopt;
  return std::make_pair(*n, *d);
}

std::optional<double> rateOf(std::string_view t) {
  auto r = ratioOf(t, '/');
  if (!r) return std::nullopt;
  return static_cast<double>(r->first) / static_cast<double>(r->second);
}

}  // namespace

// Keeps the shown height and changes only the width. A width that is not positive comes back as it
// is, since the final clamp would turn 0 into a believable 1.
int PictureShape::squareWidth() const {
  if (squarePixels() || width <= 0) return width;
  // At a quarter turn the stored rows, which the pixel aspect stretches, are the shown height.
  const bool turned = rotation == 90 || rotation == 270;
  // Stored 720x576 at 64:45 gives 720 * 64 / 45 = 1024. The same film at a quarter turn is shown
  // 576 wide and 720 high, and the inverse ratio gives 576 * 45 / 64 = 405.
  const double w = turned ? static_cast<double>(width) * sarDen / sarNum : static_cast<double>(width) * sarNum / sarDen;
  return std::max(1, static_cast<int>(std::lround(w)));
}

// Compares kind and message, so it works only while the error travels up unwrapped, as it does
// through probeFilm and probePicture.
bool isNoPicture(const Error& e) { return e.kind() == ErrorKind::NotFound && e.message() == kNoPictureMessage; }

// The pointer leads into probe.Streams, so it is valid only while `probe` lives and its vector is
// unchanged.
const ffProbeStream* pictureStreamOf(const ffProbeOutput& probe) {
  for (const auto& s : probe.Streams)
    if (s.CodecType == "video" && !s.AttachedPic) return &s;
  return nullptr;
}

PictureShape pictureShapeOf(const ffProbeStream& s) {
  PictureShape p;
  p.storedWidth = s.Width;
  p.storedHeight = s.Height;
  // Flips the sign and brings the angle into 0-359: -90 becomes 90, 90 becomes 270. The second
  // remainder is needed for 0, which would otherwise end as 360.
  p.rotation = ((-s.Rotation) % 360 + 360) % 360;
  const bool turned = p.rotation == 90 || p.rotation == 270;
  p.width = turned ? s.Height : s.Width;
  p.height = turned ? s.Width : s.Height;
  if (auto sar = ratioOf(s.SampleAspect, ':')) {
    p.sarNum = static_cast<int>(sar->first);
    p.sarDen = static_cast<int>(sar->second);
    // Equal terms such as 64:64 are stored as 1:1, the same form as an unknown aspect.
    if (p.sarNum == p.sarDen) p.sarNum = p.sarDen = 1;
  }
  if (s.FieldOrder != "unknown") p.fieldOrder = s.FieldOrder;
  // A constant rate keeps its exact stream rate (24000/1001); a variable one is its average.
  const auto r = rateOf(s.RFrameRate);
  const auto avg = rateOf(s.AvgFrameRate);
  // The average wins when it is more than 1% away from the stream rate: 60/1 with an average of
  // 30/1 differs by 30, over the 0.6 allowed, so 30 is taken. With neither rate readable, fps
  // stays 0 and fpsText empty.
  if (avg && (!r || std::fabs(*avg - *r) > *r * 0.01)) {
    p.fps = *avg;
    p.fpsText = s.AvgFrameRate;
  } else if (r) {
    p.fps = *r;
    p.fpsText = s.RFrameRate;
  }
  return p;
}

Result<FilmProbe> probeFilm(const std::string& path) {
  auto in = probeInput(path, "视频文件");
  if (!in.ok()) return in.error();
  return probeFilm(*in);
}

Result<FilmProbe> probeFilm(const FfmpegInput& in) {
  // All streams are listed rather than just the first video one, so that pictureStreamOf can step
  // over cover art placed before the film's picture.
  auto r = runTool({findFFprobe(), "-v", "error", "-print_format", "json", "-show_streams", "-show_format", in.arg},
                   mediaLimits().probeLimit);
  if (!r.ok()) return Error::wrap("ffprobe 执行失败: ", r.toError());
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return Error::wrap("解析 ffprobe 输出失败: ", decoded.error());
  const ffProbeStream* s = pictureStreamOf(*decoded);
  // Returned without a prefix, unlike the errors above, because isNoPicture compares the whole
  // message.
  if (s == nullptr) return Error(kNoPictureMessage, ErrorKind::NotFound);
  if (s->Width <= 0 || s->Height <= 0) {
    return Error("ffprobe 返回的宽高无效: " + std::to_string(s->Width) + "x" + std::to_string(s->Height));
  }
  FilmProbe film;
  film.picture = pictureShapeOf(*s);
  // A missing, infinite or non-positive length is not a failure: the picture is still returned and
  // duration stays 0.
  if (auto d = parseDouble(decoded->Format.Duration); d && std::isfinite(*d) && *d > 0) film.duration = *d;
  return film;
}

Result<PictureShape> probePicture(const std::string& path) {
  auto film = probeFilm(path);
  if (!film.ok()) return film.error();
  return film->picture;
}

Result<long> countPictureFrames(const std::string& path, const ContextPtr& ctx) {
  auto in = probeInput(path, "视频文件");
  if (!in.ok()) return in.error();
  // Counting makes ffprobe decode the whole stream, so the time grows with the film and probeLimit
  // can end a long one. `ctx` lets the caller stop it sooner.
  auto r = runTool({findFFprobe(), "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=nb_read_frames", "-of", "default=noprint_wrappers=1:nokey=1", in->arg},
                   mediaLimits().probeLimit, ctx);
  if (!r.ok()) return Error::wrap("ffprobe 执行失败: ", r.toError());
  const std::string t = trimCopy(r.out);
  if (t.empty()) return 0L;  // no picture stream at all
  auto n = parseInt64(t);
  if (!n || *n < 0) return Error("ffprobe 返回的帧数无效: " + t);
  return static_cast<long>(*n);
}

Result<std::pair<int, int>> getVideoResolution(const std::string& path) {
  if (trimAscii(path).empty()) return Error("视频路径为空");
  // Checked ahead of the probe so that a missing file is reported with the system's own reason.
  if (std::string why = statError(path); !why.empty()) return Error("视频文件不存在: " + why);
  auto p = probePicture(path);
  if (!p.ok()) return p.error();
  return std::make_pair(p->width, p->height);
}

// The first argument is not read; the program comes from findFFprobe, as in the other probes.
Result<std::pair<int, int>> probeVideoSize(const std::string&, const std::string& path) {
  auto p = probePicture(path);
  if (!p.ok()) return p.error();
  return std::make_pair(p->width, p->height);
}

// The reason for a failure is lost here; a caller that has to show it needs getVideoResolution or
// probePicture.
std::pair<int, int> getVideoDimensions(const std::string& path) {
  auto p = probePicture(path);
  if (!p.ok()) return {0, 0};
  return {p->width, p->height};
}

}  // namespace q
