#include "media/probe.h"

#include "core/json.h"
#include "core/numbers.h"
#include "media/limits.h"
#include "media/run.h"
#include "media/tools.h"

namespace q {

using namespace std::chrono_literals;

namespace {

Error typeError(const json& v, const char* field) {
  return Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + field);
}

// A missing or null field keeps the zero value; a value of another type fails the decoding.
bool readText(const json& obj, const char* key, std::string& out, std::optional<Error>& err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = typeError(*it, key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool readInt(const json& obj, const char* key, int& out, std::optional<Error>& err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer() || it->get<std::int64_t>() > INT32_MAX ||
      it->get<std::int64_t>() < INT32_MIN) {
    err = typeError(*it, key);
    return false;
  }
  out = static_cast<int>(it->get<std::int64_t>());
  return true;
}

}  // namespace

Result<ffProbeOutput> decodeFFProbeOutput(std::string_view text) {
  std::string perr;
  auto parsed = parseJson(text, &perr);
  if (!parsed) return Error(perr);
  ffProbeOutput out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Error(std::string("json: cannot unmarshal ") + parsed->type_name() + " into ffProbeOutput");
  std::optional<Error> err;
  if (auto it = parsed->find("streams"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return typeError(*it, "streams");
    for (const auto& s : *it) {
      if (s.is_null()) {
        out.Streams.emplace_back();
        continue;
      }
      if (!s.is_object()) return typeError(s, "streams");
      ffProbeStream st;
      if (!readText(s, "codec_name", st.CodecName, err) || !readText(s, "codec_type", st.CodecType, err) ||
          !readText(s, "codec_long_name", st.CodecLongName, err) || !readInt(s, "width", st.Width, err) ||
          !readInt(s, "height", st.Height, err) || !readText(s, "r_frame_rate", st.RFrameRate, err)) {
        return *err;
      }
      out.Streams.push_back(std::move(st));
    }
  }
  if (auto it = parsed->find("format"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return typeError(*it, "format");
    if (!readText(*it, "duration", out.Format.Duration, err) || !readText(*it, "size", out.Format.Size, err) ||
        !readText(*it, "bit_rate", out.Format.BitRate, err)) {
      return *err;
    }
  }
  return out;
}

Result<double> probeVideoDuration(const std::string& path) {
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_format", path}, 60s);
  if (!r.ok()) return r.toError();
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return decoded.error();
  auto v = parseDouble(decoded->Format.Duration);
  if (!v) return Error("invalid duration \"" + decoded->Format.Duration + "\"");
  return *v;
}

Result<double> probeMediaDuration(const std::string& path) {
  auto r = runTool({findFFprobe(), "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", path},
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
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams",
                    "v:0", path},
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
  auto r = runTool({ffprobePath, "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                    "-of", "csv=p=0:s=x", path},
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
  auto r = runTool({findFFprobe(), "-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams",
                    "v:0", path},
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
