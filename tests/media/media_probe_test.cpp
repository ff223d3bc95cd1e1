// Locators, probes, film metadata with its two detectors, and the subtitle position asked of the
// (fake) back end, on generated films and real ffmpeg.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/numbers.h"

#include "core/registry.h"
#include "media/frame_detect.h"
#include "media/metadata.h"
#include "media/operations.h"
#include "media/probe.h"
#include "media/subtitle_position.h"
#include "media/tools.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/support/descriptors.h"
#include "tests/media/media_support.h"
#include "tests/support/places.h"

using namespace q;
using namespace q::testing;
using fake::FakeBackend;
using fake::Reply;
namespace fs = std::filesystem;

namespace {

// Changes the working folder for one test.
struct WorkDir {
  // The member is set before the body runs, so it holds the folder from before the change. The
  // destructor puts it back even when an ASSERT ends the test early. The working folder belongs to
  // the whole process, so tests that use this must not run side by side in it.
  explicit WorkDir(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~WorkDir() { fs::current_path(old); }
  fs::path old;
};

// Empties PATH for one test, so bare tool names cannot be started.
struct NoPath {
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the check. The value is copied before setenv replaces it.
  NoPath() : old(std::getenv("PATH") ? std::getenv("PATH") : "") { ::setenv("PATH", "", 1); }
  ~NoPath() { ::setenv("PATH", old.c_str(), 1); }
  std::string old;
};

}  // namespace

class Locators : public MediaTest {};

// The scripts are added one at a time, and each new call must see them, so the search is made
// afresh. First the working folder is the sole place with a match; then the bin folder beside the
// program takes over.
TEST_F(Locators, BinBesideTheProgramWinsAndOnlyExecutableFilesCount) {
  const fs::path work = appDir / "work";
  fs::create_directories(work);
  writeScript(work / "ffmpeg.exe", "exit 0");
  WorkDir wd(work);
  EXPECT_EQ(findFFmpeg(), (work / "ffmpeg.exe").string());
  writeScript(appDir / "bin" / "ffmpeg.exe", "exit 0");
  EXPECT_EQ(findFFmpeg(), (appDir / "bin" / "ffmpeg.exe").string());

  // A folder named like the tool, and a file that may not be run, are passed over.
  fs::create_directories(appDir / "bin" / "ffprobe.exe");
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(appDir / "bin" / "ffprobe"), "not a program", 0644).ok());
  // When no candidate fits, the bare name comes back and is left to PATH. The folder and the file
  // without the execute bit must not end the search.
  EXPECT_EQ(findFFprobe(), "ffprobe");
  writeScript(appDir / "ffprobe", "exit 0");
  EXPECT_EQ(findFFprobe(), (appDir / "ffprobe").string());

  // A library has no bare-name fallback: not found is the empty string. The model in the next case
  // is found with mode 0644, so the execute bit is asked of tools and not of data files.
  EXPECT_EQ(findOnnxRuntime(), "");
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(appDir / "bin" / "arcface.onnx"), "m", 0644).ok());
  EXPECT_EQ(findArcFaceModel(), (appDir / "bin" / "arcface.onnx").string());
}

// From x/y/z/app the parents are z, y and x, so x/bin is the bin folder three levels up.
TEST_F(Locators, ScenedetectThreeFoldersUpAndEachCandidateOnce) {
  const fs::path exeDir = appDir / "x" / "y" / "z" / "app";
  fs::create_directories(exeDir);
  setAppDirOverride(exeDir);
  WorkDir wd(exeDir);
  // Unlike findFFprobe, this gives an empty string and no bare name when nothing is found.
  EXPECT_EQ(findScenedetect(), "");
  writeScript(appDir / "x" / "bin" / "scenedetect.exe", "exit 0");
  EXPECT_EQ(findScenedetect(), (appDir / "x" / "bin" / "scenedetect.exe").string());

  // The working folder is the program's folder: no candidate twice.
  auto c = locatorCandidates({"scenedetect.exe", "scenedetect"}, true);
  // A set drops repeats, so equal sizes mean that no candidate occurs twice. Both the program's
  // folder and the working folder lead to the same paths here, which is where repeats would arise.
  std::set<std::string> unique(c.begin(), c.end());
  EXPECT_EQ(unique.size(), c.size());
  EXPECT_EQ(c.front(), (exeDir / "bin" / "scenedetect.exe").string());
}

