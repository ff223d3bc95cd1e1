// The montage export against real ffmpeg on generated films: stages and progress, shot lengths,
// cancel, refusals, every kind of track at its time, mixed sizes, short sources, the crop job's
// mosaic, recorded clips as dubbing, and the one-encode way against a pass per track kind.
#include "export/montage_export.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "core/files.h"
#include "export/crop.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "speech/recording.h"
#include "tests/export/export_support.h"

namespace q::testing {
namespace {

constexpr const char* kMontageEvent = "montage-export-progress";

// Mean luma of the box (x, y, w, h) in the frame shown at `t` seconds.
double meanLuma(const std::string& path, double t, int x, int y, int w, int h) {
  // Seeks to `t`, takes one frame, cuts out the box and turns it to gray, one byte per pixel,
  // written raw to standard output. The mean of those bytes is the brightness.
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-ss", formatFixed(t, 3), "-i", path, "-frames:v", "1", "-vf",
                "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) + ":" +
                    std::to_string(y) + ",format=gray",
                "-f", "rawvideo", "pipe:1"});
  // With no frame decoded there is nothing to divide by; -1 lies outside the 0 to 255 a real mean
  // can take.
  if (r.out.empty()) return -1;
  double sum = 0;
  // Read as unsigned, since bright pixels above 127 would turn negative where plain char is
  // signed.
  for (unsigned char c : r.out) sum += c;
  return sum / static_cast<double>(r.out.size());
}

// A shot that plays the fixture film from second `a` to second `b` of its own clock, so it fills b
// - a seconds of the montage.
json videoShot(const std::string& fixture, double a, double b) {
  return {{"type", "video"}, {"inputPath", exportFixture(fixture)}, {"srcStart", a}, {"srcEnd", b}};
}

// Builds export requests with common defaults, starts the job and waits for its closing event. The
// id of the last job started through exportAndWait stays in `id`, which the tests use to look up
// its stages and its registration.
class MontageTest : public ExportTest {
 protected:
  json request(json shots, const std::string& extra = "{}") {
    json r = {{"outputPath", (out / "montage.mp4").string()}, {"shots", std::move(shots)}, {"width", 640},
              {"height", 360}, {"fps", 30}, {"audioVolume", 100}, {"workDir", (appDir / "work").string()}};
    // The extra JSON is merged last and replaces whole top-level keys, so a test can override a
    // default, even "shots", as well as add a track.
    r.update(json::parse(extra));
    return r;
  }
  json exportAndWait(const json& req) {
    // The call returns the job's id while the work goes on; the outcome arrives as an event under
    // that id.
    id = ExportMontageVideo(app, req.dump());
    return waitEnd(kMontageEvent, id);
  }
  std::string output() const { return (out / "montage.mp4").string(); }
  std::string id;
};

TEST_F(MontageTest, ThreeShotsStagesAndLengths) {
  // An image has no length of its own, and "dur" 0 falls back to 5 seconds.
  json image = {{"type", "image"}, {"imagePath", exportFixture("still.png")}, {"dur", 0}};
  json req = request({videoShot("land_a.mp4", 1, 3), image, videoShot("land_b.mp4", 0, 2)});
  // With no work folder named, the job makes one in the temporary folder, and its removal is
  // checked at the end.
  req.erase("workDir");
  const json end = exportAndWait(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  EXPECT_EQ(end["output"], output());
  EXPECT_EQ(end["stage"], "done");
  std::vector<int> progress;
  for (const auto& e : stages(kMontageEvent, id, "segment")) progress.push_back(e["progress"]);
  // The shots share the first 85 percent: 1/3 of 85 is 28.3, 2/3 is 56.7, both cut down to whole
  // numbers, and the last reaches 85.
  EXPECT_EQ(progress, (std::vector<int>{28, 56, 85}));
  ASSERT_EQ(stages(kMontageEvent, id, "concat").size(), 1u);
  EXPECT_EQ(stages(kMontageEvent, id, "concat")[0]["progress"], 85);
  // Nothing is laid over these shots, so the job goes from joining to done without an overlay
  // stage.
  EXPECT_TRUE(stages(kMontageEvent, id, "overlay").empty());
  EXPECT_EQ(stages(kMontageEvent, id, "start")[0]["total"], 3);
  const auto v = probeStreamOf(output(), "v");
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 360);
  EXPECT_EQ(v.frames, 270);  // 2 s + 5 s (an image of "dur" 0) + 2 s at 30 fps
  EXPECT_NEAR(probeStreamOf(output(), "a").duration, 9, 0.08);
  // The image's sound is silence; the films' sound plays on either side of it.
  EXPECT_LT(rmsDb(output(), 3, 6, "anull"), -80);
  // The first film fills 0 to 2 s, the image 2 to 7 s and the second film 7 to 9 s. The measured
  // spans keep clear of the joins.
  EXPECT_GT(rmsDb(output(), 0.2, 1.8, "anull"), -20);
  EXPECT_GT(rmsDb(output(), 7.2, 8.8, "anull"), -20);
  EXPECT_FALSE(registered(id));
  // Nothing but the finished film may stay in the output folder, so no partial or working copy
  // either.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().filename(), "montage.mp4");
  // The work folder made for the job went with its pieces when the job ended, and so did its record.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(e.path().filename().string().rfind("montage_export_" + id + "_", 0), 0u) << e.path();
  EXPECT_TRUE(recordedWork().empty());
}

