#include "media/probe.h"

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

// What ffprobe is given for `path`: the "file:" form of an existing regular file. A caller that
// already holds that form (ffmpegFilePath of a file it made) has it passed on unchanged.
std::optional<std::string> probeInput(const std::string& path) {
  if (auto in = ffmpegInputPath(path)) return in;
  if (path.rfind(kFileProtocol, 0) != 0) return std::nullopt;
  const std::string rest = path.substr(kFileProtocol.size());
  if (!std::filesystem::path(rest).is_absolute()) return std::nullopt;
  auto in = ffmpegInputPath(rest);
  if (!in || *in != path) return std::nullopt;
  return in;
}

Error notAFile(const std::string& what, const std::string& path) {
  return Error(what + "不存在或不是普通文件: " + path);
}

}  // namespace

Result<double> probeVideoDuration(const std::string& path) {
  auto in = probeInput(path);
  if (!in) return notAFile("视频文件", path);
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_format", *in}, 60s);
  if (!r.ok()) return r.toError();
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return decoded.error();
  auto v = parseDouble(decoded->Format.Duration);
  if (!v) return Error("invalid duration \"" + decoded->Format.Duration + "\"");
  return *v;
}

Result<double> probeMediaDuration(const std::string& path) {
  auto in = probeInput(path);
  if (!in) return notAFile("媒体文件", path);
  auto r = runTool({findFFprobe(), "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", *in},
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

Result<std::pair<int, int>> getVideoResolution(const std::string& path) {
  if (trimAscii(path).empty()) return Error("视频路径为空");
  if (std::string why = statError(path); !why.empty()) return Error("视频文件不存在: " + why);
  auto in = probeInput(path);
  if (!in) return notAFile("视频文件", path);
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams",
                    "v:0", *in},
                   30s);
  if (!r.ok()) return Error::wrap("ffprobe 执行失败: ", r.toError());
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return Error::wrap("解析 ffprobe 输出失败: ", decoded.error());
  if (decoded->Streams.empty()) return Error("未找到视频流");
  const auto& s = decoded->Streams.front();
  if (s.Width <= 0 || s.Height <= 0) {
    return Error("ffprobe 返回的宽高无效: " + std::to_string(s.Width) + "x" + std::to_string(s.Height));
  }
  return std::make_pair(s.Width, s.Height);
}

Result<std::pair<int, int>> probeVideoSize(const std::string& ffprobePath, const std::string& path) {
  auto in = probeInput(path);
  if (!in) return notAFile("视频文件", path);
  auto r = runTool({ffprobePath, "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                    "-of", "csv=p=0:s=x", *in},
                   mediaLimits().probeLimit);
  if (!r.ok()) return r.toError();
  std::string_view t = trimAscii(r.out);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t x = t.find('x', start);
    parts.push_back(t.substr(start, x == std::string_view::npos ? std::string_view::npos : x - start));
    if (x == std::string_view::npos) break;
    start = x + 1;
  }
  if (parts.size() != 2) return Error("无法解析视频尺寸: " + r.out);
  auto num = [](std::string_view p) {
    auto v = parseInt64(p);
    return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
  };
  return std::make_pair(num(parts[0]), num(parts[1]));
}

std::pair<int, int> getVideoDimensions(const std::string& path) {
  auto in = probeInput(path);
  if (!in) return {0, 0};
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams",
                    "v:0", *in},
                   15s);
  if (!r.ok()) return {0, 0};
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return {0, 0};
  for (const auto& s : decoded->Streams) {
    if (s.CodecType == "video") return {s.Width, s.Height};
  }
  return {0, 0};
}

}  // namespace q