// The locator still answers with the bare name, so the failure appears when the tool is started.
// The plain probe must name the tool in its error, while the metadata call adds the advice on
// where to put it.
TEST_F(Locators, MissingToolFailsWithItsStartError) {
  NoPath np;
  EXPECT_EQ(findFFprobe(), "ffprobe");
  auto d = probeVideoDuration(fixture("letterbox.mp4"));
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("ffprobe"), std::string::npos) << d.error().message();
  auto m = GetVideoMetadata(fixture("letterbox.mp4"));
  ASSERT_FALSE(m.ok());
  // Compares the beginning alone, as the system's own error text follows.
  EXPECT_TRUE(startsWith(m.error().message(),
                         "ffprobe 未找到，请将 ffprobe.exe 放到以下任一目录：\n  • 程序所在目录的 bin 子目录\n"
                         "  • 程序所在目录\n  • 系统 PATH 环境变量中的目录\n\n原始错误: "))
      << m.error().message();
}

TEST_F(Locators, AToolThatCannotStartForWantOfDescriptorsIsNotMissing) {
  // Enough left for the film and one of the tool's pipes, not for the rest (and two for the
  // sanitizer's own pipe once they are given back): the user is not sent to install ffprobe.
  testing_support::DescriptorsUsedUp full(3);
  // Without this check a machine with descriptors to spare would start ffprobe normally, and the
  // test would fail further down for a misleading reason.
  ASSERT_TRUE(full.full());
  auto m = GetVideoMetadata(fixture("letterbox.mp4"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().find("未找到"), std::string::npos) << m.error().message();
  EXPECT_TRUE(startsWith(m.error().message(), "启动 ffprobe 失败: 打开的文件过多: pipe: ")) << m.error().message();
}

class Probes : public MediaTest {};

TEST_F(Probes, DurationsAndSizes) {
  auto d = probeVideoDuration(fixture("letterbox.mp4"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  // The length of a container can differ slightly from the nominal one, for instance through sound
  // padding, so a tenth of a second is allowed.
  EXPECT_NEAR(*d, 10, 0.1);
  auto a = probeMediaDuration(fixture("audio.m4a"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_NEAR(*a, 2, 0.1);
  // An empty first path is passed over and the second one is measured.
  EXPECT_NEAR(*probeMediaDuration("", fixture("audio.m4a")), 2, 0.1);
  EXPECT_FALSE(probeMediaDuration(fixture("nope.mp4")).ok());
  EXPECT_FALSE(probeVideoDuration(fixture("nope.mp4")).ok());

  auto r = getVideoResolution(fixture("letterbox.mp4"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::make_pair(320, 240));
  // Blanks alone count as an empty path, before any file is looked for.
  EXPECT_EQ(getVideoResolution("  ").error().message(), "视频路径为空");
  EXPECT_TRUE(startsWith(getVideoResolution(fixture("nope.mp4")).error().message(), "视频文件不存在: "));
  EXPECT_EQ(getVideoResolution(fixture("audio.m4a")).error().message(), kNoPictureMessage);
  EXPECT_TRUE(startsWith(getVideoResolution(fixture("subtitle.txt")).error().message(), "ffprobe 执行失败: "));

  EXPECT_EQ(getVideoDimensions(fixture("band.mp4")), std::make_pair(320, 180));
  // This call has no error to return: no picture stream and a missing file both give 0 x 0, which
  // callers have to test for. getVideoResolution tells the two apart.
  EXPECT_EQ(getVideoDimensions(fixture("audio.m4a")), std::make_pair(0, 0));
  EXPECT_EQ(getVideoDimensions(fixture("nope.mp4")), std::make_pair(0, 0));

  auto s = probeVideoSize(findFFprobe(), fixture("letterbox.mp4"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, std::make_pair(320, 240));
}

TEST(PictureShapes, ShownSizeAspectFieldsAndRateFromTheProbe) {
  // Each row holds the fields of one stream and what must be read from them. Two rows turn the
  // picture by a quarter, so width and height change places. The anamorphic row gives 720 * 64 /
  // 45 = 1024 as its width in square pixels.
  struct Case {
    const char* what;
    std::string stream;  // one stream's fields in ffprobe's JSON
    int width, height, rotation, squareWidth;
    // True for field order "tt"; "progressive", "unknown" and a missing field all count as not
    // interlaced.
    bool interlaced;
    // The average rate is preferred where it is given: 75/4 is 18.75 although the nominal rate
    // says 30. With no rate at all the result is 0, so it must not be used as a divisor unchecked.
    double fps;
  } cases[] = {
      {"plain", R"("width":1920,"height":1080,"r_frame_rate":"24000/1001","avg_frame_rate":"24000/1001")", 1920,
       1080, 0, 1920, false, 24000.0 / 1001},
      {"a phone film turned by its display matrix",
       R"("width":1920,"height":1080,"r_frame_rate":"30/1","side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])",
       1080, 1920, 90, 1080, false, 30},
      {"the old rotate tag", R"("width":1920,"height":1080,"r_frame_rate":"30/1","tags":{"rotate":"270"})", 1080, 1920,
       270, 1080, false, 30},
      {"upside down", R"("width":640,"height":360,"r_frame_rate":"25/1","side_data_list":[{"rotation":180}])", 640, 360,
       180, 640, false, 25},
      {"anamorphic PAL", R"("width":720,"height":576,"sample_aspect_ratio":"64:45","r_frame_rate":"25/1")", 720, 576, 0,
       1024, false, 25},
      {"interlaced top field first", R"("width":1920,"height":1080,"field_order":"tt","r_frame_rate":"30000/1001")",
       1920, 1080, 0, 1920, true, 30000.0 / 1001},
      {"a variable rate reads its average",
       R"("width":320,"height":240,"r_frame_rate":"30/1","avg_frame_rate":"75/4","field_order":"progressive")", 320, 240,
       0, 320, false, 18.75},
      {"unknown aspect and order", R"("width":320,"height":240,"sample_aspect_ratio":"0:1","field_order":"unknown")",
       320, 240, 0, 320, false, 0},
  };
  for (const auto& c : cases) {
    auto probe = decodeFFProbeOutput(std::string(R"({"streams":[{"codec_type":"video",)") + c.stream + "}]}");
    ASSERT_TRUE(probe.ok()) << c.what << ": " << probe.error().message();
    // Points into probe, which therefore has to stay alive as long as s is used. A null result
    // means no usable picture, and the ASSERT below stops before it is followed.
    const ffProbeStream* s = pictureStreamOf(*probe);
    ASSERT_NE(s, nullptr) << c.what;
    const PictureShape p = pictureShapeOf(*s);
    EXPECT_EQ(p.width, c.width) << c.what;
    EXPECT_EQ(p.height, c.height) << c.what;
    EXPECT_EQ(p.rotation, c.rotation) << c.what;
    EXPECT_EQ(p.squareWidth(), c.squareWidth) << c.what;
    EXPECT_EQ(p.interlaced(), c.interlaced) << c.what;
    // Rates such as 24000/1001 have no exact binary value, so they are compared with a tiny
    // margin.
    EXPECT_NEAR(p.fps, c.fps, 1e-9) << c.what;
  }
  // Cover art is no film picture.
  auto art = decodeFFProbeOutput(
      R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}}]})");
  ASSERT_TRUE(art.ok());
  EXPECT_EQ(pictureStreamOf(*art), nullptr);
}

// The script answers for any file, but the path must still be a real film, because a missing file
// is refused earlier with another message.
TEST_F(Probes, ResolutionOfZeroWidthIsInvalid) {
  writeScript(appDir / "bin" / "ffprobe", R"(echo '{"streams":[{"codec_type":"video","width":0,"height":1080}]}')");
  EXPECT_EQ(getVideoResolution(fixture("letterbox.mp4")).error().message(), "ffprobe 返回的宽高无效: 0x1080");
}

class Metadata : public MediaTest {};

// Of 240 rows, 44 at the top and 44 at the bottom are black, which leaves a picture of 152 rows.
// The raw numbers are checked next to the formatted texts, as both are part of the result.
TEST_F(Metadata, LetterboxedFilmHasBarsAndNoBand) {
  auto m = GetVideoMetadata(fixture("letterbox.mp4"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->BlackBarTop, 44);
  EXPECT_EQ(m->BlackBarBottom, 44);
  EXPECT_EQ(m->SubtitleTop, 0);
  EXPECT_EQ(m->SubtitleBottom, 0);
  EXPECT_EQ(m->SubtitleDetectLog, "");
  EXPECT_EQ(m->Resolution, "320 x 240");
  EXPECT_EQ(m->RawWidth, 320);
  EXPECT_EQ(m->RawHeight, 240);
  EXPECT_EQ(m->FPS, "5.00 fps");
  EXPECT_EQ(m->RawFPS, 5);
  EXPECT_EQ(m->Duration, "00:00:10");
  EXPECT_NEAR(m->RawSecs, 10, 0.1);
  EXPECT_EQ(m->Status, "✓ 解析完成");
  // Just the beginning is fixed; what follows depends on how the film was encoded.
  EXPECT_TRUE(startsWith(m->Codec, "h264 / H.264")) << m->Codec;
  EXPECT_TRUE(m->FileSize.find(" KB") != std::string::npos) << m->FileSize;
  EXPECT_TRUE(m->BitRate.find("Kbps") != std::string::npos || m->BitRate.find("bps") != std::string::npos);
  EXPECT_EQ(m->FilePath, fixture("letterbox.mp4"));
}

struct DetectorCase {
  const char* film;
  int top, bottom;
  const char* logStart;
};

// GoogleTest finds this function by its name and uses it to print the parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const DetectorCase& c, std::ostream* os) { *os << c.film; }

class MetadataDetectors : public MediaTest, public ::testing::WithParamInterface<DetectorCase> {};

// The films here have no burnt-in text, so the band must be 0 to 0 in each case. The log tells why
// and is compared by its beginning, since measured values may follow.
TEST_P(MetadataDetectors, BarsAndBand) {
  const auto& c = GetParam();
  auto m = GetVideoMetadata(fixture(c.film));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->BlackBarTop, c.top);
  EXPECT_EQ(m->BlackBarBottom, c.bottom);
  EXPECT_EQ(m->SubtitleTop, 0);
  EXPECT_EQ(m->SubtitleBottom, 0);
  EXPECT_TRUE(startsWith(m->SubtitleDetectLog, c.logStart)) << m->SubtitleDetectLog;
}

INSTANTIATE_TEST_SUITE_P(Films, MetadataDetectors,
                         ::testing::Values(DetectorCase{"topbar.mp4", 44, 0, ""},
                                           DetectorCase{"black.mp4", 0, 0, "文本特征不明显 peak=0 median=0"},
                                           DetectorCase{"flat.mp4", 0, 0, "文本特征不明显 peak="}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the part
                           // from the dot on is cut: "black.mp4" becomes "black".
                           std::string n = info.param.film;
                           return n.substr(0, n.find('.'));
                         });

TEST_F(Metadata, BurntInBandRowsAreFound) {
  auto m = GetVideoMetadata(fixture("band.mp4"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->BlackBarTop, 0);
  EXPECT_EQ(m->BlackBarBottom, 0);
  // The text is drawn from row 140 of 180, 18 pixels high.
  EXPECT_GE(m->SubtitleTop, 134);
  EXPECT_LE(m->SubtitleTop, 146);
  EXPECT_GE(m->SubtitleBottom, 150);
  EXPECT_LE(m->SubtitleBottom, 166);
  // The last moment may fall after the film's last frame.
  EXPECT_TRUE(startsWith(m->SubtitleDetectLog, "sampled=")) << m->SubtitleDetectLog;
  EXPECT_NE(m->SubtitleDetectLog.find("/80 h=90 peak="), std::string::npos) << m->SubtitleDetectLog;
}

// At 600 s the film is long enough for the status to carry its length and the advice to split it.
// The remaining cases check that each failure keeps its own message.
TEST_F(Metadata, LongFilmStatusAndFailures) {
  auto m = GetVideoMetadata(fixture("tall600.mp4"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Status, "✓ 解析完成 | 时长较长(00:10:00)，建议分章节处理");
  EXPECT_EQ(m->Resolution, "160 x 1080");

  EXPECT_EQ(GetVideoMetadata("").error().message(), "文件路径为空");
  EXPECT_TRUE(startsWith(GetVideoMetadata(fixture("nope.mp4")).error().message(), "无法读取文件: "));
  EXPECT_EQ(GetVideoMetadata(fixture("audio.m4a")).error().message(), "未找到视频流，请确认选中的文件包含视频轨道");
  // ffprobe ran but could not read the file: not reported as a missing tool.
  auto bad = GetVideoMetadata(fixture("subtitle.txt"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(startsWith(bad.error().message(), "ffprobe 无法解析该文件")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("未找到"), std::string::npos);
}

TEST_F(Metadata, PageOperationAnswersTheObject) {
  OperationRegistry reg;
  registerMediaOperations(reg, app);
  auto out = reg.call("GetVideoMetadata", json::array({fixture("letterbox.mp4")}));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.value["black_bar_top"], 44);
  EXPECT_EQ(out.value["resolution"], "320 x 240");
  // The number of fields is fixed, so a field added to the metadata has to be counted here too.
  EXPECT_EQ(out.value.size(), 17u);
  auto err = reg.call("GetVideoMetadata", json::array({fixture("audio.m4a")}));
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.error, "未找到视频流，请确认选中的文件包含视频轨道");
  // These are looked up by name and not called, which is enough to notice a registration that was
  // dropped or renamed.
  for (const char* name : {"DetectSubtitlePosition", "GenerateProxyVideo", "CancelProxyVideo", "DetectScenes",
                           "CancelDetectScenes", "DetectShots", "GetDetectedShots", "CancelDetectShots",
                           "DetectScenesInSegment"}) {
    EXPECT_TRUE(reg.has(name)) << name;
  }
}

TEST_F(Metadata, ConcurrentRunsGiveTheSequentialResults) {
  // Grabs side by side answer what each grab answers on its own (a film with sound too)...
  for (auto [film, step] : {std::pair{"band.mp4", 8}, std::pair{"wide804.mov", 8}}) {
    const std::string p = fixture(film);
    const double d = *probeVideoDuration(p);
    const auto together = grabBandFrames(p, d, kBandGrabRuns);
    ASSERT_EQ(together.size(), 80u);
    EXPECT_FALSE(together[0].empty());
    // Every eighth grab is compared, ten of the 80, to keep the test short.
    for (std::size_t j = 0; j < 80; j += static_cast<std::size_t>(step)) {
      // The moment must be computed as the grabber does it, d / 80 times the index; for a
      // 10-second film grab 8 lies at 1.0 s. Another moment could yield another frame, and the
      // comparison is exact.
      EXPECT_EQ(together[j], grabBandFrame(p, d / 80 * static_cast<double>(j))) << film << " " << j;
    }
  }
  // ...and the detector scores them in grab order.
  const std::string p = fixture("band.mp4");
  const double d = *probeVideoDuration(p);
  const auto frames = grabBandFrames(p, d, 1);
  auto [scores, sampled] = scoreBandFrames(frames);
  auto expected = bandFromScores(scores, sampled, 180);
  // Three runs at once must give the same report as the frames grabbed one by one above. The
  // height of 180 has to be the same in both calls, as the rows are worked out from it.
  auto found = detectHardSubtitle(p, 180, d, FrameDetectOptions{3});
  EXPECT_EQ(found.report, expected.report);
  EXPECT_EQ(found.top, expected.top);

  for (const char* film : {"letterbox.mp4", "busy60.mp4"}) {
    const std::string f = fixture(film);
    const double fd = *probeVideoDuration(f);
    // One run against eight: a difference would mean that the result depends on which grab
    // finishes first.
    EXPECT_EQ(detectBlackBars(f, fd, FrameDetectOptions{1}), detectBlackBars(f, fd, FrameDetectOptions{8}))
        << film;
  }
}

TEST_F(Metadata, DetectorsSkipShortFilms) {
  // The length is an argument and is not probed again, so a 10-second film can be passed off as a
  // 2-second one.
  EXPECT_EQ(detectBlackBars(fixture("letterbox.mp4"), 2), std::make_pair(0, 0));
  auto b = detectHardSubtitle(fixture("band.mp4"), 180, 3);
  EXPECT_EQ(b.report, "跳过（无ffmpeg/时长过短/无原始高度）");
  // Here the length would do, but without the film's height no rows can be given, so the detector
  // skips as well.
  EXPECT_EQ(detectHardSubtitle(fixture("band.mp4"), 0, 10).report, "跳过（无ffmpeg/时长过短/无原始高度）");
}

class SubtitlePosition : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_GT(fb.start(), 0);
  }
  // The base address ends in a slash and the route begins with one, so the call has to join them
  // without doubling it.
  json call(const std::string& path, const std::string& times) {
    return json::parse(DetectSubtitlePosition(path, times, "tok", fb.url() + "/"));
  }
  static constexpr const char* kRoute = "/desktop/image/subtitlePosition";
  FakeBackend fb;
};

// A position of 100 is outside the valid range, so the first frame is noted as a failure and the
// second is tried. 85 is accepted, the mask takes the remaining 15 percent, and the third moment
// is never sent.
TEST_F(SubtitlePosition, FirstValidPositionWins) {
  writeConfig(R"({"tenant_code":"tenant-9"})");
  // Replies set with once are used up in the order given, one per request.
  fb.once("POST", kRoute, Reply::envelope({{"position", 100}}));
  fb.once("POST", kRoute, Reply::envelope({{"position", 85}}));
  auto r = call(fixture("cuts60.mp4"), "[12.5, 20, 30]");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["position"], 85);
  EXPECT_EQ(r["maskPercent"], 15);
  EXPECT_EQ(r["frames"], 2);
  EXPECT_EQ(r["positions"], json::array({85}));
  EXPECT_EQ(r["log"], "第2帧命中 position=85（此前失败: t=12.5:位置无效(position=100)）");
  EXPECT_EQ(r["error"], "");
  auto reqs = fb.requestsTo(kRoute);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("X-Tenant-Code"), "tenant-9");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  const std::string image = reqs[0].bodyJson()["image"];
  // A JPEG starts with the bytes FF D8 FF, which are "/9j/" in Base64, so this shows that a
  // picture was sent and not an empty or foreign payload.
  EXPECT_TRUE(startsWith(image, "data:image/jpeg;base64,/9j/")) << image.substr(0, 40);
}