TEST_F(MontageTest, AudioVolume) {
  std::map<int, double> level;
  // The level is measured at the same stretch for three volumes, with 100 as the reference.
  for (int volume : {100, 50, 0}) {
    const json end = exportAndWait(request({videoShot("land_a.mp4", 0, 2)}, "{\"audioVolume\":" + std::to_string(volume) + "}"));
    ASSERT_EQ(end.value("success", false), true) << end.dump();
    level[volume] = rmsDb(output(), 0.5, 1.5, "anull");
  }
  // Half the amplitude is 20 * log10(0.5), about -6.02 dB.
  EXPECT_NEAR(level[50] - level[100], -6.02, 0.5);
  // Volume 0 does not mute: it comes out as loud as 100.
  EXPECT_NEAR(level[0], level[100], 0.3);
  EXPECT_TRUE(recordedWork().empty());  // the working copies beside the output went with their records
}

TEST_F(MontageTest, CancelInShotTwoKeepsTheOlderOutput) {
  const fs::path work = appDir / "work";
  fs::create_directories(out);
  // Stands for an earlier export at the same path, which a cancelled job must leave as it was.
  ASSERT_TRUE(writeText(output(), "older montage", 0644).ok());
  // The second shot runs 30 s at 1920x1080, so it is still being encoded when the cancel arrives.
  json req = request({videoShot("land_a.mp4", 0, 1), videoShot("land_b.mp4", 0, 30)},
                     R"({"width":1920,"height":1080})");
  id = ExportMontageVideo(app, req.dump());
  // The first segment event comes when shot one is finished, which puts the cancel inside shot
  // two.
  ASSERT_TRUE(sink->waitFor(
      kMontageEvent, [&](const json& d) { return d.value("jobId", "") == id && d.value("stage", "") == "segment"; },
      std::chrono::seconds(120)));
  EXPECT_EQ(CancelMontageVideo(app, id), R"({"success":true,"message":"已请求取消导出任务"})");
  const json end = waitEnd(kMontageEvent, id);
  // Compared whole: a cancelled job ends with done and cancelled, and with neither a success nor a
  // failed field.
  EXPECT_EQ(end, json({{"jobId", id}, {"cancelled", true}, {"progress", 100}, {"done", true}}));
  // The finished piece of shot one stays, because this work folder was named by the request. A
  // folder the job makes for itself is removed on cancel.
  EXPECT_GT(fs::file_size(work / "seg_0000.mp4"), 0u);
  EXPECT_EQ(*readText(output()), "older montage");
  // The older montage is the single entry left, so the cancelled job left no working copy beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_FALSE(registered(id));
  // An ended job is no longer registered, so a second cancel finds nothing to stop.
  EXPECT_EQ(CancelMontageVideo(app, id), R"({"success":false,"message":"未找到对应的导出任务"})");
}

