/*
 * Finds how far down the picture burnt-in subtitles sit by sending single frames to a recognition
 * service until one gives a usable answer. The entry point checks the film path and reads a JSON
 * list of times; for each one it grabs a JPEG through grabStill, makes it a base64 data URL and
 * posts that. The first position from 1 to 99 ends the search, and the reasons of earlier misses
 * go into the result's log.
 */
#include "media/subtitle_position.h"

#include <openssl/evp.h>

#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "media/ffmpeg_paths.h"
#include "media/run.h"
#include "media/stills.h"
#include "media/tools.h"
#include "shell/backend.h"
#include "shell/config.h"

namespace q {

using namespace std::chrono_literals;

std::string base64Encode(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters: 4 bytes give 4 * ((4 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator; its
  // return value leaves that NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return "";
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> extractFrameDataURL(const std::string& path, int width, double seconds) {
  const std::string failed = "截帧失败 t=" + formatFixed(seconds, 2);
  if (!ffmpegInputPath(path)) return Error(failed);
  StillOptions still;
  still.codec = "mjpeg";
  still.encoderArgs = {"-q:v", "3"};
  // The height stays 0, so the still's filter derives it from the film's shape: a 1920x1080 film
  // with square pixels comes out 640x360 at width 640.
  still.width = width;
  auto jpeg = grabStill(path, seconds, still);
  if (!jpeg.ok()) return Error::wrap(failed + ": ", jpeg.error());
  return "data:image/jpeg;base64," + base64Encode(*jpeg);
}

Result<int> subtitlePositionViaPHP(const std::string& dataURL, const std::string& token, const std::string& apiBase) {
  HttpRequest req;
  req.method = "POST";
  req.url = joinApi(apiBase, "/desktop/image/subtitlePosition");
  if (req.url.find("://") == std::string::npos) {
    return Error::wrap("创建识别请求失败: ", Error("unsupported URL " + req.url));
  }
  req.body = dumpJson(json{{"image", dataURL}});
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  const std::string tenant = tenantHeaderValue();
  if (!tenant.empty()) req.headers.emplace_back("X-Tenant-Code", tenant);
  req.timeout = 120s;
  req.maxBodyBytes = kHttpSmallAnswerBytes;
  auto resp = httpSend(req);
  if (!resp.ok()) return Error::wrap("调用字幕位置识别失败: ", resp.error());

  // The status code is not looked at: the envelope says what happened.
  const std::string& body = resp->body;
  auto parsed = parseJson(body);
  auto bad = [&] { return Error("解析识别响应失败: " + body); };
  if (!parsed || !parsed->is_object()) return bad();
  const json& env = *parsed;
  // An absent or null field keeps its default, while a field of another type makes the whole
  // answer unreadable. Without "success" the answer counts as a failure; without "data" or
  // "position" the position stays 0, which fails too.
  bool success = false;
  if (auto it = env.find("success"); it != env.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad();
    success = it->get<bool>();
  }
  std::string message;
  if (auto it = env.find("message"); it != env.end() && !it->is_null()) {
    if (!it->is_string()) return bad();
    message = it->get<std::string>();
  }
  std::int64_t position = 0;
  if (auto it = env.find("data"); it != env.end() && !it->is_null()) {
    if (!it->is_object()) return bad();
    if (auto p = it->find("position"); p != it->end() && !p->is_null()) {
      if (!p->is_number_integer()) return bad();
      position = p->get<std::int64_t>();
    }
  }
  if (!success || position <= 0) return Error("识别失败: " + message);
  // Clamped so that narrowing to int cannot turn a huge value into a small one; the caller then
  // rejects it as above 99.
  if (position > INT32_MAX) position = INT32_MAX;
  return static_cast<int>(position);
}

std::string DetectSubtitlePosition(const std::string& videoPath, const std::string& timestamps,
                                   const std::string& token, const std::string& apiBase) {
  OpResult res(json{{"position", 0}, {"maskPercent", 0}, {"frames", 0}, {"positions", json::array()}, {"log", ""}});
  if (videoPath.empty()) return res.fail("视频路径不能为空");
  // Checked once up front, so a bad path gives one clear message instead of a failure per frame;
  // each grab opens the path again.
  if (auto film = filmInput(videoPath, "视频文件不存在或不是普通文件: " + videoPath); !film.ok())
    return res.fail(film.error().message());

  std::string perr;
  auto parsed = parseJson(timestamps, &perr);
  if (!parsed) return res.fail("时间戳格式错误: " + perr);
  std::vector<double> times;
  if (!parsed->is_null()) {
    if (!parsed->is_array()) {
      return res.fail(std::string("时间戳格式错误: cannot unmarshal ") + parsed->type_name() + " into a list of numbers");
    }
    for (const auto& v : *parsed) {
      if (v.is_null()) {
        times.push_back(0);
      } else if (v.is_number()) {
        times.push_back(v.get<double>());
      } else {
        return res.fail(std::string("时间戳格式错误: cannot unmarshal ") + v.type_name() + " into a number");
      }
    }
  }
  // The cut comes before the range check, so an out-of-range time uses up a place: [-1, 1, 2, 3,
  // 4, 5] keeps -1 to 4 and asks about four frames at most.
  if (times.size() > 5) times.resize(5);

  std::vector<std::string> notes;
  int tried = 0;
  int found = 0;
  for (double t : times) {
    if (t < 0 || t > 10000000) continue;
    // Counts frames attempted, not list places: with [-1, 2] a hit at second 2 is reported as
    // frame 1.
    ++tried;
    auto frame = extractFrameDataURL(videoPath, 640, t);
    if (!frame.ok()) {
      notes.push_back("t=" + formatFixed(t, 1) + "截帧失败");
      continue;
    }
    auto pos = subtitlePositionViaPHP(*frame, token, apiBase);
    if (!pos.ok()) {
      notes.push_back("t=" + formatFixed(t, 1) + ":" + pos.error().message());
      continue;
    }
    if (*pos >= 1 && *pos <= 99) {
      found = *pos;
      break;
    }
    notes.push_back("t=" + formatFixed(t, 1) + ":位置无效(position=" + std::to_string(*pos) + ")");
  }

  auto joined = [&] {
    std::string s;
    for (std::size_t i = 0; i < notes.size(); ++i) s += (i ? "；" : "") + notes[i];
    return s;
  };
  if (found == 0) {
    res.set("log", joined());
    return res.fail("最多 5 次仍未识别到有效字幕位置");
  }
  std::string log = "第" + std::to_string(tried) + "帧命中 position=" + std::to_string(found);
  if (!notes.empty()) log += "（此前失败: " + joined() + "）";
  // A position of 85 gives maskPercent 15, the share of the height from there to the bottom.
  res.set("position", found).set("maskPercent", 100 - found).set("frames", tried).set("positions", json::array({found}));
  res.set("log", log);
  logRaw("[DetectSubtitlePosition] " + baseName(videoPath) + ": " + log);
  return res.succeed();
}

}  // namespace q
