// The clip export against real ffmpeg: the plan on the finished clip, exact joins, ducked music,
// shared narration, music after a stretched shot, sources without sound, refusals, cancel and
// music failures.
#include "export/clip_export.h"

#include <sys/resource.h>

#include "core/files.h"
#include "export/joining.h"

#include "tests/export/export_support.h"
#include "tests/export/test_files.h"

namespace q::testing {
namespace {

constexpr const char* kClipEvent = "clip-export-progress";

json shotJson(double s, double e, const std::string& audio = "", json extra = json::object()) {
  json j = {{"clip_id", "c" + formatFixed(s, 0)}, {"type", "video"}, {"startSec", s}, {"endSec", e}, {"audio", audio}};
  j.update(extra);
  return j;
}

class ClipTest : public ExportTest {
 protected:
  json base(const std::string& film, json shots) {
    return {{"inputPath", exportFixture(film)},
            {"outputPath", (out / "clip.mp4").string()},
            {"projectDir", project.string()},
            {"shots", std::move(shots)},
            {"bgmTracks", json::array()},
            {"subtitle", {{"subtitleMode", "black_bar"}, {"fontSize", 22}, {"bottomOffset", 4}, {"previewRefHeight", 360}}},
            {"outputParams", json::object()}};
  }
  json exportClip(const json& req) {
    id = ExportClipVideo(app, req.dump());
    return waitEnd(kClipEvent, id);
  }
  std::string clip() const { return (out / "clip.mp4").string(); }
  bool workFolderLeft() const {
    for (const auto& e : fs::directory_iterator(project)) {
      if (e.path().filename().string().rfind(".clip_export_", 0) == 0) return true;
    }
    return false;
  }
  std::string id;
};

TEST_F(ClipTest, PlanOnTheFinishedClip) {
  putAudio("narr5.wav", "n5.wav");
  putAudio("narr12.wav", "n12.wav");
  json shots = json::array({
      shotJson(2, 4, "n5.wav", {{"text", "第一句，第二句。"}}),                      // stretched: 5 s
      shotJson(6, 20, "n5.wav", {{"highlight", "true"}}),                            // narration, then film: 14 s
      shotJson(0, 3, "", {{"type", "image"}, {"imagePath", exportFixture("still.png")}}),  // 3 s
      shotJson(1, 4, "", {{"type", "ad"}, {"videoPath", exportFixture("ad640.mp4")}}),     // 3 s
      shotJson(10, 20, "missing.wav", {{"text", "没有旁白"}}),                       // silent: 10 s
      shotJson(3, 5, "n12.wav", {{"baseEndSec", 4}}),                                // stretched: 12 s
  });
  const json end = exportClip(base("film720.mp4", shots));
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  EXPECT_EQ(end["stage"], "done");
  EXPECT_EQ(end["warnings"], json::array());
  EXPECT_FALSE(workFolderLeft());
  EXPECT_TRUE(recordedWork().empty());  // the join's work file beside the output was recorded while it ran
  EXPECT_FALSE(registered(id));

  const double want = 5 + 14 + 3 + 3 + 10 + 12;
  const auto v = probeStreamOf(clip(), "v");
  const auto a = probeStreamOf(clip(), "a");
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.width, 1280);
  EXPECT_EQ(v.height, 720);
  EXPECT_EQ(v.frames, static_cast<long>(want * 25));
  EXPECT_NEAR(v.duration, want, 0.04);
  EXPECT_EQ(a.codec, "aac");
  EXPECT_NEAR(a.duration, want, 0.04);

  // Events: one of each per shot, in shot order, progress up to 85.
  const auto segs = stages(kClipEvent, id, "segment");
  ASSERT_EQ(segs.size(), 6u);
  for (std::size_t k = 0; k < segs.size(); ++k) {
    EXPECT_EQ(segs[k]["current"], k + 1);
    EXPECT_EQ(segs[k]["clipId"], shots[k]["clip_id"]);
  }
  EXPECT_EQ(segs.back()["progress"], 85);
  EXPECT_EQ(stages(kClipEvent, id, "segment-start").size(), 6u);
  EXPECT_EQ(stages(kClipEvent, id, "concat").size(), 1u);
  EXPECT_TRUE(stages(kClipEvent, id, "bgm-mix").empty());
  EXPECT_EQ(stages(kClipEvent, id, "prepare").at(0)["msg"], "准备导出 6 个分镜（含 image=1, ad=1）");