TEST_F(MontageTest, Refusals) {
  struct Case {
    std::string request, error;
  };
  const json one = json::array({videoShot("land_a.mp4", 0, 1)});
  // The first three fail while the request is parsed: a fraction where an integer belongs, the
  // same deep inside a shot, and an array as the root. The rest parse but lack an output or shots,
  // or would write over a source. That last rule covers sound tracks as well as shots.
  const std::vector<Case> cases = {
      {request(one, R"({"fps":29.97})").dump(), "参数解析失败: \"fps\": 应为整数"},
      {request(one, R"({"shots":[{"mosaic":[{"scene_local_index":1.5}]}]})").dump(), "参数解析失败: "},
      {"[1]", "参数解析失败: "},
      {request(one, R"({"outputPath":""})").dump(), "缺少输出路径"},
      {request(json::array()).dump(), "新素材为空，无可导出的段落"},
      {request(one, "{\"outputPath\":\"" + exportFixture("land_a.mp4") + "\"}").dump(), "输出文件不能与源文件相同"},
      {request(one, R"({"audios":[{"path":")" + exportFixture("narr4.wav") + R"("}],"outputPath":")" +
                        exportFixture("narr4.wav") + "\"}")
           .dump(),
       "输出文件不能与源文件相同"},
  };
  for (const auto& c : cases) {
    // These refusals are decided within the call, so the event is already in the sink when the id
    // comes back and no waiting is needed.
    const std::string rid = ExportMontageVideo(app, c.request);
    EXPECT_EQ(rid.rfind("crop-", 0), 0u);
    const auto events = sink->dataOf(kMontageEvent);
    ASSERT_FALSE(events.empty());
    const json& e = events.back();
    EXPECT_EQ(e["jobId"], rid);
    EXPECT_EQ(e.value("failed", false), true);
    // Compared as a prefix, because the parser's own detail may follow the fixed text.
    EXPECT_EQ(e.value("error", "").rfind(c.error, 0), 0u) << e.dump();
    EXPECT_FALSE(registered(rid));
  }
  // Refused in the job: the shot's number and both times.
  const json end = exportAndWait(request({videoShot("land_a.mp4", 1, 1)}));
  // Equal start and end leave a shot of no length. The message counts shots from 1 and prints the
  // times with three decimals.
  EXPECT_EQ(end["error"], "第 1 个段落导出失败: 视频段落时间无效（start=1.000 end=1.000）");
  const json missing = exportAndWait(request({videoShot("land_a.mp4", 0, 1), {{"type", "image"}}}));
  // The first shot is sound, so the number 2 shows that the message names the shot at fault.
  EXPECT_EQ(missing["error"], "第 2 个段落导出失败: 图片段落缺少图片路径");
  EXPECT_FALSE(fs::exists(output()));
}

