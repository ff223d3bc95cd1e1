// The films users import, made small by ffmpeg here: a portrait film and its copy stored turned
// with the rotation flag, non-square pixels, an odd size, interlaced frames, a stream starting
// at 10 s with one key frame, a one-frame film and an audio-only file. The clip export, both
// kinds of crop and the montage either play in the source's shown size, aspect and orientation,
// progressive, or refuse at once, or fail where the cut holds no picture, naming its times.
#include <map>
#include <sstream>

#include "export/clip_export.h"
#include "export/crop.h"
#include "export/montage_export.h"
#include "media/probe.h"
#include "tests/export/export_support.h"

namespace q::testing {
namespace {

enum class Outcome { Plays, Refused, NoPictureAtCut };

struct Size {
  int w = 0, h = 0;
};

struct FilmCase {
  std::string name;
  std::string file;                             // written into the test's folder
  std::vector<std::vector<std::string>> make;   // ffmpeg arguments; "{dir}" is the test's folder
  double start = 0, end = 0;                    // the cut every export takes
  Outcome outcome = Outcome::Plays;
  Size frame;                                   // the source's export frame: the montage's
  std::string resolution = "source";            // the clip's output parameter
  Size clipAt;                                  // the clip's frame at that resolution
  Size ask;                                     // the sized crop's asked width and height
  Size cropped;                                 // what it writes
  int cropFps = 10;                             // and its rate (0: the source's)
};

// A moving picture idet reads truly (a test pattern's fine lines read as combing), the same
// every run.
const std::string kPicture = "gradients=seed=7:speed=0.05:s=";
const std::vector<std::string> kSound = {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=2"};

std::vector<std::string> film(const std::string& size, std::vector<std::string> out, int rate = 25) {
  std::vector<std::string> a = {"-f", "lavfi", "-i", kPicture + size + ":r=" + std::to_string(rate) + ":d=2"};
  a.insert(a.end(), kSound.begin(), kSound.end());
  a.insert(a.end(), out.begin(), out.end());
  return a;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kOneFrame = {
    "-f", "lavfi", "-i", kPicture + "160x120:r=25", "-frames:v", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
    "{dir}/oneframe.mp4"};

std::vector<FilmCase> cases() {
  const std::string portrait = "{dir}/portrait.mp4";
  return {
      {"portrait", "portrait.mp4", {film("180x320", with(kH264, {portrait}))}, 0.5, 1.5, Outcome::Plays,
       {180, 320}, "source", {180, 320}, {90, 160}, {90, 160}},
      // The same picture stored turned (landscape) with a flag that turns it back upright.
      {"turned", "turned.mp4",
       {film("180x320", with(kH264, {portrait})),
        {"-i", portrait, "-vf", "transpose=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "copy", "{dir}/stored.mp4"},
        {"-i", "{dir}/stored.mp4", "-c", "copy", "-metadata:s:v", "rotate=90", "{dir}/turned.mp4"}},
       0.5, 1.5, Outcome::Plays, {180, 320}, "480p", {480, 854}, {90, 160}, {90, 160}},
      {"sar64x45", "sar.mp4", {film("176x144", with({"-vf", "setsar=64/45"}, with(kH264, {"{dir}/sar.mp4"})))}, 0.5,
       1.5, Outcome::Plays, {250, 144}, "source", {250, 144}, {126, 72}, {126, 72}},
      {"odd_vp9", "odd.webm",
       {film("319x239", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-pix_fmt", "yuv420p", "-c:a", "libopus",
                         "-shortest", "{dir}/odd.webm"})},
       0.5, 1.5, Outcome::Plays, {318, 238}, "source", {318, 238}, {160, 120}, {160, 120}},
      // Two pictures a frame, top field first, flagged so.
      {"interlaced", "inter.mp4",
       {film("320x240", {"-vf", "tinterlace=mode=interleave_top", "-c:v", "libx264", "-flags", "+ilme+ildct",
                         "-field_order", "tt", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "{dir}/inter.mp4"},
             50)},
       0.5, 1.5, Outcome::Plays, {320, 240}, "source", {320, 240}, {160, 120}, {160, 120}},
      // Seeking to 1 s lands after the only key frame: the cut is decoded from the start.
      {"ts_one_key", "onekey.ts",
       {film("160x120", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-x264-params", "keyint=1000:min-keyint=1000:scenecut=0",
                         "-c:a", "aac", "-shortest", "-output_ts_offset", "10", "-f", "mpegts", "{dir}/onekey.ts"})},
       1, 2, Outcome::Plays, {160, 120}, "source", {160, 120}, {80, 60}, {80, 60}},
      // One picture: a cut over it holds it (at its own rate: at 10 fps, ffmpeg's rate filter
      // drops a picture shorter than half a frame).
      {"one_frame", "oneframe.mp4", {kOneFrame}, 0, 1, Outcome::Plays, {160, 120}, "source", {160, 120}, {80, 60},
       {80, 60}, 0},
      // ... and a cut after it holds none: said where it is cut.
      {"one_frame_after", "oneframe.mp4", {kOneFrame}, 1, 2, Outcome::NoPictureAtCut},
      {"audio_only", "audio.mp4", {with(kSound, {"-c:a", "aac", "{dir}/audio.mp4"})}, 0, 1, Outcome::Refused},
  };
}

// What ffprobe says of a file's picture: its size as shown (turned by the display matrix), the
// pixel aspect of that shown frame and the field order.
struct Shown {
  int w = 0, h = 0;
  int sarNum = 1, sarDen = 1;
  std::string fieldOrder;
  double aspect() const { return h > 0 ? static_cast<double>(w) * sarNum / sarDen / h : 0; }
};

Shown shownOf(const std::string& path) {
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "V:0", "-show_streams", "-of", "json", path});
  Shown s;
  auto j = parseJson(r.out);
  if (!j || !j->contains("streams") || (*j)["streams"].empty()) return s;
  const json& v = (*j)["streams"][0];
  s.w = v.value("width", 0);
  s.h = v.value("height", 0);
  s.fieldOrder = v.value("field_order", "");
  const std::string sar = v.value("sample_aspect_ratio", "1:1");
  if (auto at = sar.find(':'); at != std::string::npos) {
    const int n = static_cast<int>(parseInt64(sar.substr(0, at)).value_or(1));
    const int d = static_cast<int>(parseInt64(sar.substr(at + 1)).value_or(1));
    if (n > 0 && d > 0) std::tie(s.sarNum, s.sarDen) = std::make_pair(n, d);
  }
  int rotation = 0;
  for (const auto& sd : v.value("side_data_list", json::array())) rotation = sd.value("rotation", rotation);
  if (rotation % 180 != 0) {
    std::swap(s.w, s.h);
    std::swap(s.sarNum, s.sarDen);
  }
  return s;
}

// idet's multi-frame count of the file's interlaced (top or bottom first) frames, -1 unread.
int interlacedFrames(const std::string& path) {
  auto r = run({"ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-map", "0:v:0", "-vf", "idet", "-f", "null", "-"});
  const auto at = r.err.find("Multi frame detection:");
  if (at == std::string::npos) return -1;
  std::istringstream in(r.err.substr(at + 22));
  std::string tff, bff;
  int t = 0, b = 0;
  in >> tff >> t >> bff >> b;
  return tff == "TFF:" && bff == "BFF:" ? t + b : -1;
}

class RealFilmTest : public ExportTest, public ::testing::WithParamInterface<FilmCase> {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    dir = appDir / "films";
    fs::create_directories(dir);
    for (auto args : GetParam().make) {
      for (auto& a : args) {
        if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir.string());
      }
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = run(argv);
      ASSERT_TRUE(r.ok()) << r.err;
    }
    source = (dir / GetParam().file).string();
  }
  void TearDown() override {
    // A parameterised test's name holds a "/": its folder lies one level down.
    fs::path top = appDir;
    while (top.has_parent_path() && top.parent_path() != fs::temp_directory_path()) top = top.parent_path();
    ExportTest::TearDown();
    if (top.parent_path() == fs::temp_directory_path()) fs::remove_all(top);
  }

  json clipRequest(const std::string& output) const {
    const FilmCase& c = GetParam();
    json shot = {{"clip_id", "c1"}, {"type", "video"}, {"startSec", c.start}, {"endSec", c.end}, {"text", "字幕"}};
    return {{"inputPath", source},
            {"outputPath", output},
            {"projectDir", project.string()},
            {"shots", json::array({shot})},
            {"bgmTracks", json::array()},
            {"subtitle", {{"subtitleMode", "black_bar"}, {"fontSize", 22}, {"bottomOffset", 4}, {"previewRefHeight", 360}}},
            {"outputParams", {{"resolution", c.resolution}}}};
  }
  json cropRequest(const std::string& output, bool sized) const {
    const FilmCase& c = GetParam();
    json r = {{"inputPath", source}, {"outputPath", output}, {"startSec", c.start}, {"endSec", c.end}};
    if (sized) {
      // The page asks in the sizes it read from the metadata: the picture as shown.
      if (auto shape = probePicture(source); shape.ok()) r.update({{"rawWidth", shape->width}, {"rawHeight", shape->height}});
      r.update({{"fps", c.cropFps}, {"rawFps", 25}, {"width", c.ask.w}, {"height", c.ask.h}});
    }
    return r;
  }
  json montageRequest(const std::string& output) const {
    const FilmCase& c = GetParam();
    json shot = {{"type", "video"}, {"inputPath", source}, {"srcStart", c.start}, {"srcEnd", c.end}};
    return {{"inputPath", source}, {"outputPath", output}, {"shots", json::array({shot})},
            {"workDir", (appDir / "work").string()}};
  }

  // Every job's last event, by name.
  std::map<std::string, json> runAll() {
    std::map<std::string, json> ends;
    ends["clip"] = waitEnd("clip-export-progress", ExportClipVideo(app, clipRequest(path("clip.mp4")).dump()));
    ends["crop"] = waitEnd("crop-video-progress", StartCropVideo(app, cropRequest(path("crop.mp4"), false).dump()));
    ends["sized crop"] =
        waitEnd("crop-video-progress", StartCropVideo(app, cropRequest(path("sized.mp4"), true).dump()));
    ends["montage"] = waitEnd("montage-export-progress", ExportMontageVideo(app, montageRequest(path("montage.mp4")).dump()));
    return ends;
  }
  std::string path(const std::string& name) const { return (out / name).string(); }

  fs::path dir;
  std::string source;
};