// The limit of five applies to the list as given: of 1, -1, 20000000, 2 and 3 the two impossible
// times are dropped, which leaves three requests. The entries 4 and 5 are never reached.
TEST_F(SubtitlePosition, BadEntriesAreSkippedAndFailuresNoted) {
  fb.on("POST", kRoute, Reply::fail("没有字幕"));
  auto r = call(fixture("cuts60.mp4"), "[1, -1, 20000000, 2, 3, 4, 5]");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["frames"], 0);
  EXPECT_EQ(r["error"], "最多 5 次仍未识别到有效字幕位置");
  EXPECT_EQ(r["log"], "t=1.0:识别失败: 没有字幕；t=2.0:识别失败: 没有字幕；t=3.0:识别失败: 没有字幕");
  EXPECT_EQ(fb.requestsTo(kRoute).size(), 3u);
}

// The film is 60 s long, so t=5000 yields no frame and sends no request; the first prepared reply
// therefore goes to t=1. That failed grab still counts as a try, which makes the hit at t=3 number
// 4.
TEST_F(SubtitlePosition, GrabAndAnswerFailures) {
  fb.once("POST", kRoute, Reply{200, "oops", "text/plain"});
  fb.once("POST", kRoute, Reply::envelope({{"position", 0}}, true, 200, "zero"));
  fb.once("POST", kRoute, Reply::envelope({{"position", 40}}));
  auto r = call(fixture("cuts60.mp4"), "[5000, 1, 2, 3]");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["frames"], 4);
  EXPECT_EQ(r["position"], 40);
  EXPECT_EQ(r["log"], "第4帧命中 position=40（此前失败: t=5000.0截帧失败；t=1.0:解析识别响应失败: oops；t=2.0:识别失败: zero）");

  auto bad = call(fixture("cuts60.mp4"), "");
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(startsWith(bad["error"], "时间戳格式错误: ")) << bad["error"];
  EXPECT_EQ(call("", "[1]")["error"], "视频路径不能为空");
  auto unreachable = json::parse(DetectSubtitlePosition(fixture("cuts60.mp4"), "[1]", "", "http://127.0.0.1:1"));
  EXPECT_TRUE(startsWith(unreachable["log"], "t=1.0:调用字幕位置识别失败: ")) << unreachable["log"];
  // An address without a scheme fails while the request is being built, which is logged
  // differently from a connection that cannot be made.
  auto noScheme = json::parse(DetectSubtitlePosition(fixture("cuts60.mp4"), "[1]", "", "nowhere"));
  EXPECT_TRUE(startsWith(noScheme["log"], "t=1.0:创建识别请求失败: ")) << noScheme["log"];
}

TEST_F(SubtitlePosition, FrameGrab) {
  auto url = extractFrameDataURL(fixture("band.mp4"), 640, 1);
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(startsWith(*url, "data:image/jpeg;base64,/9j/"));
  // The time in the message is rounded to two places, 1.234 to 1.23.
  EXPECT_EQ(extractFrameDataURL(fixture("nope.mp4"), 640, 1.234).error().message(), "截帧失败 t=1.23");
  // Five bytes make one full group of three and a rest of two, so the eight characters end in a
  // single "=".
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
}
