#include "tests/fakes/backend/demo_seed.h"

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"

extern char** environ;

namespace q::fake {

namespace fs = std::filesystem;

namespace {

constexpr int kSectionSeconds = 45;  // four sections: a three-minute film
constexpr const char* kProjectName = "示例影片";

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Four sections of 45 s under one tone: the face, a moving pattern, the face mirrored, colour bars
// (test patterns in place of the face without a picture), so the scene cuts fall at 45, 90, 135 s.
std::string makeFilm(const fs::path& film, const std::string& face) {
  const std::string d = std::to_string(kSectionSeconds);
  const std::string size = "s=640x360:r=10:d=" + d;
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  auto lavfi = [&args](const std::string& src) {
    args.insert(args.end(), {"-f", "lavfi", "-i", src});
  };
  auto picture = [&args, &d](const std::string& path) {
    args.insert(args.end(), {"-loop", "1", "-framerate", "10", "-t", d, "-i", path});
  };
  if (face.empty()) lavfi("testsrc=" + size); else picture(face);
  lavfi("testsrc2=" + size);
  if (face.empty()) lavfi("rgbtestsrc=" + size); else picture(face);
  lavfi("smptehdbars=" + size);
  lavfi("sine=frequency=440:sample_rate=44100:duration=" + std::to_string(4 * kSectionSeconds));
  const std::string fit = "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:color=0x404040,setsar=1,fps=10,format=yuv420p";
  const std::string graph = "[0:v]" + fit + "[a];[1:v]" + fit + "[b];[2:v]hflip," + fit + "[c];[3:v]" + fit +
                            "[d];[a][b][c][d]concat=n=4:v=1:a=0[v];[4:a]volume=0.2[t]";
  const fs::path unfinished = film.string() + ".unfinished.mp4";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[t]", "-c:v", "libx264", "-preset",
                           "ultrafast", "-g", "50", "-c:a", "aac", "-b:a", "96k", "-shortest", unfinished.string()});
  if (!run(args)) return "ffmpeg could not make the sample film " + film.string();
  std::error_code ec;
  fs::rename(unfinished, film, ec);
  return ec ? "cannot keep the sample film: " + ec.message() : "";
}

// Stills of the film (one a section), for the home page's stage and the details' pictures.
std::vector<fs::path> makeStills(const fs::path& film, const fs::path& dir) {
  std::vector<fs::path> out;
  for (int i = 0; i < 4; ++i) {
    const fs::path still = dir / ("still-" + std::to_string(i + 1) + ".jpg");
    if (!fs::exists(still) &&
        !run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(i * kSectionSeconds + 20), "-i", film.string(),
              "-frames:v", "1", "-q:v", "3", still.string()}))
      continue;
    out.push_back(still);
  }
  return out;
}

std::string readAll(const fs::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

std::string at(int seconds, int ms = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", seconds / 3600, seconds / 60 % 60, seconds % 60, ms);
  return buf;
}

// What the analysis stream answers for the sample film: one scene a section, two shots a scene.
std::string analysisOf(bool face) {
  const char* sections[4][2] = {
      {face ? "一位宇航员的肖像静静地注视着镜头。" : "黑白的测试卡静止在画面中央。", "这是故事的开始。"},
      {"彩色的图案在画面中缓缓流动。", "一切都在变化。"},
      {face ? "宇航员的肖像再次出现，方向却反了过来。" : "三原色的色块依次排开。", "他回来了，却已不是原来的样子。"},
      {"彩条画面铺满屏幕，音调持续不断。", "故事在这里结束。"},
  };
  json scenes = json::array();
  for (int i = 0; i < 4; ++i) {
    const int s = i * kSectionSeconds, mid = s + kSectionSeconds / 2, e = s + kSectionSeconds;
    scenes.push_back({{"start_time", at(s, i == 0 ? 0 : 100)},
                      {"end_time", at(e - 1, 900)},
                      {"visual_description", sections[i][0]},
                      {"subtitles", {{{"appear_time", at(s + 3)}, {"content", sections[i][1]}}}},
                      {"storyboard",
                       {{{"start_time", at(s, i == 0 ? 0 : 100)}, {"end_time", at(mid)}},
                        {{"start_time", at(mid)}, {"end_time", at(e - 1, 900)}}}}});
  }
  return json{{"summary", "一部三分钟的示例影片：四个段落，一个持续的音调。"}, {"scenes", scenes}}.dump();
}

}  // namespace

std::string seedDemo(FakeBackend& backend, const DemoOptions& o) {
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) return "cannot make " + o.dir.string() + ": " + ec.message();
  const fs::path film = fs::absolute(o.dir / "sample-film.mp4");
  const bool face = !o.facePicture.empty() && fs::exists(o.facePicture);
  if (!fs::exists(film)) {
    if (auto err = makeFilm(film, face ? o.facePicture : ""); !err.empty()) return err;
  }
  const std::string duration = at(4 * kSectionSeconds).substr(0, 8);
  const json fileInfo = {{"video_path", film.string()},
                         {"path", film.string()},
                         {"original_name", film.filename().string()},
                         {"file_size", std::to_string(fs::file_size(film, ec))},
                         {"resolution", "640x360"},
                         {"fps", "10"},
                         {"duration", duration},
                         {"codec", "h264"},
                         {"raw_width", 640},
                         {"raw_height", 360},
                         {"black_bar_top", 0},
                         {"black_bar_bottom", 0},
                         {"subtitle_top", 0},
                         {"subtitle_bottom", 0}};
  // Through the same routes the browser tests use: the stills into the object store first.
  httplib::Client client("127.0.0.1", backend.port());
  json stills = json::array();
  for (const auto& still : makeStills(film, o.dir)) {
    const std::string key = "demo/" + still.filename().string();
    auto put = client.Put("/oss/" + key, readAll(still), "image/jpeg");
    if (put && put->status == 200) stills.push_back(backend.objectUrl(key));
  }
  const json seed = {
      {"accounts",
       {{{"username", kDemoAccount},
         {"password", kDemoPassword},
         {"userInfo", {{"id", 1}, {"username", kDemoAccount}, {"nickname", "演示用户"}, {"phone", ""}, {"points", 100000}}}}}},
      {"projects",
       {{{"owner", kDemoAccount},
         {"project_name", kProjectName},
         {"project_type", "movie"},
         {"original_title", kProjectName},
         {"original_description", "由 ffmpeg 生成的三分钟示例影片，供试用工作台。"},
         {"file_info", fileInfo.dump()},
         {"stills", stills.empty() ? "" : stills.dump()},
         {"cover_image", stills.empty() ? "" : stills[0].get<std::string>()},
         {"settings", {{"video_path", film.string()}}}}}}};

  auto post = [&client](const std::string& path, const json& body) {
    auto res = client.Post(path, body.dump(), "application/json");
    return res && res->status == 200 ? std::string() : "seeding " + path + " failed";
  };
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, json>>{
           {"/__control/projects", seed},
           {"/__control/analysis", {{"defaultAnalysis", analysisOf(face)}}},
           {"/__control/styles",
            {{"styles",
              {{{"id", 1}, {"name", "演示风格"}, {"tts_engine", "qwen"}, {"voice", ""}, {"speech_rate", 0}, {"is_default", 1}}}}}},
           {"/__control/outlineCopy",
            {{"copy", "一张面孔，一段图案，一个不肯停下的音调。三分钟里，画面换了四次，故事却始终只有一个：他在等待被看见。"}}}}) {
    if (auto err = post(path, body); !err.empty()) return err;
  }
  return "";
}

}  // namespace q::fake
