#include "tests/fakes/backend/demo_seed.h"

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/projects_routes.h"

extern char** environ;

namespace q::fake {

namespace fs = std::filesystem;

namespace {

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

// Four sections under one tone: the face, a moving pattern, the face mirrored, colour bars (test
// patterns in place of the face without a picture), so the scene cuts fall at 1, 2 and 3 sections.
// A keyframe every 3 s: the role step reads keyframes, and a role is named from three faces on.
std::string makeFilm(const fs::path& film, const std::string& face, int section) {
  const std::string d = std::to_string(section);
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
  lavfi("sine=frequency=440:sample_rate=44100:duration=" + std::to_string(4 * section));
  const std::string fit = "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:color=0x404040,setsar=1,fps=10,format=yuv420p";
  const std::string graph = "[0:v]" + fit + "[a];[1:v]" + fit + "[b];[2:v]hflip," + fit + "[c];[3:v]" + fit +
                            "[d];[a][b][c][d]concat=n=4:v=1:a=0[v];[4:a]volume=0.2[t]";
  const fs::path unfinished = film.string() + ".unfinished.mp4";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[t]", "-c:v", "libx264", "-preset",
                           "ultrafast", "-g", "30", "-c:a", "aac", "-b:a", "96k", "-shortest", unfinished.string()});
  if (!run(args)) return "ffmpeg could not make the sample film " + film.string();
  std::error_code ec;
  fs::rename(unfinished, film, ec);
  return ec ? "cannot keep the sample film: " + ec.message() : "";
}

// Stills of the film (one a section), for the home page's stage and the details' pictures.
std::vector<fs::path> makeStills(const fs::path& film, const fs::path& dir, int section) {
  std::vector<fs::path> out;
  for (int i = 0; i < 4; ++i) {
    const fs::path still = dir / (film.stem().string() + "-still-" + std::to_string(i + 1) + ".jpg");
    if (!fs::exists(still) &&
        !run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(i * section + section / 2), "-i", film.string(),
              "-frames:v", "1", "-q:v", "3", still.string()}))
      continue;
    out.push_back(still);
  }
  return out;
}

// The music the automatic choice answers: a soft chord as long as the film.
fs::path makeMusic(const fs::path& dir, int section) {
  const fs::path music = dir / ("auto-bgm-" + std::to_string(4 * section) + "s.mp3");
  if (!fs::exists(music))
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=0.05*sin(2*PI*262*t)+0.05*sin(2*PI*330*t):s=44100:d=" + std::to_string(4 * section), "-c:a",
         "libmp3lame", "-b:a", "64k", music.string()});
  return music;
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

// Each section's picture and the line said in it.
struct Section {
  const char* withFace;
  const char* withoutFace;
  const char* line;
};
constexpr Section kSections[4] = {
    {"一位宇航员的肖像静静地注视着镜头。", "黑白的测试卡静止在画面中央。", "这是故事的开始。"},
    {"彩色的图案在画面中缓缓流动。", "彩色的图案在画面中缓缓流动。", "一切都在变化。"},
    {"宇航员的肖像再次出现，方向却反了过来。", "三原色的色块依次排开。", "他回来了，却已不是原来的样子。"},
    {"彩条画面铺满屏幕，音调持续不断。", "彩条画面铺满屏幕，音调持续不断。", "故事在这里结束。"},
};

// The film's length in words: "3分钟", "40秒".
std::string lengthText(int section) {
  const int seconds = 4 * section;
  return seconds % 60 == 0 ? std::to_string(seconds / 60) + "分钟" : std::to_string(seconds) + "秒";
}

// Where a section's scene begins and ends: a tenth of a second inside the cuts.
std::string sceneStart(int i, int section) { return at(i * section, i == 0 ? 0 : 100); }
std::string sceneEnd(int i, int section) { return at((i + 1) * section - 1, 900); }

// What the analysis stream answers for the sample film: one scene a section, two shots a scene
// (shot ids 1 to 8 through the film).
std::string analysisOf(bool face, int section) {
  json scenes = json::array();
  for (int i = 0; i < 4; ++i) {
    const std::string mid = at(i * section + section / 2);
    scenes.push_back({{"start_time", sceneStart(i, section)},
                      {"end_time", sceneEnd(i, section)},
                      {"visual_description", face ? kSections[i].withFace : kSections[i].withoutFace},
                      {"subtitles", {{{"appear_time", at(i * section + std::min(3, section / 3))}, {"content", kSections[i].line}}}},
                      {"storyboard",
                       {{{"shot_id", 2 * i + 1},
                         {"start_time", sceneStart(i, section)},
                         {"end_time", mid},
                         {"visual_description", face ? kSections[i].withFace : kSections[i].withoutFace}},
                        {{"shot_id", 2 * i + 2},
                         {"start_time", mid},
                         {"end_time", sceneEnd(i, section)},
                         {"visual_description", "画面静止片刻，音调依旧。"}}}}});
  }
  return json{{"summary", "一部" + lengthText(section) + "的示例影片：四个段落，一个持续的音调。"}, {"scenes", scenes}}.dump();
}

// The edit script the generator answers: the first shot of each section, narrated with its line.
std::string scriptOf(int section) {
  json items = json::array();
  for (int i = 0; i < 4; ++i)
    items.push_back({{"shot_id", std::to_string(2 * i + 1)},
                     {"text", kSections[i].line},
                     {"start", sceneStart(i, section)},
                     {"end", at(i * section + section / 2)}});
  return items.dump();
}

