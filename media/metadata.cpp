/*
 * Builds the film record shown on the page. GetVideoMetadata checks the path, has ffprobe print
 * JSON, decodes it, takes the picture stream and fills the fields through the formatters here,
 * which share no state. A failure up to that point returns an Error with the cause attached where
 * there is one. The two frame detectors come last and in a fixed order, because the bars found by
 * the first decide whether the subtitle search runs at all.
 */
#include "media/metadata.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/probe.h"
#include "media/run.h"
#include "media/tools.h"

namespace q {

using namespace std::chrono_literals;

namespace {

// "a/b" with both parts numbers and b not zero.
std::optional<double> fraction(const std::string& rate) {
  // "30000/1001" gives about 29.97. A second slash, a part that is no number or a zero divisor as
  // in "0/0" gives no value, and the callers then try the text as a plain number.
  const auto slash = rate.find('/');
  if (slash == std::string::npos || rate.find('/', slash + 1) != std::string::npos) return std::nullopt;
  auto a = parseDouble(std::string_view(rate).substr(0, slash));
  auto b = parseDouble(std::string_view(rate).substr(slash + 1));
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

// JSON has no spelling for infinity or NaN, so the raw numbers fall back to 0.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace

// Tries a fraction first, then a plain number: "30000/1001" becomes "29.97 fps". Text that is
// neither is kept as it stands with the unit added.
std::string parseFrameRate(const std::string& rate) {
  if (rate.empty()) return "未知";
  if (auto f = fraction(rate)) return formatFixed(*f, 2) + " fps";
  if (auto v = parseDouble(rate)) return formatFixed(*v, 2) + " fps";
  return rate + " fps";
}

// Reads in the same order as parseFrameRate, but answers 0 where that one shows text, so 0 means
// the rate is unknown.
double parseRawFrameRate(const std::string& rate) {
  if (rate.empty()) return 0;
  if (auto f = fraction(rate)) return finiteOrZero(*f);
  if (auto v = parseDouble(rate)) return finiteOrZero(*v);
  return 0;
}

// Units are steps of 1024, and KB is the smallest besides zero: 512 gives "0.50 KB". Zero is
// answered first, or it would read "0.00 KB".
std::string formatHumanSize(std::int64_t bytes) {
  if (bytes == 0) return "0 B";
  const double b = static_cast<double>(bytes);
  if (bytes >= (std::int64_t{1} << 30)) return formatFixed(b / static_cast<double>(1 << 30), 2) + " GB";
  if (bytes < (std::int64_t{1} << 20)) return formatFixed(b / 1024.0, 2) + " KB";
  return formatFixed(b / static_cast<double>(1 << 20), 2) + " MB";
}

std::string formatHumanDuration(double seconds) {
  // Converting a double outside the int64 range is undefined, so NaN, infinity and anything near
  // 2^63 count as 0 before the cast.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) seconds = 0;
  // The cast drops the fraction: 3725.9 becomes 3725 and shows as 01:02:05. Hours are not wrapped
  // into days.
  const auto s = static_cast<std::int64_t>(seconds);
  auto two = [](std::int64_t v) { return formatPadded(v, 2); };
  return two(s / 3600) + ":" + two((s % 3600) / 60) + ":" + two(s % 60);
}

// Steps of 1000 here, unlike the file size: 2500000 gives "2.50 Mbps", 128000 gives "128 Kbps".
std::string formatBitRate(std::int64_t v) {
  if (v >= 1000000) return formatFixed(static_cast<double>(v) / 1e6, 2) + " Mbps";
  if (v < 1000) return std::to_string(v) + " bps";
  return formatFixed(static_cast<double>(v) / 1e3, 0) + " Kbps";
}

std::string formatResolution(int width, int height) {
  std::string base = std::to_string(width) + " x " + std::to_string(height);
  // The width alone picks the label, tested from the widest down, so the order of the branches
  // matters. Below 854 there is none and the bare size is returned.
  const char* label = nullptr;
  if (width >= 3840) {
    label = "4K 超高清";
  } else if (width >= 2560) {
    label = "2K 高清";
  } else if (width >= 1920) {
    label = "全高清 1080P";
  } else if (width >= 1280) {
    label = "高清 720P";
  } else if (width >= 854) {
    label = "标清 480P";
  }
  return label ? base + " (" + label + ")" : base;
}

ordered_json VideoMetadata::toJson() const {
  ordered_json j;
  j["file_path"] = FilePath;
  j["file_size"] = FileSize;
  j["status"] = Status;
  j["resolution"] = Resolution;
  j["fps"] = FPS;
  j["duration"] = Duration;
  j["codec"] = Codec;
  j["bit_rate"] = BitRate;
  j["raw_fps"] = RawFPS;
  j["raw_width"] = RawWidth;
  j["raw_height"] = RawHeight;
  j["raw_seconds"] = RawSecs;
  j["black_bar_top"] = BlackBarTop;
  j["black_bar_bottom"] = BlackBarBottom;
  j["subtitle_top"] = SubtitleTop;
  j["subtitle_bottom"] = SubtitleBottom;
  j["subtitle_detect_log"] = SubtitleDetectLog;
  return j;
}

Result<VideoMetadata> GetVideoMetadata(const std::string& path) {
  return GetVideoMetadata(path, FrameDetectOptions{});
}

Result<VideoMetadata> GetVideoMetadata(const std::string& path, const FrameDetectOptions& opt) {
  if (path.empty()) return Error("文件路径为空");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error("无法读取文件: stat " + path + ": " + errnoText(errno));
  }
  // A folder, device or pipe is never handed over: ffprobe would wait on it or read a listing.
  const auto input = ffmpegInputPath(path);
  if (!input) return Error::wrap("无法读取文件: ", input.error());

  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", input->arg},
                   60s);
  // The causes go from special to general. A missing program is tested before the plain start
  // failure, so its answer with the folders to use wins if both hold.
  if (!r.ok()) {
    const Error cause = r.toError();
    if (r.end == ProcessEnd::TimedOut) {
      return Error::wrap("ffprobe 解析超时（文件较大，请稍候），原始错误: ", cause);
    }
    if (r.programMissing) {
      return Error::wrap(
          "ffprobe 未找到，请将 ffprobe.exe 放到以下任一目录：\n"
          "  • 程序所在目录的 bin 子目录\n"
          "  • 程序所在目录\n"
          "  • 系统 PATH 环境变量中的目录\n\n"
          "原始错误: ",
          cause);
    }
    if (r.end == ProcessEnd::StartFailed) return Error::wrap("启动 ffprobe 失败: ", cause);
    // The tool ran but could not read this file: not a missing tool.
    return Error::wrap("ffprobe 无法解析该文件（文件可能已损坏或不是受支持的媒体格式），原始错误: ", cause);
  }
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return Error::wrap("解析 ffprobe 输出失败: ", decoded.error());
  const ffProbeStream* video = pictureStreamOf(*decoded);
  if (video == nullptr) return Error(kNoPictureMessage);
  const PictureShape picture = pictureShapeOf(*video);

