// Request readers, the crop command line, shot plans, film-sound intervals, music ducking and
// the output parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/files.h"
#include "export/clip_plan.h"
#include "export/clip_shot.h"
#include "export/crop.h"
#include "export/job_common.h"
#include "export/joining.h"
#include "export/montage_request.h"
#include "tests/support/places.h"

namespace q {
namespace {

// Compares whole arguments, so "-an" is found only as an argument of its own, not as part of a
// longer one.
bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The value after `flag`, or "" when the flag is absent.
std::string after(const std::vector<std::string>& v, const std::string& flag) {
  // The first occurrence wins. A flag standing last also gives "", so an expected "" cannot tell
  // an absent flag from one without a value.
  auto it = std::find(v.begin(), v.end(), flag);
  return it == v.end() || it + 1 == v.end() ? "" : *(it + 1);
}

// Space, colon, slash and backslash each become one underscore. Runs are not collapsed: the colon
// and the space after it in "Film: part" give two underscores.
TEST(SanitizeFilename, OnlyFourCharacters) {
  EXPECT_EQ(sanitizeFilename("My Film: part 1/2"), "My_Film__part_1_2");
  EXPECT_EQ(sanitizeFilename("a\\b*?<>|\"."), "a_b*?<>|\".");
  EXPECT_EQ(sanitizeFilename(""), "");
}

TEST(CropParams, IntegersMustBeWhole) {
  EXPECT_FALSE(parseCropParams(R"({"inputPath":"a","fps":29.97})").ok());
  // 4294967296 is 2^32. Cut to 32 bits it would turn into 0, the same value a missing width has,
  // so it must be refused instead of wrapped.
  EXPECT_FALSE(parseCropParams(R"({"width":4294967296})").ok());
  EXPECT_FALSE(parseCropParams(R"({"inputPath":3})").ok());
  EXPECT_FALSE(parseCropParams("not json").ok());
  // A null counts as a field that was not sent: the request parses and width keeps its default of
  // 0.
  auto p = parseCropParams(R"({"inputPath":"a","fps":30,"startSec":1.5,"width":null})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->fps, 30);
  EXPECT_EQ(p->width, 0);
  EXPECT_DOUBLE_EQ(p->startSec, 1.5);
}

// The starting point of the table below: 1.5 s of a 1920x1080 film at 25 fps. Target size, rate
// and codecs stay at their defaults, so each row's change is the only reason for a different
// command.
videoCropParams crop() {
  videoCropParams p;
  p.inputPath = "/films/in.mp4";
  p.outputPath = "/films/out.mp4";
  p.startSec = 1;
  p.endSec = 2.5;
  p.rawFps = 25;
  p.rawWidth = 1920;
  p.rawHeight = 1080;
  return p;
}

// Pins when the crop copies the video stream and when it encodes. A new size or rate forces an
// encode unless the codec, once trimmed, is "copy"; a rate is ignored while the source rate is
// unknown (0); a named encoder is used only when something changes; mosaic regions always give
// libx264.
TEST(BuildCropFFmpegArgs, Cases) {
  struct Case {
    const char* name;
    void (*change)(videoCropParams&);
    std::string codec, vf, audio;  // "-c:v" value, "-vf" value ("" none), "-c:a" value or "-an"
    bool faststart;
  };
  // Given sizes are rounded down to even numbers, 1281x721 to 1280x720, because the usual 4:2:0
  // video needs even sides. With one side given, ffmpeg's -2 derives the other from the aspect
  // ratio and keeps it even.
  const std::vector<Case> cases = {
      {"nothing changes: copy", [](videoCropParams&) {}, "copy", "", "aac", false},
      {"libx265 without change: copy", [](videoCropParams& p) { p.videoCodec = "libx265"; }, "copy", "", "aac", false},
      {"copy with a new size", [](videoCropParams& p) { p.videoCodec = " copy "; p.width = 1280; p.height = 720; },
       "copy", "", "aac", false},
      {"fps without known source rate", [](videoCropParams& p) { p.fps = 30; p.rawFps = 0; }, "copy", "", "aac", false},
      {"new rate", [](videoCropParams& p) { p.fps = 30; }, "libx264", "fps=30", "aac", true},
      {"both sizes, odd", [](videoCropParams& p) { p.width = 1281; p.height = 721; }, "libx264", "scale=1280:720", "aac",
       true},
      {"height only", [](videoCropParams& p) { p.height = 720; }, "libx264", "scale=-2:720", "aac", true},
      {"width only, named encoder", [](videoCropParams& p) { p.width = 640; p.videoCodec = "libx265"; }, "libx265",
       "scale=640:-2", "aac", true},
      {"rate and size", [](videoCropParams& p) { p.fps = 30; p.height = 720; }, "libx264", "fps=30,scale=-2:720", "aac",
       true},
      {"no sound", [](videoCropParams& p) { p.audioCodec = "none"; }, "copy", "", "-an", false},
      {"blank sound codec", [](videoCropParams& p) { p.audioCodec = "  "; }, "copy", "", "aac", false},
      {"sound copy", [](videoCropParams& p) { p.audioCodec = "copy"; }, "copy", "", "copy", false},
      {"mosaic: always libx264", [](videoCropParams& p) { p.mosaicRegions = json::array({json::object()}); },
       "libx264", "", "aac", true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one row's change does not leak into the next.
    videoCropParams p = crop();
    c.change(p);
    const auto a = buildCropFFmpegArgs("ffmpeg", true, p);
    EXPECT_EQ(a.front(), "ffmpeg") << c.name;
    EXPECT_EQ(after(a, "-c:v"), c.codec) << c.name;
    EXPECT_EQ(after(a, "-vf"), c.vf) << c.name;
    // With "-an" there is no value to read, so its presence is tested. In the other rows the codec
    // name follows "-c:a".
    if (c.audio == "-an") {
      EXPECT_TRUE(has(a, "-an")) << c.name;
    } else {
      EXPECT_EQ(after(a, "-c:a"), c.audio) << c.name;
    }
    // The +faststart flag goes with encoding: the table expects it in the rows with an encoder and
    // not in those that copy.
    EXPECT_EQ(has(a, "+faststart"), c.faststart) << c.name;
    EXPECT_EQ(after(a, "-ss"), "1.000") << c.name;
    EXPECT_EQ(after(a, "-to"), "2.500") << c.name;
    // The "file:" prefix makes ffmpeg read the rest as a file path, even if the name has a colon
    // that would otherwise look like a protocol.
    EXPECT_EQ(after(a, "-i"), "file:/films/in.mp4") << c.name;
    // The output must stay last, since ffmpeg applies options to the file that follows them.
    EXPECT_EQ(a.back(), "file:/films/out.mp4") << c.name;
    EXPECT_EQ(after(a, "-progress"), "pipe:1") << c.name;
  }
  // Fallbacks when encoding: 30 fps against a raw 25 forces an encode, then a crf of 0 counts as
  // unset and gives 18, and a blank preset gives "medium". A bitrate does not remove the crf here,
  // unlike in outputVideoCodecArgs. The second argument, false, leaves out "-progress".
  videoCropParams p = crop();
  p.fps = 30;
  p.crf = 0;
  p.preset = " ";
  p.videoBitrate = " 4M";
  p.format = "matroska";
  const auto a = buildCropFFmpegArgs("ffmpeg", false, p);
  EXPECT_EQ(after(a, "-crf"), "18");
  EXPECT_EQ(after(a, "-preset"), "medium");
  EXPECT_EQ(after(a, "-b:v"), " 4M");
  EXPECT_EQ(after(a, "-f"), "matroska");
  EXPECT_FALSE(has(a, "-progress"));
}

// ffmpeg reports the time reached in microseconds: 2500000 is 2.5 s, which is 25 % of a 10-second
// cut. 30 s of 10 would be 300 % and is held at 99, because 100 is kept for "progress=end". A line
// that is not a whole number of microseconds, or has another key, gives no event.
TEST(CropProgress, Lines) {
  EXPECT_FALSE(cropProgressEvent("j", "out_time_us=12.5", 10));
  EXPECT_FALSE(cropProgressEvent("j", "frame=3", 10));
  auto e = cropProgressEvent("j", "out_time_us=2500000", 10);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["progress"], 25);
  EXPECT_EQ((*e)["stage"], "encoding");
  EXPECT_EQ((*cropProgressEvent("j", "out_time_us=30000000", 10))["progress"], 99);
  EXPECT_FALSE(cropProgressEvent("j", "progress=continue", 10));
  EXPECT_EQ((*cropProgressEvent("j", "progress=end", 10))["progress"], 100);
}

// Wrong types are refused at every level of the request, not converted: no rounding of 50.5 to a
// whole volume, no reading of "22" as a number.
TEST(ClipParams, StrictTypes) {
  EXPECT_FALSE(parseClipExportParams(R"({"audioVolume":50.5})").ok());
  EXPECT_FALSE(parseClipExportParams(R"({"outputParams":{"fps":29.97}})").ok());
  EXPECT_FALSE(parseClipExportParams(R"({"shots":[{"startSec":"1"}]})").ok());
  EXPECT_FALSE(parseClipExportParams(R"({"bgmTracks":[{"volume":80.5}]})").ok());
  EXPECT_FALSE(parseClipExportParams(R"({"subtitle":{"fontSize":"22"}})").ok());
  auto p = parseClipExportParams(
      R"({"inputPath":"f","shots":[{"startSec":1,"endSec":2,"dialogues":[{"appearSec":1.5,"content":"x"}]}],
          "outputParams":{"fps":30},"subtitle":{"fontSize":22}})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->shots.at(0).dialogues.at(0).content, "x");
  EXPECT_EQ(p->outputParams.fps, 30);
  EXPECT_EQ(p->subtitle.fontSize, 22);
}

// The place in these messages counts from 0, as the JSON does, so shots[1] is the second shot; the
// messages of the bounds checks count from 1. The last row has two wrong fields, and only "shots"
// is reported.
TEST(ExportParams, TheFirstWrongFieldIsNamedByItsPlace) {
  struct Case {
    bool montage;
    const char* request;
    const char* error;
  } cases[] = {
      {true, R"({"shots":[{},{"mosaic":[{},{"x":"a"}]}]})", R"(shots[1].mosaic[1]."x": 应为数字)"},
      {true, R"({"mosaics":[{"regions":[{"mode":1}]}],"bgmTracks":[{"volume":1.5}]})",
       R"(mosaics[0].regions[0]."mode": 应为文本)"},
      {true, R"({"subtitle":{"fontSize":"22"}})", R"(subtitle."fontSize": 应为整数)"},
      {false, R"({"shots":[{"dialogues":[{"content":2}]}]})", R"(shots[0].dialogues[0]."content": 应为文本)"},
      {false, R"({"bgmTracks":[{},{"volume":80.5}]})", R"(bgmTracks[1]."volume": 应为整数)"},
      {false, R"({"shots":"x","subtitle":[]})", R"("shots": 应为列表)"},
  };
  for (const auto& c : cases) {
    // error() is read without asking ok() first, so each request in this table has to be one that
    // fails to parse.
    const std::string error = c.montage ? parseMontageExportParams(c.request).error().message()
                                        : parseClipExportParams(c.request).error().message();
    EXPECT_EQ(error, c.error) << c.request;
  }
  // The same nested places with right types. The JSON key scene_local_index fills the member
  // sceneLocalIndex, so the spelling differs between request and struct.
  auto m = parseMontageExportParams(
      R"({"shots":[{"mosaic":[{"x":0.5,"scene_local_index":2}]}],"mosaics":[{"start":3,"regions":[{"w":0.25}]}],
          "subtitle":{"maskHeight":40}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->shots.at(0).mosaic.at(0).x, 0.5);
  EXPECT_EQ(m->shots.at(0).mosaic.at(0).sceneLocalIndex, 2);
  EXPECT_EQ(m->mosaics.at(0).regions.at(0).w, 0.25);
  EXPECT_EQ(m->subtitle.maskHeight, 40);
}

// Every time, length and rate that sets how long a run goes is refused, before any run,
// outside [0, a day], naming its field and place.
TEST(ExportBounds, TimesOutsideADayAreRefusedByName) {
  // Both ends of the range are allowed: 86400 passes and 86400.5 does not. Each field is checked
  // by itself, so two shots of a full day each still pass. 2147483648 and 9223372036854775808 are
  // one above the largest signed 32-bit and 64-bit integers, values that would overflow a later
  // conversion. Large times are printed in their shorter form: 1e9 comes back as 1e+09, 2147483648
  // as it was written.
  struct Case {
    const char* kind;  // "montage", "clip" or "crop"
    const char* request;
    const char* error;  // "" when the request passes
  } cases[] = {
      {"montage", R"({"shots":[{},{},{"type":"image","dur":2147483648}]})", "第3个镜头的 dur 超出范围: 2147483648"},
      {"montage", R"({"shots":[{"type":"image","dur":1e18}]})", "第1个镜头的 dur 超出范围: 1e+18"},
      {"montage", R"({"shots":[{"type":"image","dur":9223372036854775808}]})",
       "第1个镜头的 dur 超出范围: 9223372036854775808"},
      {"montage", R"({"shots":[{"type":"video","srcStart":1,"srcEnd":2147483648}]})",
       "第1个镜头的 srcEnd 超出范围: 2147483648"},
      {"montage", R"({"shots":[{"type":"video","srcStart":-1,"srcEnd":2}]})", "第1个镜头的 srcStart 超出范围: -1"},
      {"montage", R"({"shots":[{"mosaic":[{},{"end_sec":1e9}]}]})", "第1个镜头第2个打码区域的 end_sec 超出范围: 1e+09"},
      {"montage", R"({"shots":[{}],"audios":[{"start":1},{"dur":86400.5}]})", "第2条配音的 dur 超出范围: 86400.5"},
      {"montage", R"({"shots":[{}],"subtitles":[{"start":-0.5}]})", "第1条字幕的 start 超出范围: -0.5"},
      {"montage", R"({"shots":[{}],"mosaics":[{"dur":1e10}]})", "第1条打码轨道的 dur 超出范围: 1e+10"},
      {"montage", R"({"shots":[{}],"mosaics":[{"regions":[{"start_sec":2147483648}]}]})",
       "第1条打码轨道第1个打码区域的 start_sec 超出范围: 2147483648"},
      {"montage", R"({"shots":[{}],"bgmTracks":[{"start":4294967296}]})", "第1条背景音乐的 start 超出范围: 4294967296"},
      {"montage", R"({"shots":[{}],"fps":100000})", "fps 超出范围: 100000"},
      {"montage", R"({"shots":[{"type":"image","dur":86400},{"type":"video","srcStart":0,"srcEnd":86400}],"fps":240})", ""},
      {"clip", R"({"shots":[{},{},{"startSec":1,"endSec":2147483648}]})", "第3个分镜的 endSec 超出范围: 2147483648"},
      {"clip", R"({"shots":[{"startSec":-3,"endSec":2}]})", "第1个分镜的 startSec 超出范围: -3"},
      {"clip", R"({"shots":[{"baseEndSec":1e18}]})", "第1个分镜的 baseEndSec 超出范围: 1e+18"},
      {"clip", R"({"shots":[{"audioStartSec":1e12}]})", "第1个分镜的 audioStartSec 超出范围: 1e+12"},
      {"clip", R"({"shots":[{"dialogues":[{"appearSec":1},{"appearSec":2147483648}]}]})",
       "第1个分镜第2句台词的 appearSec 超出范围: 2147483648"},
      {"clip", R"({"shots":[{}],"bgmTracks":[{"startSec":0,"endSec":2147483648}]})",
       "第1条背景音乐的 endSec 超出范围: 2147483648"},
      {"clip", R"({"shots":[{}],"outputParams":{"fps":100000}})", "fps 超出范围: 100000"},
      {"clip", R"({"shots":[{"startSec":0,"endSec":86400}],"bgmTracks":[{"endSec":86400}]})", ""},
      {"crop", R"({"startSec":0,"endSec":2147483648})", "endSec 超出范围: 2147483648"},
      {"crop", R"({"startSec":-1,"endSec":2})", "startSec 超出范围: -1"},
      {"crop", R"({"startSec":0,"endSec":2,"fps":-5})", "fps 超出范围: -5"},
      {"crop", R"({"startSec":0,"endSec":2,"mosaicRegions":[{"start_sec":0,"end_sec":1e18}]})",
       "第1个打码区域的 end_sec 超出范围: 1e+18"},
      {"crop", R"({"startSec":0,"endSec":86400,"fps":30})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Empty means that the checks found nothing; value_or("") below then matches the "" of the
    // passing rows.
    std::optional<std::string> error;
    const std::string kind = c.kind;
    if (kind == "montage") {
      auto p = parseMontageExportParams(c.request);
      // The values have the right types, so parsing must succeed; the range is judged afterwards
      // on the parsed result.
      ASSERT_TRUE(p.ok()) << p.error().message();
      error = montageBoundsError(*p);
    } else if (kind == "clip") {
      auto p = parseClipExportParams(c.request);
      ASSERT_TRUE(p.ok()) << p.error().message();
      error = clipBoundsError(*p);
    } else {
      auto p = parseCropParams(c.request);
      ASSERT_TRUE(p.ok()) << p.error().message();
      error = cropBoundsError(*p);
    }
    EXPECT_EQ(error.value_or(""), c.error);
  }
  // Values no JSON text carries, from a caller of the readers' results.
  montageExportParams m;
  m.shots.resize(1);
  // Every comparison with NaN is false, so a check written as "below 0 or above a day" would let
  // it through. It has to be refused as not being inside the range.
  m.shots[0].dur = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(montageBoundsError(m).value_or(""), "第1个镜头的 dur 超出范围: NaN");
  m.shots[0].dur = std::numeric_limits<double>::infinity();
  EXPECT_EQ(montageBoundsError(m).value_or(""), "第1个镜头的 dur 超出范围: +Inf");
}

// The arguments are the place, the field, the time and the film's length. A time may pass the end
// by up to kFilmEndSlack, that value included. With a length of 0 only the limit of a day is left:
// 5000 passes and 1e6 does not.
TEST(ExportBounds, TimesInsideAFilmStayNearItsLength) {
  EXPECT_EQ(filmTimeError("第1个镜头", "srcEnd", 14, 12), std::nullopt);  // past the end by less than the slack
  EXPECT_EQ(filmTimeError("第1个镜头", "srcEnd", 12 + kFilmEndSlack, 12), std::nullopt);
  EXPECT_EQ(filmTimeError("第2个镜头", "srcEnd", 40, 30).value_or(""), "第2个镜头的 srcEnd 超出源视频时长 30.000 秒: 40");
  EXPECT_EQ(filmTimeError("第1个分镜", "startSec", 1e6, 0).value_or(""), "第1个分镜的 startSec 超出范围: 1e+06");
  EXPECT_EQ(filmTimeError("第1个分镜", "startSec", 5000, 0), std::nullopt);  // length not known
}

// Everything but the two times stays at its default, so the tests add just the type, highlight or
// narration they are about.
clipExportShot shot(double s, double e) {
  clipExportShot x;
  x.startSec = s;
  x.endSec = e;
  return x;
}

// At 25 fps a frame lasts 0.04 s, so whole seconds give whole frame counts and the tables stay
// exact.
const Rate k25{25, 1};

TEST(PlanShot, PartTable) {
  // A shot 10-20 s with a 12-second narration: stretched to 22 s.
  auto p = planShot(shot(10, 20), "film", "n.wav", 12, false, k25);
  // The narration outlasts the 10 s of the shot, so the end moves to 10 + 12 = 22 s, and 12 s at
  // 25 fps are 300 frames.
  EXPECT_DOUBLE_EQ(p.E, 22);
  EXPECT_DOUBLE_EQ(p.L, 12);
  EXPECT_EQ(p.frames, 300);
  // With a 4-second narration the shot keeps its length.
  p = planShot(shot(10, 20), "film", "n.wav", 4, false, k25);
  EXPECT_DOUBLE_EQ(p.L, 10);
  EXPECT_DOUBLE_EQ(p.N, 4);
  // A highlight 0-20 s with 5 s of narration: film sound after it.
  auto h = shot(0, 20);
  h.highlight = "true";
  p = planShot(h, "film", "n.wav", 5, false, k25);
  // 20 s is more than 5 + 3, so the film is heard again once the narration ends.
  EXPECT_TRUE(p.filmAfter);
  DuckInterval iv;
  // The second argument is added to both ends: for a shot starting at 100 s, film sound from 5 s
  // to 20 s within the shot becomes 105 to 120. When the result is false, iv is not to be read.
  ASSERT_TRUE(filmSoundInterval(p, 100, iv));
  EXPECT_DOUBLE_EQ(iv.first, 105);
  EXPECT_DOUBLE_EQ(iv.second, 120);
  // 7 s is not above 5 + 3.
  h = shot(0, 7);
  h.highlight = "true";
  p = planShot(h, "film", "n.wav", 5, false, k25);
  EXPECT_FALSE(p.filmAfter);
  EXPECT_FALSE(filmSoundInterval(p, 0, iv));
  // A silent highlight: the whole shot is film sound.
  p = planShot(h, "film", "", 0, false, k25);
  EXPECT_TRUE(p.silentHighlight);
  EXPECT_TRUE(p.keepFilmSound);
  // This is still the 0-7 s highlight. Without narration the interval covers all of it, here 3 to
  // 10 s.
  ASSERT_TRUE(filmSoundInterval(p, 3, iv));
  EXPECT_DOUBLE_EQ(iv.second - iv.first, 7);
  // An ad without narration: its own video, its sound.
  auto ad = shot(1, 4);
  ad.type = "ad";
  ad.videoPath = "ad.mp4";
  p = planShot(ad, "film", "", 0, false, k25);
  // The ad's own videoPath takes the place of the film passed in.
  EXPECT_EQ(p.source, "ad.mp4");
  EXPECT_TRUE(filmSoundInterval(p, 0, iv));
  // An image that is no highlight: never film sound.
  auto img = shot(0, 3);
  img.type = "image";
  img.imagePath = "still.png";
  p = planShot(img, "film", "n.wav", 2, false, k25);
  EXPECT_TRUE(p.image);
  EXPECT_FALSE(filmSoundInterval(p, 0, iv));
  // An offset into the narration: no stretch.
  auto sub = shot(0, 5);
  sub.audioStartSec = 3.5;
  p = planShot(sub, "film", "n.wav", 10, false, k25);
  // 10 - 3.5 leaves 6.5 s of narration. That is longer than the 5-second shot, which nevertheless
  // keeps its length.
  EXPECT_DOUBLE_EQ(p.N, 6.5);
  EXPECT_DOUBLE_EQ(p.L, 5);
  // baseEndSec honoured only inside (start, end].
  auto be = shot(0, 10);
  // 8 lies inside (0, 10] and is used. 12 lies past the end, so the shot's own 10 s are taken.
  be.baseEndSec = 8;
  EXPECT_DOUBLE_EQ(planShot(be, "film", "", 0, false, k25).baseLen, 8);
  be.baseEndSec = 12;
  EXPECT_DOUBLE_EQ(planShot(be, "film", "", 0, false, k25).baseLen, 10);
  // A narration that cannot be measured.
  p = planShot(shot(0, 6), "film", "n.wav", 0, false, k25);
  EXPECT_DOUBLE_EQ(p.N, 0);
  EXPECT_DOUBLE_EQ(p.L, 6);
}

// 4 s at 24000/1001 fps are 95.904 frames, rounded to 96, which really last 4.004 s.
TEST(PlanShot, WholeFramesAtTheRate) {
  const Rate ntsc{24000, 1001};
  auto p = planShot(shot(0, 4), "film", "", 0, false, ntsc);
  EXPECT_EQ(p.frames, 96);
  EXPECT_DOUBLE_EQ(p.length, 96 * 1001 / 24000.0);
  // The samples are counted from the rounded 4.004 s, giving 176576, not from the 4 s asked for.
  // Otherwise sound and picture would drift apart a little with each shot.
  EXPECT_EQ(p.samples, std::lround(p.length * 44100));
}

// Shots share a narration when the bare file names agree, so "sub/n.wav" and "n.wav" are the same
// one. Shot 0 is the first slice of it; shot 3 is not a first slice, as no other shot uses its
// file.
TEST(PlanShot, SharedNarrationFirstSlice) {
  std::vector<clipExportShot> shots = {shot(0, 4), shot(10, 15), shot(20, 26), shot(30, 34)};
  shots[0].audio = "n.wav";
  shots[1].audio = "sub/n.wav";
  shots[1].audioStartSec = 4;
  shots[2].audio = "n.wav";
  shots[2].audioStartSec = 9;
  shots[3].audio = "other.wav";
  EXPECT_TRUE(isFirstSlice(shots, 0));
  EXPECT_FALSE(isFirstSlice(shots, 1));
  EXPECT_FALSE(isFirstSlice(shots, 3));
  // The fifth argument marks a first slice. Without it the 15-second narration would stretch the
  // shot to 15 s and play the parts that belong to the later slices; with it the shot stays at 4
  // s.
  auto p = planShot(shots[0], "film", "n.wav", 15, true, k25);
  EXPECT_DOUBLE_EQ(p.L, 4);
  EXPECT_DOUBLE_EQ(p.N, 4);
  EXPECT_EQ(bareAudioName("../x/.."), "");
  EXPECT_EQ(bareAudioName("a\\b.wav"), "b.wav");
}

TEST(ShotCues, NarrationAndDialogues) {
  auto h = shot(10, 20);
  h.highlight = "true";
  h.text = "你好，世界。";
  h.dialogues = {{12, "一"}, {15, " "}, {18, "三"}, {25, "四"}};
  auto p = planShot(h, "film", "", 0, false, k25);
  auto cues = shotCues(h, p);
  // The narration text splits at its punctuation into two cues, and two dialogue lines follow. The
  // blank line and the one at 25 s, past the shot's end, give no cue.
  ASSERT_EQ(cues.size(), 4u);
  EXPECT_DOUBLE_EQ(cues[1].EndSec, 10);  // the narration spans baseLen without a file
  EXPECT_EQ(cues[2].Text, "一");
  // Cue times count from the start of the shot: 12 - 10 = 2.
  EXPECT_DOUBLE_EQ(cues[2].StartSec, 2);
  // The blank line at 15 s still ends the cue before it, at 15 - 10 = 5, though it shows nothing
  // itself.
  EXPECT_DOUBLE_EQ(cues[2].EndSec, 5);
  EXPECT_EQ(cues[3].Text, "三");
  EXPECT_DOUBLE_EQ(cues[3].EndSec, 10);

  // The passage after a 5-s narration: a line running across its end is kept from N.
  auto a = shot(0, 20);
  a.highlight = "true";
  auto pa = planShot(a, "film", "n.wav", 5, false, k25);
  // The lines come unsorted and are put in order first. "gone" runs from 1 to 3 s, before the
  // passage starts at 5 s, and is dropped. "a" runs from 3 to 9 s and is cut to start at 5. "b"
  // lasts to the shot's end at 20 s.
  auto passage = passageDialogueCues({{9, "b"}, {3, "a"}, {1, "gone"}}, pa);
  ASSERT_EQ(passage.size(), 2u);
  EXPECT_EQ(passage[0].Text, "a");
  EXPECT_DOUBLE_EQ(passage[0].StartSec, 5);
  EXPECT_DOUBLE_EQ(passage[0].EndSec, 9);
  EXPECT_DOUBLE_EQ(passage[1].EndSec, 20);
}

TEST(Ducking, MergeAndExpression) {
  // The intervals are sorted, and those that only touch are joined: 5-8 and 8-10 become 5-10. Left
  // apart, the music would begin to rise at 8 s just as it has to fall again.
  auto m = mergeDuckIntervals({{5, 8}, {8, 10}, {2, 3}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (DuckInterval{2, 3}));
  EXPECT_EQ(m[1], (DuckInterval{5, 10}));
  // A track that ends where it starts has nothing to play, so the expression is empty.
  EXPECT_EQ(bgmDuckVolumeExpr(m, 5, 5, 1), "");
  // For a track from 10 to 70 s at volume 0.8: 0.6 s of fade at each end, multiplied by the duck.
  // The music falls from 20 to 20.6 s, is silent up to 30 s and is back at 30.6 s, so the fall
  // lies inside the interval and the rise after it.
  EXPECT_EQ(bgmDuckVolumeExpr({{20, 30}}, 10, 70, 0.8),
            "0.800*if(lt(t,10.600),max(0,(t-10.000)/0.600),1)*if(gt(t,69.400),max(0,(70.000-t)/0.600),1)"
            "*if(between(t,20.000,20.600),1-(t-20.000)/0.600,if(between(t,20.600,30.000),0,"
            "if(between(t,30.000,30.600),(t-30.000)/0.600,1)))");
  // An interval of 0.005 s is too short to matter and adds no duck to the expression.
  const std::string tiny = bgmDuckVolumeExpr({{20, 20.005}}, 10, 70, 1);
  EXPECT_EQ(tiny.find("between"), std::string::npos);
  clipExportBgmTrack t{"c", "m.wav", 150, 2.5, 12.5};
  // A volume of 150 is capped at 1.000. The track plays 12.5 - 2.5 = 10 s, and its start becomes a
  // delay of 2500 ms on both channels.
  const std::string f = bgmTrackFilter(3, t, {}, "bgm2");
  EXPECT_EQ(f.rfind("[3:a]atrim=0:10.000,asetpts=PTS-STARTPTS,adelay=2500|2500,volume=volume='1.000*", 0), 0u) << f;
  EXPECT_NE(f.find("[bgm2]"), std::string::npos);
}

// A time keeps its distance from the start of its shot and is not scaled. 6 is 2 s into the second
// shot and stays 4 + 2 = 6; 9 starts the third shot, which now begins at 4 + 8 = 12. Past the end
// the distance is kept too: 17 is 2 s after 15 and gives 18 + 2 = 20.
TEST(MusicTimes, FollowStretchedShots) {
  // Page lengths 4, 5, 6; the second shot stretched to 8 s.
  const std::vector<double> page = {4, 5, 6}, actual = {4, 8, 6};
  EXPECT_DOUBLE_EQ(mapClipTime(2, page, actual), 2);
  EXPECT_DOUBLE_EQ(mapClipTime(4, page, actual), 4);
  EXPECT_DOUBLE_EQ(mapClipTime(6, page, actual), 6);
  EXPECT_DOUBLE_EQ(mapClipTime(9, page, actual), 12);   // start of the third row
  EXPECT_DOUBLE_EQ(mapClipTime(15, page, actual), 18);  // the end
  EXPECT_DOUBLE_EQ(mapClipTime(17, page, actual), 20);
}

TEST(OutputParams, Arguments) {
  clipExportOutputParams p;
  p.fillDefaults();
  EXPECT_TRUE(p.isDefault());
  // Untouched defaults encode at crf 20; once a resolution is chosen the value is 18.
  EXPECT_EQ(after(outputVideoCodecArgs(p), "-crf"), "20");
  p.resolution = "720p";
  EXPECT_EQ(p.targetHeight(), 720);
  auto a = outputVideoCodecArgs(p);
  EXPECT_EQ(after(a, "-c:v"), "libx264");
  EXPECT_EQ(after(a, "-crf"), "18");
  // Start over with empty fields: a bitrate replaces the crf, as the two are rival ways to set
  // quality, and "hevc" selects libx265.
  p = {};
  p.bitrate = "8M";
  p.encoder = "hevc";
  p.fillDefaults();
  a = outputVideoCodecArgs(p);
  EXPECT_EQ(after(a, "-c:v"), "libx265");
  EXPECT_EQ(after(a, "-b:v"), "8M");
  EXPECT_FALSE(has(a, "-crf"));
  p = {};
  p.fps = -1;
  p.fillDefaults();
  EXPECT_FALSE(p.isDefault());
  p = {};
  p.resolution = "4k";
  p.fillDefaults();
  // "4k" is not a size targetHeight() knows, and it gives 0, not a guessed height.
  EXPECT_EQ(p.targetHeight(), 0);
}

TEST(ConcatList, RelativeQuotedNamesInAFileNobodyCouldName) {
  // The process id keeps test processes running at the same time out of each other's folder;
  // remove_all clears what an earlier process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("export-list-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "outside");
  // A link waiting at the names a list once had leads nowhere.
  { std::ofstream(dir / "outside" / "keep.txt") << "outside"; }
  std::filesystem::create_symlink(dir / "outside" / "keep.txt", dir / "concat_list.txt");
  // A quote inside a quoted name is written by closing the quotes, adding an escaped quote and
  // opening them again. A duration of 0 writes no duration line, and 1.5 is written with six
  // decimals.
  const std::string text = "file 'it'\\''s.ts'\nfile 'b.ts'\nduration 1.500000\n";
  EXPECT_EQ(concatListText({(dir / "it's.ts").string(), "b.ts"}, {0, 1.5}), text);
  {
    auto list = writeConcatList(q::testing_support::placeOf(dir), {"it's.ts", "b.ts"}, {0, 1.5});
    ASSERT_TRUE(list.ok()) << list.error().message();
    // The list must lie beside the pieces, because ffmpeg resolves its relative names against the
    // list's own folder.
    EXPECT_EQ(list->shown().parent_path(), dir);
    EXPECT_NE(list->madeName(), "concat_list.txt");
    EXPECT_EQ(*readRegularFile(list->shown(), 1 << 20), text);
  }
  // It goes with the object; the link and what it names stay as they were.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"concat_list.txt", "outside"}));
  EXPECT_EQ(*readRegularFile(dir / "outside" / "keep.txt", 100), "outside");
  std::filesystem::remove_all(dir);
}

TEST(FilterScript, FolderOrTemporary) {
  // The folder is not created here: writeFilterScript has to make it.
  const auto dir = std::filesystem::temp_directory_path() / ("export-vf-" + std::to_string(::getpid()));
  auto a = writeFilterScript(dir.string(), "null");
  auto b = writeFilterScript(dir.string(), "null");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both scripts exist at once with the same text, so each needs its own name; a shared one would
  // be deleted under the run still using it.
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(std::filesystem::path(a->path()).parent_path(), dir);
  std::string made;
  {
    // With no folder given the script goes to a temporary file, recognisable by "fffilter_" in its
    // name.
    auto c = writeFilterScript("", "anull");
    ASSERT_TRUE(c.ok());
    made = c->path();
    EXPECT_NE(made.find("fffilter_"), std::string::npos);
    EXPECT_EQ(*readRegularFile(made, 100), "anull");
  }
  EXPECT_FALSE(std::filesystem::exists(made));  // each goes with its run
  // a and b are still alive here, so their own clean-up afterwards finds the files already gone.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace q

namespace q {
namespace {

// The inputs a run would hold, named as paths: the graphs and arguments do not depend on them.
ShotInputs named(const ShotRender& r) {
  ShotInputs in;
  // Picture and film sound come from the same source, as the plan has chosen it: the film, an ad's
  // video or a still. The narration stays empty when the shot has none.
  in.picture = in.filmSound = "file:" + r.plan.source;
  if (!r.plan.narrationPath.empty()) in.narration = "file:" + r.plan.narrationPath;
  return in;
}
ShotSound soundOf(const ShotRender& r, int first, const std::string& label) {
  return buildShotSound(r, named(r), first, label);
}
ShotCommand commandOf(const ShotRender& r) { return buildShotCommand(r, named(r)); }

// Builds a shot the way a run would. The plan comes first, because shotCues takes its times from
// it; volume, gain and output size keep their defaults until a test sets them.
ShotRender render(const clipExportShot& s, const std::string& narration, double D) {
  ShotRender r;
  r.ffmpeg = "ffmpeg";
  r.plan = planShot(s, "/films/film.mp4", narration, D, false, Rate{25, 1});
  r.cues = shotCues(s, r.plan);
  r.W = 1280;
  r.H = 720;
  r.videoOut = "/w/seg_0000.mp4";
  return r;
}

TEST(ShotSound, Paths) {
  // A 1-second ad without narration: fades of 0.5 s, its own sound, cut like its picture.
  clipExportShot ad = shot(2, 3);
  ad.type = "ad";
  ad.videoPath = "/films/ad.mp4";
  auto snd = soundOf(render(ad, "", 0), 4, "s1");
  // Input numbers start at the 4 passed in. A fade normally lasts 0.6 s but at most half the
  // piece, hence 0.5 s for this 1-second ad.
  EXPECT_NE(snd.graph.find("[4:a]asetpts=PTS-STARTPTS,afade=t=in:st=0:d=0.500,afade=t=out:st=0.500:d=0.500"),
            std::string::npos) << snd.graph;
  // "-ss" and "-to" stand before "-i", so they cut the input itself and the graph starts at the
  // shot's first moment.
  EXPECT_EQ(snd.inputs, (std::vector<std::string>{"-ss", "2.000", "-to", "3.000", "-vn", "-i", "file:/films/ad.mp4"}));
  EXPECT_EQ(snd.inputCount, 1);
  EXPECT_EQ(after(commandOf(render(ad, "", 0)).args, "-i"), "file:/films/ad.mp4");
  // The same shot from a source without sound: silence in its place.
  ShotRender mute = render(ad, "", 0);
  // The generated silence takes the input number the source would have had, and the fades remain,
  // so the rest of the graph is the same.
  mute.sourceHasAudio = false;
  snd = soundOf(mute, 0, "s0");
  EXPECT_NE(snd.graph.find("[0:a]asetpts=PTS-STARTPTS,afade"), std::string::npos) << snd.graph;
  EXPECT_TRUE(has(snd.inputs, "anullsrc=channel_layout=stereo:sample_rate=44100"));

  // Narration volume only for 1 ... 99, the levelling gain only above 0.
  clipExportShot n = shot(0, 10);
  // 50 gives a factor of 0.500, while 100 and 0 add no volume filter, so 0 does not mean mute. The
  // gain is a volume filter as well, in dB, which is why the last row rules out only "volume=0.".
  for (const auto& [volume, gain, want, unwanted] :
       std::vector<std::tuple<int, double, std::string, std::string>>{
           {50, 0, "volume=0.500", "dB"}, {100, 0, "", "volume="}, {0, 2.5, "volume=2.50dB", "volume=0."}}) {
    ShotRender r = render(n, "/p/audio/n.wav", 4);
    r.audioVolume = volume;
    r.gainDb = gain;
    snd = soundOf(r, 0, "s0");
    if (!want.empty()) {
      EXPECT_NE(snd.graph.find(want), std::string::npos) << snd.graph;
    }
    EXPECT_EQ(snd.graph.find(unwanted), std::string::npos) << snd.graph;
    // 10 s at 44100 samples are 441000. Padding first and trimming after gives exactly that count,
    // whether the sound was too short or too long.
    EXPECT_NE(snd.graph.find("apad=whole_len=441000,atrim=end_sample=441000[s0]"), std::string::npos) << snd.graph;
  }

  // A sub-shot 6 s into its narration: that slice, padded to the piece.
  clipExportShot sub = shot(0, 5);
  sub.audioStartSec = 6;
  snd = soundOf(render(sub, "/p/audio/n.wav", 20), 0, "s0");
  // The slice starts at the offset of 6 s and lasts as long as the shot: 6 + 5 = 11.
  EXPECT_NE(snd.graph.find("atrim=6.000:11.000,asetpts=PTS-STARTPTS"), std::string::npos) << snd.graph;

  // A highlight of 20 s with 5 s of narration: the film from 5 s, faded out from 14.4 s of the passage.
  clipExportShot hl = shot(0, 20);
  hl.highlight = "true";
  snd = soundOf(render(hl, "/p/audio/n.wav", 5), 0, "s0");
  EXPECT_EQ(snd.inputCount, 2);
  // The film passage runs from the end of the narration to the end of the shot, 15 s, so its
  // fade-out starts at 15 - 0.6 = 14.4.
  EXPECT_NE(snd.graph.find("[0:a]asetpts=PTS-STARTPTS,atrim=5.000:20.000"), std::string::npos) << snd.graph;
  EXPECT_NE(snd.graph.find("afade=t=out:st=14.400:d=0.600,apad=whole_dur=15.000[s0f]"), std::string::npos)
      << snd.graph;
  // The narration part and the film part play one after the other; they are not mixed.
  EXPECT_NE(snd.graph.find("[s0n][s0f]concat=n=2:v=0:a=1"), std::string::npos);

  // An image without narration: silence for its length, the still looped.
  clipExportShot img = shot(0, 3);
  img.type = "image";
  img.imagePath = "/p/still.png";
  auto c = commandOf(render(img, "", 0));
  EXPECT_EQ(after(c.args, "-loop"), "1");
  // A looped still never ends by itself, so the frame count stops it: 3 s at 25 fps are 75 frames.
  EXPECT_EQ(after(c.args, "-frames:v"), "75");
  snd = soundOf(render(img, "", 0), 0, "s0");
  EXPECT_NE(snd.graph.find("[0:a]aresample"), std::string::npos) << snd.graph;
}

TEST(ShotCommand, PictureFilters) {
  clipExportShot s = shot(1, 3);
  s.text = "你好";
  ShotRender r = render(s, "", 0);
  auto c = commandOf(r);
  // The picture is shrunk to fit and keeps its shape; -1 for the pad position centres it between
  // black bars.
  EXPECT_NE(c.graph.find("scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:-1:-1:color=black"),
            std::string::npos);
  EXPECT_NE(c.graph.find("drawtext="), std::string::npos);
  // tpad repeats the last frame without end and trim then cuts at 2 s x 25 = 50 frames, so a
  // source that runs out early still fills the planned length.
  EXPECT_NE(c.graph.find("fps=25/1,tpad=stop=-1:stop_mode=clone,trim=end_frame=50"), std::string::npos) << c.graph;
  EXPECT_EQ(after(c.args, "-ss"), "1.000");
  EXPECT_EQ(after(c.args, "-to"), "3.000");
  // The picture is rendered without sound, which buildShotSound describes separately.
  EXPECT_TRUE(has(c.args, "-an"));
  // Frame size unknown: no fit, no subtitles.
  r.W = r.H = 0;
  c = commandOf(r);
  EXPECT_EQ(c.graph.find("force_original_aspect_ratio"), std::string::npos);
  EXPECT_EQ(c.graph.find("drawtext"), std::string::npos);
  // A smaller finished clip: scaled after the subtitles are drawn at the film's size.
  r = render(s, "", 0);
  r.outW = 854;
  r.outH = 480;
  c = commandOf(r);
  // The text is laid out for 1280x720. Scaled first, the smaller picture would get lettering of
  // the wrong size and place.
  EXPECT_LT(c.graph.find("drawtext"), c.graph.find("scale=854:480"));
}

}  // namespace
}  // namespace q