// One 60-s montage with a box, a muting dubbing clip, music and a subtitle.
TEST_F(MontageTest, TracksAtTheirTimes) {
  json req = request({videoShot("land_a.mp4", 0, 30), videoShot("land_b.mp4", 0, 30)});
  // Region times count from the mosaic's start: 12 plus 0 to 2.5 gives 12 to 14.5 s, well inside
  // the mosaic's own 9 s. At 640x360 the box covers x 160 to 480 and y 90 to 270, so the sampled
  // area at (200, 120) of 240x120 lies wholly within it. An entry without regions is accepted and
  // draws nothing.
  req["mosaics"] = json::parse(
      R"([{"id":"m","start":12,"dur":9,"regions":[{"x":0.25,"y":0.25,"w":0.5,"h":0.5,"start_sec":0,"end_sec":2.5,"mode":"block"}]},
          {"id":"empty","start":0,"regions":[]}])");
  // The first clip plays from 20 to 24 s and silences the film meanwhile. The other two, one with
  // a file that does not exist and one with no path, do not stop the export.
  req["audios"] = json::array({{{"path", exportFixture("narr4.wav")}, {"start", 20}, {"dur", 4}, {"muteOriginal", true}},
                               {{"path", (appDir / "gone.wav").string()}, {"start", 1}},
                               {{"path", ""}, {"start", 2}}});
  // A "dur" of 0 lets the music run to the end of the montage, repeating as needed.
  req["bgmTracks"] = json::array({{{"path", exportFixture("music.wav")}, {"start", 5}, {"dur", 0}, {"volume", 150}}});
  // The second subtitle holds only blanks and must not make the export fail.
  req["subtitles"] = json::array({{{"text", "你好 world"}, {"start", 40}, {"dur", 3}}, {{"text", "  "}, {"start", 1}}});
  req["subtitle"] = {{"fontSize", 40}, {"fontColor", "#FFFFFF"}};
  const json end = exportAndWait(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  EXPECT_EQ(stages(kMontageEvent, id, "overlay")[0]["progress"], 92);
  EXPECT_EQ(stages(kMontageEvent, id, "bgm")[0]["progress"], 95);
  const std::string o = output();
  // Two shots of 30 s at 30 fps.
  EXPECT_EQ(probeStreamOf(o, "v").frames, 1800);
  // The box: black at 13 s, picture at 11 s and at 15 s.
  EXPECT_LT(meanLuma(o, 13, 200, 120, 240, 120), 20);
  EXPECT_GT(meanLuma(o, 11, 200, 120, 240, 120), 40);
  EXPECT_GT(meanLuma(o, 15, 200, 120, 240, 120), 40);
  // The film's sound is silenced only under the clip and keeps its level elsewhere.
  const char* film = "highpass=f=1500,highpass=f=1500,highpass=f=1500";
  // The reference comes from the source itself. The first shot starts at second 0, so 16 to 19 s
  // means the same stretch in the source and in the montage. The three high-pass filters in a row
  // keep the lower sounds out of the measurement.
  const double source = rmsDb(exportFixture("land_a.mp4"), 16, 19, film);
  EXPECT_NEAR(rmsDb(o, 16, 19, film), source, 1.0);
  EXPECT_NEAR(rmsDb(o, 36, 39, film), source, 1.0);
  // Measured half a second inside the clip's 20 to 24 s at both ends, to stay clear of its edges.
  EXPECT_LT(rmsDb(o, 20.5, 23.5, film), source - 30);
  // The narration band must rise while the film falls, which shows that the clip is really heard
  // and the stretch is not just silent.
  EXPECT_GT(rmsDb(o, 20.5, 23.5, kNarrationBand), rmsDb(o, 16, 19, kNarrationBand) + 20);
  // Music from 5 s to the end at its own level (volume 150 mixes at 1.0), repeated.
  const double music = rmsDb(exportFixture("music.wav"), 2, 8, kMusicBand);
  // The music starts at 5 s, so its band has to be nearly empty before that.
  EXPECT_LT(rmsDb(o, 1, 4.5, kMusicBand), music - 30);
  EXPECT_NEAR(rmsDb(o, 7, 10, kMusicBand), music, 1.5);
  // The last seconds are checked as well, since music that stopped or faded early would still pass
  // at 7 to 10 s.
  EXPECT_NEAR(rmsDb(o, 55, 59.5, kMusicBand), music, 1.5);
  // The subtitle is drawn at 41 s only.
  EXPECT_GT(meanLuma(o, 41, 0, 280, 640, 80) - meanLuma(o, 44, 0, 280, 640, 80), 2);
}

TEST_F(MontageTest, SizesSettledAndSilentSources) {
  // No size anywhere: the first shot's, throughout.
  const json a = exportAndWait(
      request({videoShot("land_a.mp4", 0, 1), videoShot("portrait.mp4", 0, 1)}, R"({"width":0,"height":0,"fps":0})"));
  ASSERT_EQ(a.value("success", false), true) << a.dump();
  // Lists the size of each decoded frame. The stream's header gives one size and would not show a
  // change between the landscape and the portrait shot.
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=width,height", "-of", "csv",
                output()});
  int frames = 0, other = 0;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty()) continue;
    ++frames;
    // The comparison gives 0 or 1, so `other` counts the frames of a different size.
    other += l.rfind("frame,640,360", 0) != 0;
  }
  // Two shots of 1 s make 60 frames, so an fps of 0 was settled at 30.
  EXPECT_EQ(frames, 60);
  EXPECT_EQ(other, 0);
  // Decodes the whole film and throws the result away; at this log level, any output would be a
  // decoding error.
  EXPECT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-i", output(), "-f", "null", "-"}).err, "");
  // A silent video and an odd width.
  const json b = exportAndWait(request({videoShot("silent.mp4", 0, 2), videoShot("land_a.mp4", 0, 1)},
                                       R"({"width":641,"height":361})"));
  ASSERT_EQ(b.value("success", false), true) << b.dump();
  const auto v = probeStreamOf(output(), "v");
  // The odd 641x361 comes down to the even 640x360.
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 360);
  // The silent film's stretch holds real silence, so the second shot's sound still begins at 2 s
  // and does not slide forward.
  EXPECT_LT(rmsDb(output(), 0.2, 1.8, "anull"), -80);
  EXPECT_GT(rmsDb(output(), 2.2, 2.8, "anull"), -20);
}