  // Film sound only where the plan puts it: the highlight after its narration, the ad's own.
  const char* film = "highpass=f=1500,highpass=f=1500,highpass=f=1500,lowpass=f=2500";
  EXPECT_LT(rmsDb(clip(), 1, 4, film), -45);   // narration only
  EXPECT_GT(rmsDb(clip(), 12, 17, film), -20);  // the highlight's film passage (5 + 5 .. 5 + 14)
  EXPECT_GT(rmsDb(clip(), 5.5, 9.5, kNarrationBand), -20);
  EXPECT_LT(rmsDb(clip(), 28, 34, "anull"), -60);  // the shot without its narration file is silent
}

TEST_F(ClipTest, EightPiecesAtNtscRateJoinToTheirSum) {
  json shots = json::array();
  for (int i = 0; i < 8; ++i) shots.push_back(shotJson(i * 4.5, i * 4.5 + 4));
  const json end = exportClip(base("film23976.mp4", shots));
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  const auto v = probeStreamOf(clip(), "v");
  const auto a = probeStreamOf(clip(), "a");
  EXPECT_EQ(v.frames, 8 * 96);
  EXPECT_NEAR(v.duration, 8 * 96 * 1001 / 24000.0, 0.001);
  EXPECT_NEAR(a.duration, 8 * 96 * 1001 / 24000.0, 0.03);
}

TEST_F(ClipTest, MoreShotsThanTheOpenFileLimitAllowsInputsJoinInRuns) {
  putAudio("narr4.wav", "n4.wav");
  // 100 shots under a limit of 64 descriptors, which the tools started inherit: one run with an
  // input per shot could not open them.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_LT(soundShotsPerRun(), 20u);
  json shots = json::array();
  for (int i = 0; i < 100; ++i) shots.push_back(shotJson(i * 0.4, i * 0.4 + 0.4, i == 0 || i == 99 ? "n4.wav" : ""));
  const json end = exportClip(base("film23976.mp4", shots));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  const auto v = probeStreamOf(clip(), "v");
  const auto a = probeStreamOf(clip(), "a");
  // The pieces meet at their exact lengths: the picture's end is its frames' and the sound's.
  EXPECT_NEAR(v.duration, v.frames * 1001 / 24000.0, 0.01);
  EXPECT_NEAR(a.duration, v.duration, 0.03);
  EXPECT_GT(v.duration, 4 + 98 * 0.38 + 4);
  // The first and the last shots' narration where they stand; silence between.
  EXPECT_GT(rmsDb(clip(), 0.5, 3.5, kNarrationBand), -20);
  EXPECT_LT(rmsDb(clip(), 10, 30, kNarrationBand), -50);
  EXPECT_GT(rmsDb(clip(), v.duration - 3.5, v.duration - 0.5, kNarrationBand), -20);
  EXPECT_FALSE(workFolderLeft());
}

TEST_F(ClipTest, MusicDucksUnderFilmSoundAndNarrationKeepsItsLevel) {
  putAudio("narr4.wav", "n4.wav");
  putAudio("music.wav", "m.wav");
  json shots = json::array({
      shotJson(0, 6, "n4.wav"),                            // 0-6: narration 0-4
      shotJson(10, 16, "", {{"highlight", "true"}}),       // 6-12: film sound
      shotJson(20, 26),                                    // 12-18: silence
  });
  json req = base("film23976.mp4", shots);
  req["bgmTracks"] = json::array({{{"clip_id", "m"}, {"audio", "m.wav"}, {"volume", 50}, {"startSec", 0}, {"endSec", 18}}});
  const json end = exportClip(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  ASSERT_EQ(stages(kClipEvent, id, "bgm-mix").size(), 1u);
  EXPECT_EQ(stages(kClipEvent, id, "bgm-mix")[0]["msg"], "混入 1 个 BGM 轨道（1 段视频原声闪避区间）");

  const double musicAlone = rmsDb(exportFixture("music.wav"), 1, 3, kMusicBand);
  const double factorDb = 20 * std::log10(0.5);
  EXPECT_NEAR(rmsDb(clip(), 1, 3, kMusicBand), musicAlone + factorDb, 1.0);
  EXPECT_NEAR(rmsDb(clip(), 13, 17, kMusicBand), musicAlone + factorDb, 1.0);
  EXPECT_LT(rmsDb(clip(), 6.8, 11.8, kMusicBand), -50);
  // amix must not scale the narration by the number of inputs.
  const double narrationAlone = rmsDb(exportFixture("narr4.wav"), 0.5, 3.5, kNarrationBand);
  EXPECT_NEAR(rmsDb(clip(), 0.5, 3.5, kNarrationBand), narrationAlone, 0.7);
}

TEST_F(ClipTest, SharedNarrationIsHeardOnce) {
  putAudio("narr15.wav", "n15.wav");
  json shots = json::array({
      shotJson(0, 4, "n15.wav"),
      shotJson(10, 15, "n15.wav", {{"audioStartSec", 4}}),
      shotJson(20, 26, "n15.wav", {{"audioStartSec", 9}}),
  });
  const json end = exportClip(base("film23976.mp4", shots));
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  const auto v = probeStreamOf(clip(), "v");
  EXPECT_NEAR(v.duration, 15 * 1.001, 0.05);  // whole frames at 23.976: within a frame
  for (double t : {0.5, 4.5, 9.5, 14.0}) EXPECT_GT(rmsDb(clip(), t, t + 0.4, kNarrationBand), -20) << t;
}

TEST_F(ClipTest, TrackAfterAStretchedShotStartsWithItsRow) {
  putAudio("narr12.wav", "n12.wav");
  putAudio("music.wav", "m.wav");
  json shots = json::array({shotJson(0, 4, "n12.wav"), shotJson(10, 16)});
  json req = base("film23976.mp4", shots);
  // On the page's timeline the second row starts at 4 s; the first shot plays 12 s.
  req["bgmTracks"] = json::array({{{"audio", "m.wav"}, {"volume", 100}, {"startSec", 4}, {"endSec", 10}}});
  const json end = exportClip(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  EXPECT_LT(rmsDb(clip(), 4.5, 11.5, kMusicBand), -50);
  EXPECT_GT(rmsDb(clip(), 13, 17, kMusicBand), -20);
}

TEST_F(ClipTest, SourcesWithoutSound) {
  putAudio("narr4.wav", "n4.wav");
  json shots = json::array({
      shotJson(0, 3, "", {{"type", "ad"}, {"videoPath", exportFixture("silent.mp4")}}),
      shotJson(0, 10, "n4.wav", {{"highlight", "true"}}),  // narration, then the (silent) film
      shotJson(0, 10, "n4.wav", {{"highlight", "true"}, {"type", "image"}, {"imagePath", exportFixture("still.png")}}),
  });
  const json end = exportClip(base("silent.mp4", shots));
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  const auto a = probeStreamOf(clip(), "a");
  EXPECT_EQ(a.codec, "aac");
  EXPECT_NEAR(a.duration, 23, 0.05);
  EXPECT_NEAR(probeStreamOf(clip(), "v").duration, 23, 0.05);
}

TEST_F(ClipTest, Refusals) {
  struct Case {
    std::function<void(json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&](json& r) { r["outputPath"] = r["inputPath"]; }, "输出文件不能与源文件相同"},
      {[&](json& r) { r["shots"][0]["imagePath"] = exportFixture("still.png"); r["outputPath"] = exportFixture("still.png"); },
       "输出文件不能与源文件相同"},
      {[&](json& r) { r["inputPath"] = "concat:a.mp4|b.mp4"; }, "源视频文件不存在: concat:a.mp4|b.mp4"},
      {[&](json& r) { r["projectDir"] = appDir.string(); }, "非法的项目目录路径"},
      {[&](json& r) { r["shots"] = json::array(); }, "剪辑脚本为空，无可导出的分镜"},
      {[&](json& r) { r["outputPath"] = ""; }, "缺少原视频路径或输出路径"},
      {[&](json& r) { r["audioVolume"] = 50.5; }, "参数解析失败: "},
      {[&](json& r) { r["shots"][0]["startSec"] = 5; }, "第 1 个分镜时间无效（start=5.000 end=3.000）"},
      {[&](json& r) { r["shots"][0]["type"] = "ad"; r["shots"][0]["videoPath"] = "/no/such.mp4"; },
       "第 1 个分镜导出失败: 源文件不存在: /no/such.mp4"},
  };
  const auto before = fs::file_size(exportFixture("film23976.mp4"));
  for (const auto& c : cases) {
    json req = base("film23976.mp4", json::array({shotJson(0, 3)}));
    c.change(req);
    const json end = exportClip(req);
    EXPECT_EQ(end.value("failed", false), true) << end.dump();
    EXPECT_EQ(end.value("error", "").rfind(c.error, 0), 0u) << end.dump();
    EXPECT_FALSE(registered(id));
  }
  EXPECT_EQ(fs::file_size(exportFixture("film23976.mp4")), before);
  EXPECT_FALSE(workFolderLeft());
}

TEST_F(ClipTest, TimesOutOfBoundsAreRefusedBeforeAnyRun) {
  putAudio("narr4.wav", "n4.wav");
  struct Case {
    std::function<void(json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](json& r) { r["shots"][1]["endSec"] = 2147483648.0; }, "第2个分镜的 endSec 超出范围: 2147483648"},
      {[](json& r) { r["shots"][0]["startSec"] = 1e18; }, "第1个分镜的 startSec 超出范围: 1e+18"},
      {[](json& r) { r["bgmTracks"] = json::array({{{"audio", "n4.wav"}, {"startSec", 0}, {"endSec", 2147483648.0}}}); },
       "第1条背景音乐的 endSec 超出范围: 2147483648"},
      // film23976.mp4 runs 40 s: refused once probed, before any shot runs.
      {[](json& r) { r["shots"][1]["endSec"] = 60; }, "第2个分镜的 endSec 超出源视频时长 40."},
  };
  for (const auto& c : cases) {
    json req = base("film23976.mp4", json::array({shotJson(0, 3, "n4.wav"), shotJson(4, 6)}));
    c.change(req);
    const json end = exportClip(req);
    EXPECT_EQ(end.value("error", "").rfind(c.error, 0), 0u) << end.dump();
    EXPECT_TRUE(stages(kClipEvent, id, "segment-start").empty());
    EXPECT_FALSE(registered(id));
  }
  EXPECT_FALSE(workFolderLeft());
  EXPECT_FALSE(fs::exists(clip()));
}

TEST_F(ClipTest, ALinkInTheProjectFolderIsRefused) {
  // What a link would hand out or let the job write into: a folder outside the project.
  const fs::path elsewhere = appDir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(exportFixture("narr4.wav"), elsewhere / "n4.wav");
  struct Case {
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] {
         fs::remove_all(project / "audio");
         fs::create_directory_symlink(elsewhere, project / "audio");
       },
       "项目目录中的链接不可使用: " + (project / "audio").string()},
      {[&] {
         fs::remove_all(project / "audio");
         fs::create_directories(project / "audio");
         fs::create_symlink(elsewhere / "n4.wav", project / "audio" / "n4.wav");
       },
       "项目目录中的链接不可使用: " + (project / "audio" / "n4.wav").string()},
  };
  for (const auto& c : cases) {
    c.plant();
    const json end = exportClip(base("film23976.mp4", json::array({shotJson(0, 2, "n4.wav")})));
    EXPECT_EQ(end.value("failed", false), true) << end.dump();
    EXPECT_EQ(end.value("error", ""), c.error) << end.dump();
    EXPECT_FALSE(workFolderLeft());
    EXPECT_FALSE(fs::exists(clip()));
    std::vector<fs::path> outside;
    for (const auto& e : fs::directory_iterator(elsewhere)) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<fs::path>{"n4.wav"});
  }
  // The music's name goes through the same check.
  const json end = exportClip([&] {
    json r = base("film23976.mp4", json::array({shotJson(0, 2)}));
    r["bgmTracks"] = json::array({{{"audio", "n4.wav"}, {"volume", 50}, {"startSec", 0}, {"endSec", 2}}});
    return r;
  }());
  EXPECT_EQ(end.value("error", ""), "项目目录中的链接不可使用: " + (project / "audio" / "n4.wav").string());
}