// The voices of each engine the style screen lists; the demo style speaks with 201.
const json kVoices = {
    {"qwen",
     {{{"id", 201}, {"name", "晓晓"}, {"voice_id", "demo-xiaoxiao"}, {"description", "温柔的女声，适合叙事"}, {"avatar", ""},
       {"is_default", 1}, {"is_private", 0}, {"supported_languages", json::array({"中文", "English"})}},
      {{"id", 202}, {"name", "云健"}, {"voice_id", "demo-yunjian"}, {"description", "沉稳的男声，适合解说"}, {"avatar", ""},
       {"is_default", 0}, {"is_private", 0}, {"supported_languages", json::array({"中文"})}}}},
    {"doubao",
     {{{"id", 301}, {"name", "解说小明"}, {"voice_id", "demo-xiaoming"}, {"description", "明快的男声"}, {"avatar", ""},
       {"is_default", 0}, {"is_private", 0}, {"supported_languages", json::array({"中文"})}}}},
    {"clone", json::array()}};

const json kTitles = {
    {{"title", "一张面孔，四次换景"}, {"content", "画面换了四次，故事却始终只有一个：他在等待被看见。"}},
    {{"title", "他回来了，却已不是原来的样子"}, {"content", "镜中的肖像反了过来，一段关于回归的短片。"}},
    {{"title", "彩条尽头的故事"}, {"content", "从测试卡到彩条，一个不肯停下的音调陪到最后。"}}};

}  // namespace

std::string seedDemo(FakeBackend& backend, const DemoOptions& o) {
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) return "cannot make " + o.dir.string() + ": " + ec.message();
  const int section = o.sectionSeconds;
  if (section < 4 || section > 3600) return "a section lasts 4 s to an hour, not " + std::to_string(section) + " s";
  if (!o.projectsDir.empty()) backend.projects().setProjectsDir(o.projectsDir);
  if (auto err = backend.keepIn(o.dir / kKeptWorld); !err.empty()) return err;
  // a kept world has its projects and styles as the user left them
  const bool resumed = backend.resumed();
  // a film of another length is another file: a world folder may hold both
  const fs::path film = fs::absolute(o.dir / (section == kDefaultSectionSeconds ? std::string("sample-film.mp4")
                                                                                : "sample-film-" + std::to_string(4 * section) + "s.mp4"));
  const bool face = !o.facePicture.empty() && fs::exists(o.facePicture);
  if (!fs::exists(film)) {
    if (auto err = makeFilm(film, face ? o.facePicture : "", section); !err.empty()) return err;
  }
  const std::string duration = at(4 * section).substr(0, 8);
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
  for (const auto& still : makeStills(film, o.dir, section)) {
    const std::string key = "demo/" + still.filename().string();
    auto put = client.Put("/oss/" + key, readAll(still), "image/jpeg");
    if (put && put->status == 200) stills.push_back(backend.objectUrl(key));
  }
  // where the automatic music choice's material plays from
  if (auto put = client.Put("/oss/auto-bgm.mp3", readAll(makeMusic(o.dir, section)), "audio/mpeg"); !put || put->status != 200)
    return "cannot put the sample music into the object store";
  json seed = {
      {"accounts",
       {{{"username", kDemoAccount},
         {"password", kDemoPassword},
         {"userInfo", {{"id", 1}, {"username", kDemoAccount}, {"nickname", "演示用户"}, {"phone", ""}, {"points", 100000}}}}}},
      {"projects",
       {{{"owner", kDemoAccount},
         {"project_name", kProjectName},
         {"project_type", "movie"},
         {"original_title", kProjectName},
         {"original_description", "由 ffmpeg 生成的" + lengthText(section) + "示例影片，供试用工作台。"},
         {"file_info", fileInfo.dump()},
         {"stills", stills.empty() ? "" : stills.dump()},
         {"cover_image", stills.empty() ? "" : stills[0].get<std::string>()},
         {"settings", {{"video_path", film.string()}}}}}}};
  if (resumed) seed.erase("projects");

  auto post = [&client](const std::string& path, const json& body) {
    auto res = client.Post(path, body.dump(), "application/json");
    return res && res->status == 200 ? std::string() : "seeding " + path + " failed";
  };
  std::vector<std::pair<std::string, json>> seeds = {
           {"/__control/projects", seed},
           {"/__control/analysis", {{"defaultAnalysis", analysisOf(face, section)}}},
           {"/__control/generatedScripts", {{"scripts", {{"0", scriptOf(section)}}}}},
           {"/__control/anchorNames", {{"names", {"宇航员", "镜中人"}}}},
           {"/__control/autoBgm",
            {{"material", {{"id", 901}, {"name", "示例配乐"}, {"audio_url", backend.objectUrl("auto-bgm.mp3")}, {"ext", "mp3"}}}}},
           {"/__control/demoStandIns", {{"voices", kVoices}, {"titles", kTitles}}},
           {"/__control/outlineCopy",
            {{"copy", "一张面孔，一段图案，一个不肯停下的音调。画面换了四次，故事却始终只有一个：他在等待被看见。"}}},
           // the subtitle band the picture check finds: the lowest 15 % of the picture
           {"/__control/script",
            {{"method", "POST"}, {"path", "/desktop/image/subtitlePosition"}, {"data", {{"position", 85}}}}}};
  if (!resumed)
    seeds.emplace_back("/__control/styles",
                       json{{"styles",
                             {{{"id", 1}, {"name", "演示风格"}, {"tts_engine", "qwen"}, {"voice", 201}, {"speech_rate", 0}, {"is_default", 1}}}}});
  for (const auto& [path, body] : seeds) {
    if (auto err = post(path, body); !err.empty()) return err;
  }
  return "";
}

}  // namespace q::fake