TEST_F(MontageTest, ShortSourceKeepsLaterTracksOnTime) {
  // silent.mp4 ends at 12 s: the first shot's stretch 8..14 is 2 s short of its end.
  json req = request({videoShot("silent.mp4", 8, 14), videoShot("land_a.mp4", 0, 5)});
  // Placed from 6.5 to 7.5 s on the montage's clock, half a second into the second shot. If the
  // first shot came out at 4 s instead of 6, the pictures under the box would be the wrong ones.
  req["mosaics"] = json::parse(
      R"([{"start":6.5,"regions":[{"x":0.25,"y":0.25,"w":0.5,"h":0.5,"start_sec":0,"end_sec":1,"mode":"block"}]}])");
  const json end = exportAndWait(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  // 6 s plus 5 s at 30 fps. Without filling up the missing 2 s there would be 270 frames.
  EXPECT_EQ(probeStreamOf(output(), "v").frames, 330);
  EXPECT_NEAR(probeStreamOf(output(), "a").duration, 11, 0.08);
  EXPECT_LT(meanLuma(output(), 7, 200, 120, 240, 120), 20);
  // 5.5 s lies in the filled stretch from 4 to 6 s, and the picture there is not black.
  EXPECT_GT(meanLuma(output(), 5.5, 200, 120, 240, 120), 40);
  EXPECT_GT(meanLuma(output(), 8, 200, 120, 240, 120), 40);
}

TEST_F(MontageTest, CropMosaicOnTheCutsClock) {
  json req = {{"inputPath", exportFixture("land_a.mp4")}, {"outputPath", (out / "cut.mp4").string()},
              {"startSec", 10}, {"endSec", 16}, {"rawWidth", 640}, {"rawHeight", 360}, {"rawFps", 30}};
  // The crop job takes region times on the source's clock. With the cut starting at 10 s, 12 to 14
  // s becomes 2 to 4 s of the output, so 3 s is covered and 1 s and 5 s are not.
  req["mosaicRegions"] = json::parse(R"([{"x":0.25,"y":0.25,"w":0.5,"h":0.5,"start_sec":12,"end_sec":14,"mode":"block"}])");
  const std::string cid = StartCropVideo(app, req.dump());
  const json end = waitEnd("crop-video-progress", cid);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  const std::string o = (out / "cut.mp4").string();
  EXPECT_LT(meanLuma(o, 3, 200, 120, 240, 120), 20);
  EXPECT_GT(meanLuma(o, 1, 200, 120, 240, 120), 40);
  EXPECT_GT(meanLuma(o, 5, 200, 120, 240, 120), 40);
  // Drawing the box must not cost the cut its sound.
  EXPECT_GT(rmsDb(o, 1, 5, "anull"), -20);
}

TEST_F(MontageTest, RecordedAndSynthesisedClipsAsDubbing) {
  std::ifstream wav(exportFixture("narr4.wav"), std::ios::binary);
  // The extra parentheses round the first argument keep this from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  std::vector<std::string> paths;
  // One name has no extension and the other ends in .wav; both must be saved as files the export
  // can use.
  for (const std::string name : {"rec_1765000000000", "tts_1765000000000_0.wav"}) {
    auto saved = parseJson(SaveRecordedAudioToTemp(name, base64Encode(bytes)));
    ASSERT_TRUE(saved && (*saved)["success"] == true) << (saved ? saved->dump() : "");
    const fs::path p = (*saved)["path"].get<std::string>();
    EXPECT_EQ(p.parent_path(), fs::path(montageMediaDir()));
    // The first 17 characters are the prefix and the 13 digits, as in "rec_1765000000000". What
    // follows them in the saved name is left open.
    EXPECT_EQ(p.filename().string().rfind(name.substr(0, 17), 0), 0u) << p;
    paths.push_back(p.string());
  }
  json req = request({videoShot("land_a.mp4", 0, 8)});
  // The clips sit at 1 to 4 s and 5 to 7 s, with the first second left free as the reference.
  req["audios"] = json::array({{{"path", paths[0]}, {"start", 1}, {"dur", 3}}, {{"path", paths[1]}, {"start", 5}, {"dur", 2}}});
  const json end = exportAndWait(req);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  // The film's own share of the narration band, measured before the first clip. The original is
  // not muted here, so the clips have to stand out above it.
  const double quiet = rmsDb(output(), 0.1, 0.9, kNarrationBand);
  EXPECT_GT(rmsDb(output(), 1.5, 3.5, kNarrationBand), quiet + 20);
  EXPECT_GT(rmsDb(output(), 5.2, 6.8, kNarrationBand), quiet + 20);
}

TEST_F(MontageTest, OneEncodeMatchesAPassPerTrackKind) {
  // One shot: the pass way's join copies it as it is (its joins of several shift every later
  // segment by the sound's encoder delay, which is what the one-encode way mends).
  json shot = videoShot("land_a.mp4", 2, 7);
  shot["text"] = "本段字幕";
  // The shot's own mosaic counts from the shot's start and gives no mode, so the default one is
  // compared too.
  shot["mosaic"] = json::parse(R"([{"x":0.6,"y":0.1,"w":0.3,"h":0.3,"start_sec":1,"end_sec":3}])");
  json req = request({shot});
  // From the start at 2 s the first region covers 2 to 4 s. The second runs from 2.5 to 6 s, past
  // the end of the 5 s montage, and both ways have to cope with that.
  req["mosaics"] = json::parse(
      R"([{"start":2,"regions":[{"x":0.1,"y":0.1,"w":0.3,"h":0.3,"start_sec":0,"end_sec":2},{"x":0.6,"y":0.5,"w":0.2,"h":0.2,"start_sec":0.5,"end_sec":4,"mode":"block"}]}])");
  req["subtitles"] = json::array({{{"text", "跨越两段的字幕"}, {"start", 1.5}, {"dur", 2}}});
  req["audios"] = json::array({{{"path", exportFixture("narr4.wav")}, {"start", 1}, {"dur", 2}, {"muteOriginal", true}}});
  req["bgmTracks"] = json::array({{{"path", exportFixture("music.wav")}, {"start", 0}, {"volume", 40}}});
  req["subtitle"] = {{"maskHeight", 10}, {"fontSize", 24}};
  const json fast = exportAndWait(req);
  ASSERT_EQ(fast.value("success", false), true) << fast.dump();
  const std::string one = (out / "one.mp4").string();
  // Moved away first, because the second run writes to the same output path.
  fs::rename(output(), one);
  // The same request runs again with this switch set, so a difference in the result comes from the
  // way of encoding.
  exportLimits().montagePasses = true;
  const json slow = exportAndWait(req);
  ASSERT_EQ(slow.value("success", false), true) << slow.dump();
  const auto a = probeStreamOf(one, "v"), b = probeStreamOf(output(), "v");
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_NEAR(a.duration, b.duration, 0.05);
  EXPECT_NEAR(probeStreamOf(one, "a").duration, probeStreamOf(output(), "a").duration, 0.08);
  // The psnr filter reports its result as an info message on standard error, which is why this run
  // does not use the quieter error level.
  auto psnr = run({"ffmpeg", "-nostdin", "-v", "info", "-i", one, "-i", output(), "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"});
  const auto at = psnr.err.find("average:");
  ASSERT_NE(at, std::string::npos) << psnr.err;
  // "average:" is 8 characters long, and the number runs from there to the next space. Text that
  // cannot be read as a number becomes 0 and fails the check below.
  const double avg = parseDouble(psnr.err.substr(at + 8, psnr.err.find(' ', at + 8) - at - 8)).value_or(0);
  // Both films are lossy encodes, so they can be close but need not be equal byte for byte.
  EXPECT_GE(avg, 40) << psnr.err.substr(at, 80);
  // The narration is compared inside its clip at 1 to 3 s, the music after the clip has ended.
  EXPECT_NEAR(rmsDb(one, 1.2, 2.8, kNarrationBand), rmsDb(output(), 1.2, 2.8, kNarrationBand), 1);
  EXPECT_NEAR(rmsDb(one, 3.2, 4.8, kMusicBand), rmsDb(output(), 3.2, 4.8, kMusicBand), 1);
}

// The job's own work folders (made when the request names none) in the temporary folder.
std::vector<fs::path> ownWorkFolders(const std::string& jobId) {
  std::vector<fs::path> found;
  // The dash after the id is part of the match, so an id ending in 1 does not pick up the folder
  // of one ending in 12.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().rfind("montage_export_" + jobId + "-", 0) == 0) found.push_back(e.path());
  return found;
}

TEST_F(MontageTest, TimesOutOfBoundsAreRefusedBeforeAnyRun) {
  struct Case {
    json shots;
    std::string error;
  };
  auto image = [](double dur) { return json{{"type", "image"}, {"imagePath", exportFixture("still.png")}, {"dur", dur}}; };
  // 2147483648 is one more than the largest signed 32-bit integer. The first case puts the bad
  // value in the third shot, so the check has to go through the list, and the message gives the
  // shot, the field and the value.
  const std::vector<Case> cases = {
      {json::array({videoShot("land_a.mp4", 0, 1), videoShot("land_a.mp4", 0, 1), image(2147483648.0)}),
       "第3个镜头的 dur 超出范围: 2147483648"},
      {json::array({image(1e18)}), "第1个镜头的 dur 超出范围: 1e+18"},
      {json::array({videoShot("land_a.mp4", 0, 2147483648.0)}), "第1个镜头的 srcEnd 超出范围: 2147483648"},
  };
  for (const auto& c : cases) {
    json req = request(c.shots);
    req.erase("workDir");
    const std::string rid = ExportMontageVideo(app, req.dump());
    const auto events = sink->dataOf(kMontageEvent);
    ASSERT_FALSE(events.empty());
    // Refused within the call: the whole event is known at once, the job is not registered and no
    // folder was made.
    EXPECT_EQ(events.back(), json({{"jobId", rid}, {"error", c.error}, {"done", true}, {"failed", true}}));
    EXPECT_FALSE(registered(rid));
    EXPECT_TRUE(ownWorkFolders(rid).empty());
  }
  // Past the film's own length (land_a.mp4 runs 30 s): refused once probed, before any shot runs,
  // and the job's work folder goes with it.
  json req = request({videoShot("land_a.mp4", 0, 1), videoShot("land_a.mp4", 20, 40)});
  req.erase("workDir");
  const json end = exportAndWait(req);
  const std::string error = end.value("error", "");
  const std::string tail = " 秒: 40";
  // Only "30." is fixed, since the probed length may carry further digits.
  EXPECT_EQ(error.rfind("第2个镜头的 srcEnd 超出源视频时长 30.", 0), 0u) << end.dump();
  // Searching from the last tail.size() characters and finding the tail right there means the
  // message ends with the requested time.
  EXPECT_EQ(error.find(tail, error.size() - tail.size()), error.size() - tail.size()) << end.dump();
  // The first shot is within bounds and still did not run, so the lengths of the shots are checked
  // before the first encode.
  EXPECT_TRUE(stages(kMontageEvent, id, "segment").empty());
  EXPECT_TRUE(ownWorkFolders(id).empty());
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(MontageTest, CancelRemovesTheJobsOwnWorkFolder) {
  // One long, large shot leaves enough time to cancel while it is being written.
  json req = request({videoShot("land_b.mp4", 0, 30)}, R"({"width":1920,"height":1080})");
  req.erase("workDir");
  id = ExportMontageVideo(app, req.dump());
  // Cancelled once the shot's segment is being written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool writing = false;
  // Polls for the segment file because a segment event marks a finished shot, which would be too
  // late here. The deadline keeps a job that never starts writing from hanging the test.
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    for (const auto& w : ownWorkFolders(id)) writing = writing || fs::exists(w / "seg_0000.mp4");
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(writing);
  EXPECT_EQ(CancelMontageVideo(app, id), R"({"success":true,"message":"已请求取消导出任务"})");
  const json end = waitEnd(kMontageEvent, id);
  EXPECT_EQ(end.value("cancelled", false), true) << end.dump();
  // The folder goes although the encoder was stopped in the middle of a file, and the record of
  // the work goes with it.
  EXPECT_TRUE(ownWorkFolders(id).empty());
  EXPECT_TRUE(recordedWork().empty());
  EXPECT_FALSE(fs::exists(output()));
}

}  // namespace
}  // namespace q::testing