// Every event of the job names the narration as its user knows it: a file that is no sound fails
// the tool, and what is not a regular file at the name is refused before anything runs.
TEST_F(ClipTest, ANarrationThatCannotBeUsedIsNamedAsItsUserKnowsIt) {
  const fs::path line = project / "audio" / "line_1.mp3";
  auto noDescriptorPaths = [&] {
    for (const auto& d : sink->dataOf(kClipEvent)) {
      if (d.value("jobId", "") == id) {
        EXPECT_EQ(d.dump().find("/proc/"), std::string::npos) << d.dump();
      }
    }
  };
  ASSERT_TRUE(writeText(line, "this is no sound at all").ok());
  json end = exportClip(base("film23976.mp4", json::array({shotJson(0, 2, "line_1.mp3"), shotJson(3, 4)})));
  EXPECT_EQ(end.value("failed", false), true) << end.dump();
  const std::string error = end.value("error", "");
  EXPECT_EQ(error.rfind("拼合分镜失败: ", 0), 0u) << error;
  EXPECT_NE(error.find(line.string()), std::string::npos) << error;
  noDescriptorPaths();
  EXPECT_FALSE(workFolderLeft());
  fs::remove(line);

  SpecialPlanter planter;
  for (Special kind : allSpecials()) {
    SCOPED_TRACE(specialName(kind));
    if (!planter.plant(kind, line)) {
      ASSERT_EQ(kind, Special::Device) << "could not make it";
      continue;  // no right to make a device here
    }
    auto answered = answerWithinBound(
        [&] { return exportClip(base("film23976.mp4", json::array({shotJson(0, 2, "line_1.mp3")}))); });
    ASSERT_TRUE(answered) << "still waiting on it";
    EXPECT_EQ(answered->value("error", ""), "读取配音文件失败: 不是普通文件: " + line.string()) << answered->dump();
    EXPECT_TRUE(stages(kClipEvent, id, "segment-start").empty());
    noDescriptorPaths();
    fs::remove_all(line);
  }
  // A music track's the same.
  ASSERT_TRUE(planter.plant(Special::Fifo, project / "audio" / "m.wav"));
  json req = base("film23976.mp4", json::array({shotJson(0, 2)}));
  req["bgmTracks"] = json::array({{{"audio", "m.wav"}, {"volume", 80}, {"startSec", 0}, {"endSec", 2}}});
  end = exportClip(req);
  EXPECT_EQ(end.value("error", ""), "读取配音文件失败: 不是普通文件: " + (project / "audio" / "m.wav").string());
}