  VideoMetadata m;
  m.FilePath = path;
  m.FileSize = formatHumanSize(static_cast<std::int64_t>(st.st_size));
  // As shown: the size a turned phone film plays at, and its average rate.
  m.RawWidth = picture.width;
  m.RawHeight = picture.height;
  m.Resolution = formatResolution(picture.width, picture.height);
  m.FPS = parseFrameRate(picture.fpsText);
  m.RawFPS = parseRawFrameRate(picture.fpsText);
  // A missing or unreadable length becomes 0, which shows as 00:00:00 and also keeps both
  // detectors below from running.
  m.RawSecs = finiteOrZero(parseDouble(decoded->Format.Duration).value_or(0));
  m.Duration = formatHumanDuration(m.RawSecs);
  m.Codec = video->CodecLongName.empty() ? video->CodecName : video->CodecName + " / " + video->CodecLongName;
  // BitRate stays empty when ffprobe gave no whole number; that is no error.
  if (auto br = parseInt64(decoded->Format.BitRate)) m.BitRate = formatBitRate(*br);
  // Above 180 seconds the status also advises working chapter by chapter, so Duration must be set
  // before this line.
  m.Status = m.RawSecs > 180 ? "✓ 解析完成 | 时长较长(" + m.Duration + ")，建议分章节处理" : "✓ 解析完成";

  FrameDetectOptions detect = opt;
  // Without a known height or with 2 seconds or less, neither detector runs and the bar and
  // subtitle fields keep their zeros.
  if (m.RawHeight > 0 && m.RawSecs > 2) {
    auto [top, bottom] = detectBlackBars(path, m.RawSecs, detect);
    m.BlackBarTop = top;
    m.BlackBarBottom = bottom;
    // Bar values of 0 or 1 count as no bar. The subtitle search also needs more than 3 seconds, so
    // a film of 2.5 seconds gets the bar check alone.
    if (top < 2 && bottom < 2 && m.RawSecs > 3) {
      SubtitleBand band = detectHardSubtitle(path, picture.height, m.RawSecs, detect);
      m.SubtitleTop = band.top;
      m.SubtitleBottom = band.bottom;
      m.SubtitleDetectLog = band.report;
    } else {
      // Covers both reasons for skipping, bars found or too short a film; SubtitleDetectLog stays
      // empty then.
      logRaw("[GetVideoMetadata] " + baseName(path) + ": 有黑边(top=" + std::to_string(top) +
             " bottom=" + std::to_string(bottom) + ")或时长过短，跳过硬字幕检测");
    }
  }
  return m;
}

}  // namespace q