TEST_P(RealFilmTest, Exports) {
  const FilmCase& c = GetParam();
  const Shown src = shownOf(source);
  int sourceCombed = 0;
  if (c.name == "interlaced") {
    ASSERT_EQ(src.fieldOrder, "tt");
    sourceCombed = interlacedFrames(source);
    ASSERT_GT(sourceCombed, 20) << "the fixture is not combed";
  }
  if (c.name == "turned") {
    // Stored landscape, shown upright through the display matrix.
    const StreamFacts stored = probeStreamOf(source, "v");
    ASSERT_EQ(stored.width, 320);
    ASSERT_EQ(stored.height, 180);
    ASSERT_EQ(src.w, 180);
    ASSERT_EQ(src.h, 320);
  }
  const auto ends = runAll();

  if (c.outcome == Outcome::Refused) {
    for (const auto& [job, end] : ends) {
      EXPECT_EQ(end.value("error", ""), kNoPictureMessage) << job << ": " << end.dump();
    }
    // Refused before anything was made: no output folder, no work folder.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(appDir / "work"));
    for (const auto& e : fs::directory_iterator(project)) EXPECT_EQ(e.path().filename(), "audio");
    return;
  }
  if (c.outcome == Outcome::NoPictureAtCut) {
    const std::string times = "1.000 秒至 2.000 秒之间没有画面";
    const std::map<std::string, std::string> where = {{"clip", "第 1 个分镜导出失败: 源视频在 "},
                                                      {"sized crop", "裁剪失败: 源视频在 "},
                                                      {"montage", "第 1 个段落导出失败: 源视频在 "}};
    for (const auto& [job, prefix] : where) {
      const std::string e = ends.at(job).value("error", "");
      EXPECT_EQ(e.rfind(prefix + times, 0), 0u) << job << ": " << e;
      EXPECT_EQ(e.find("Stream map"), std::string::npos) << job;
    }
    for (const char* f : {"clip.mp4", "sized.mp4", "montage.mp4"}) EXPECT_FALSE(fs::exists(out / f)) << f;
    // A copied cut starts at the key frame before it, so it shows that picture.
    EXPECT_EQ(ends.at("crop").value("success", false), true) << ends.at("crop").dump();
    EXPECT_EQ(probeStreamOf(path("crop.mp4"), "v").frames, 1);
    return;
  }

  for (const auto& [job, end] : ends) ASSERT_EQ(end.value("success", false), true) << job << ": " << end.dump();
  struct Want {
    std::string file;
    Size size;    // exact, or 0 x 0: the source's shown aspect only
    bool square;  // encoded: square pixels
  };
  const std::vector<Want> wants = {
      {"clip.mp4", c.clipAt, true},
      // Nothing asked: the picture is copied as it is (encoded, progressive, when interlaced or
      // when the cut had to be decoded from the start).
      {"crop.mp4", {}, false},
      {"sized.mp4", c.cropped, true},
      {"montage.mp4", c.frame, true},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.file);
    const Shown got = shownOf(path(w.file));
    if (w.size.w > 0) {
      EXPECT_EQ(got.w, w.size.w);
      EXPECT_EQ(got.h, w.size.h);
    }
    if (w.square) {
      EXPECT_EQ(got.sarNum, got.sarDen);
    }
    // The source's orientation and shown aspect (within the rounding to even sizes).
    EXPECT_EQ(got.w > got.h, src.w > src.h);
    EXPECT_NEAR(got.aspect(), src.aspect(), src.aspect() * 0.012);
    // Progressive: flagged so, and the deinterlaced picture of a combed source no longer combed.
    EXPECT_TRUE(got.fieldOrder == "progressive" || got.fieldOrder.empty()) << got.fieldOrder;
    if (src.fieldOrder == "tt") {
      // idet reads a few frames of a deinterlaced small picture as combed now and then; a
      // source passed through combed reads as combed throughout.
      const int combed = interlacedFrames(path(w.file));
      EXPECT_GE(combed, 0);
      EXPECT_LT(combed * 4, sourceCombed) << combed << " of the source's " << sourceCombed;
    }
  }
}

void PrintTo(const FilmCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Films, RealFilmTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FilmCase>& info) { return info.param.name; });

}  // namespace
}  // namespace q::testing