TEST_F(ClipTest, CancelInTheThirdShot) {
  exportLimits().poolSize = 1;
  json shots = json::array({shotJson(0, 1), shotJson(2, 3), shotJson(0, 30), shotJson(4, 5)});
  json req = base("film720.mp4", shots);
  req["outputParams"] = {{"encoder", "hevc"}, {"resolution", "1080p"}};
  id = ExportClipVideo(app, req.dump());
  ASSERT_TRUE(sink->waitFor(
      kClipEvent, [&](const json& d) { return d.value("jobId", "") == id && d.value("stage", "") == "segment-start" && d.value("current", 0) == 3; },
      std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CancelExportClipVideo(app, id), R"({"success":true,"message":"已请求取消导出任务"})");
  const json end = waitEnd(kClipEvent, id);
  EXPECT_EQ(end.value("cancelled", false), true) << end.dump();
  EXPECT_TRUE(stages(kClipEvent, id, "concat").empty());
  EXPECT_EQ(stages(kClipEvent, id, "segment").size(), 2u);
  EXPECT_FALSE(workFolderLeft());
  EXPECT_TRUE(recordedWork().empty());
  EXPECT_FALSE(fs::exists(clip()));
}

TEST_F(ClipTest, FailedMusicIsAWarning) {
  putAudio("broken.wav", "m.wav");
  json req = base("film23976.mp4", json::array({shotJson(0, 2)}));
  req["bgmTracks"] = json::array({{{"audio", "m.wav"}, {"volume", 80}, {"startSec", 0}, {"endSec", 2}}});
  const json end = exportClip(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  const auto warns = stages(kClipEvent, id, "bgm-mix-warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["warn"].get<std::string>().rfind("BGM 混音失败: ", 0), 0u);
  EXPECT_EQ(warns[0]["warn"].get<std::string>().find("/proc/"), std::string::npos) << warns[0];
  EXPECT_EQ(end["warnings"], json::array({warns[0]["warn"]}));
  EXPECT_NEAR(probeStreamOf(clip(), "v").duration, 2 * 1.001, 0.05);
}

TEST_F(ClipTest, OutputParameters) {
  json req = base("film720.mp4", json::array({shotJson(0, 2), shotJson(5, 6)}));
  req["outputParams"] = {{"resolution", "480p"}, {"encoder", "hevc"}, {"fps", 10}};
  json end = exportClip(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  auto v = probeStreamOf(clip(), "v");
  EXPECT_EQ(v.codec, "hevc");
  EXPECT_EQ(v.tag, "hvc1");
  EXPECT_EQ(v.width, 854);
  EXPECT_EQ(v.height, 480);
  EXPECT_EQ(v.frames, 30);

  // A rate ffmpeg cannot use: a warning before any piece, then the defaults.
  req["outputParams"] = {{"bitrate", "lots"}, {"encoder", "hevc"}};
  end = exportClip(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  ASSERT_EQ(stages(kClipEvent, id, "output-params-warn").size(), 1u);
  EXPECT_EQ(end["warnings"].size(), 1u);
  v = probeStreamOf(clip(), "v");
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.height, 720);
}

}  // namespace
}  // namespace q::testing

namespace q::testing {
namespace {

class ConcatSegmentsTest : public ExportTest {};

TEST_F(ConcatSegmentsTest, OnePieceIsCopiedMoreAreJoined) {
  fs::create_directories(out / "work");
  const std::string a = (out / "work" / "it's a.mp4").string(), b = (out / "work" / "b.mp4").string();
  for (const auto& [file, from] : {std::pair{a, "0"}, std::pair{b, "5"}}) {
    auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-ss", from, "-t", "2", "-i", exportFixture("film23976.mp4"),
                  "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", file});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  const std::string one = (out / "one.mp4").string(), two = (out / "two.mp4").string();
  ASSERT_TRUE(concatSegments(nullptr, "ffmpeg", {a}, one).ok());
  EXPECT_EQ(*readText(one), *readText(a));
  ASSERT_TRUE(concatSegments(nullptr, "ffmpeg", {a, b}, two).ok());
  EXPECT_NEAR(probeStreamOf(two, "v").duration, 4, 0.1);
  // The list went with the join: only the pieces and their parts are left.
  for (const auto& e : fs::directory_iterator(out / "work")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "it's a.mp4" || name == "b.mp4" || name.rfind("seg_", 0) == 0) << name;
  }
  EXPECT_EQ(concatSegments(nullptr, "ffmpeg", {}, two).error().message(), "无可拼合的片段");
  // A piece without sound cannot be joined.
  auto r = run({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", exportFixture("silent.mp4"), "-t", "1", "-c", "copy", b});
  ASSERT_TRUE(r.ok()) << r.err;
  auto s = concatSegments(nullptr, "ffmpeg", {a, b}, two);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("片段 2 转 ts 失败: ", 0), 0u) << s.error().message();
}

}  // namespace
}  // namespace q::testing
