// The frame the exports make of a source and the sizes they ask of the encoder: as shown,
// square pixels, even, in the source's aspect and orientation; and the commands that
// deinterlace, bring pixels square and decode a cut from the film's start.
#include "export/source_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "export/clip_shot.h"
#include "export/crop.h"
#include "export/montage_shot.h"

namespace q {
namespace {

// A source whose probe shows this one picture stream (and a sound).
SourceInfo source(const std::string& picture) {
  // The picture goes first in the streams list and a sound always follows, so sourceInfoOf has to
  // pick the picture out, and a source left without one still has its sound.
  auto p = decodeFFProbeOutput(R"({"streams":[)" + picture +
                               R"(,{"codec_type":"audio"}],"format":{"duration":"10.000000"}})");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one to
  // give. A failed parse is recorded here and the caller goes on with an empty SourceInfo.
  EXPECT_TRUE(p.ok());
  return p.ok() ? sourceInfoOf(*p) : SourceInfo{};
}

// `extra` is pasted in just before the closing brace, so a non-empty one must begin with its own
// comma, as kTurn does; fragments can then be chained, one after the other.
std::string stream(int w, int h, const std::string& extra = "") {
  return R"({"codec_type":"video","r_frame_rate":"25/1","width":)" + std::to_string(w) + R"(,"height":)" +
         std::to_string(h) + extra + "}";
}

// A quarter turn: 1920x1080 stored is shown as 1080x1920.
const std::string kTurn = R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])";
// send_frame gives one picture per frame, not one per field, so the frame rate stays; deint=all
// treats every frame, whether or not it is flagged interlaced.
const std::string kBwdif = "bwdif=mode=send_frame:parity=auto:deint=all";

// Takes the first occurrence of the flag. A missing flag, a flag at the very end and an empty
// value all give "", so an expected "" for -vf below means that no filter is asked.
std::string argAfter(const std::vector<std::string>& v, const std::string& flag) {
  auto it = std::find(v.begin(), v.end(), flag);
  return it == v.end() || it + 1 == v.end() ? "" : *(it + 1);
}

// -1 for an absent argument sorts before every real position, so an order check alone does not
// show that both arguments are there.
long argIndex(const std::vector<std::string>& v, const std::string& x) {
  auto it = std::find(v.begin(), v.end(), x);
  return it == v.end() ? -1 : static_cast<long>(it - v.begin());
}

// Heights go down to even and widths to the even number nearest the aspect: 319x239 has height 238
// and width 319*238/239 = 317.7, so 318, while 719 beside an even 480 becomes 720. Anamorphic
// 720x576 at 64:45 is 720*64/45 = 1024 wide; turned, it is 576*45/64 = 405 wide at height 720,
// made 406.
TEST(SourceFrame, ShownSquareAndEven) {
  struct Case {
    std::string name, stream;
    int w, h;
    std::vector<std::string> filters;
  };
  const std::vector<Case> cases = {
      {"square and even", stream(1280, 720), 1280, 720, {}},
      {"phone film stored turned", stream(1920, 1080, kTurn), 1080, 1920, {}},
      {"odd", stream(319, 239), 318, 238, {"scale=318:238,setsar=1"}},
      {"odd, large", stream(1917, 1079), 1916, 1078, {"scale=1916:1078,setsar=1"}},
      {"anamorphic", stream(720, 576, R"(,"sample_aspect_ratio":"64:45")"), 1024, 576, {"scale=1024:576,setsar=1"}},
      // Turned, the stretched stored rows are the shown height.
      {"anamorphic, turned", stream(720, 576, R"(,"sample_aspect_ratio":"64:45")" + kTurn), 406, 720,
       {"scale=406:720,setsar=1"}},
      {"interlaced", stream(720, 480, R"(,"field_order":"tt")"), 720, 480, {kBwdif}},
      {"interlaced and odd", stream(719, 480, R"(,"field_order":"bb")"), 720, 480, {kBwdif, "scale=720:480,setsar=1"}},
      {"cover art only", stream(600, 600, R"(,"disposition":{"attached_pic":1})"), 0, 0, {}},
  };
  for (const auto& c : cases) {
    const SourceInfo s = source(c.stream);
    EXPECT_EQ(s.width, c.w) << c.name;
    EXPECT_EQ(s.height, c.h) << c.name;
    // Cover art is the case with width 0: an attached picture must not make the source count as a
    // film.
    EXPECT_EQ(s.hasVideo, c.w > 0) << c.name;
    // The whole list is compared, order included: deinterlacing has to come before scaling, since
    // resizing the rows first would blend the two fields.
    EXPECT_EQ(sourceFrameFilters(s), c.filters) << c.name;
  }
}

// A 0 leaves that side to the aspect: width 161 becomes 160, and 160*238/318 = 119.7 gives 120.
// With both sides asked they are a box to fit within, so 1920x1080 in 640x640 is 640x360. The
// short side may also grow: 180x320 at 480 gives 480*320/180 = 853.3, made 854. Without a known
// source the side not asked stays 0.
TEST(SourceFrame, AskedSizesKeepTheAspectAtEvenSizes) {
  struct Case {
    std::string name;
    FrameSize got, want;
  };
  const std::vector<Case> cases = {
      {"both asked, odd", frameAt({1920, 1080}, 1281, 721), {1280, 720}},
      {"height asked", frameAt({1920, 1080}, 0, 720), {1280, 720}},
      {"width asked, odd source", frameAt({318, 238}, 161, 0), {160, 120}},
      {"a box of another shape: fitted inside", frameAt({1920, 1080}, 640, 640), {640, 360}},
      {"portrait in a box", frameAt({1080, 1920}, 720, 720), {406, 720}},
      {"nothing asked", frameAt({319, 239}, 0, 0), {318, 238}},
      {"unknown source", frameAt({}, 1281, 0), {1280, 0}},
      {"1080p, landscape", frameAtShortSide({1920, 1080}, 1080), {1920, 1080}},
      {"720p, landscape", frameAtShortSide({1920, 1080}, 720), {1280, 720}},
      {"1080p, portrait", frameAtShortSide({1080, 1920}, 1080), {1080, 1920}},
      {"480p, small portrait", frameAtShortSide({180, 320}, 480), {480, 854}},
      {"480p, unknown source", frameAtShortSide({}, 480), {0, 480}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.width, c.want.width) << c.name;
    EXPECT_EQ(c.got.height, c.want.height) << c.name;
  }
}

TEST(SourceFrame, CropOfAKnownSource) {
  const SourceInfo turned = source(stream(1920, 1080, kTurn));
  const SourceInfo odd = source(stream(319, 239));
  const SourceInfo interlaced = source(stream(720, 480, R"(,"field_order":"tt")"));
  const SourceInfo plain = source(stream(1280, 720));
  // rawW and rawH are the source's size as the caller believes it, w and h the size it asks for; 0
  // in w, h or fps asks for nothing.
  auto crop = [](int rawW, int rawH, int w, int h, int fps = 0) {
    videoCropParams p;
    p.inputPath = "/films/in.mp4";
    p.outputPath = "/films/out.mp4";
    p.startSec = 12;
    p.endSec = 16;
    p.rawWidth = rawW;
    p.rawHeight = rawH;
    p.width = w;
    p.height = h;
    p.rawFps = 25;
    p.fps = fps;
    return p;
  };
  struct Case {
    std::string name;
    videoCropParams p;
    SourceInfo source;
    bool fromStart;
    std::string codec, vf;
  };
  // The same request as the interlaced case, but with the codec named: an explicit copy wins over
  // deinterlacing, which would need an encode.
  videoCropParams copied = crop(720, 480, 0, 0);
  copied.videoCodec = "copy";
  const std::vector<Case> cases = {
      // A page that read the stored size of a turned film asks across its shape: turned with it.
      {"stored sizes of a turned film", crop(1920, 1080, 1280, 720), turned, false, "libx264", "scale=720:1280,setsar=1"},
      {"shown sizes of a turned film", crop(1080, 1920, 720, 1280), turned, false, "libx264", "scale=720:1280,setsar=1"},
      {"height of a turned film", crop(1080, 1920, 0, 960), turned, false, "libx264", "scale=540:960,setsar=1"},
      {"odd source at 10 fps", crop(319, 239, 0, 0, 10), odd, false, "libx264", "scale=318:238,setsar=1,fps=10"},
      {"odd source copied", crop(319, 239, 0, 0), odd, false, "copy", ""},
      {"interlaced, nothing asked", crop(720, 480, 0, 0), interlaced, false, "libx264", kBwdif},
      {"interlaced, copy asked", copied, interlaced, false, "copy", ""},
      {"decoded from the start", crop(1280, 720, 0, 0), plain, true, "libx264", ""},
  };
  for (const auto& c : cases) {
    // An odd size alone does not force an encode: nothing asked still copies, but 10 fps needs
    // one, and then the even scale comes along. Interlacing or decoding from the start forces
    // libx264 even when nothing is asked.
    const auto a = buildCropFFmpegArgs("ffmpeg", false, c.p, c.source, c.fromStart);
    EXPECT_EQ(argAfter(a, "-c:v"), c.codec) << c.name;
    EXPECT_EQ(argAfter(a, "-vf"), c.vf) << c.name;
    // Sought on the input, or decoded from the start and cut on the output.
    EXPECT_EQ(argIndex(a, "-ss") > argIndex(a, "-i"), c.fromStart) << c.name;
    // Both times are on the source's clock in either placement: -to carries the end, 16, and not
    // the length, 4.
    EXPECT_EQ(argAfter(a, "-ss"), "12.000") << c.name;
    EXPECT_EQ(argAfter(a, "-to"), "16.000") << c.name;
  }
  // Decoded from the start, the boxes keep the source's clock; they lie on the shown frame.
  videoCropParams boxed = crop(0, 0, 0, 0);
  // Box sides are fractions of the shown frame. The caller gives no sizes here, so the probed
  // 1080x1920 counts: half of each is 540x960, where the stored frame would give 960x540.
  boxed.mosaicRegions = json::parse(R"([{"x":0,"y":0,"w":0.5,"h":0.5,"start_sec":13,"end_sec":14,"mode":"block"}])");
  EXPECT_EQ(argAfter(buildCropFFmpegArgs("ffmpeg", false, boxed, turned, true), "-filter_complex"),
            "[0:v]split=1[s0];[s0]drawbox=x=0:y=0:w=540:h=960:color=black@1:t=fill:enable='between(t,13.000,14.000)'"
            "[base1];[base1]copy[mchain];[mchain]copy[vout]");
  // Deinterlacing comes before the split, so that every branch and the base under the boxes start
  // from the same whole pictures.
  EXPECT_NE(argAfter(buildCropFFmpegArgs("ffmpeg", false, boxed, interlaced, false), "-filter_complex")
                .find("[0:v]" + kBwdif + "[msrc];[msrc]split=1"),
            std::string::npos);
}

// Each command is built twice from one plan, with only fromStart changed, so a difference between
// the two comes from that flag. Nothing is run; the arguments and graphs are compared as text.
TEST(SourceFrame, ShotsDecodedFromTheStart) {
  clipExportShot s;
  s.type = "video";
  s.startSec = 1;
  s.endSec = 3;
  ShotRender r;
  r.ffmpeg = "ffmpeg";
  r.plan = planShot(s, "/films/film.mp4", "", 0, false, Rate{25, 1});
  r.source = source(stream(720, 480, R"(,"field_order":"tt")"));
  r.W = r.source.width;
  r.H = r.source.height;
  r.videoOut = "/w/seg_0000.mp4";
  const ShotInputs in{"file:/films/film.mp4", "", "", {}};
  ShotCommand c = buildShotCommand(r, in);
  EXPECT_EQ(argAfter(c.args, "-ss"), "1.000");
  // rfind with position 0 can match only at the very start, so this is a prefix test; it pins the
  // order of the first filters and leaves the rest of the graph free.
  EXPECT_EQ(c.graph.rfind("[0:v]setpts=PTS-STARTPTS," + kBwdif + ",scale=720:480:", 0), 0u) << c.graph;
  r.fromStart = true;
  c = buildShotCommand(r, in);
  EXPECT_EQ(argIndex(c.args, "-ss"), -1);
  // trim keeps the source's timestamps, so setpts must come after it to bring the first picture
  // from 1.000 to 0. No -ss may remain, or the cut would be made twice.
  EXPECT_EQ(c.graph.rfind("[0:v]trim=start=1.000:end=3.000,setpts=PTS-STARTPTS," + kBwdif, 0), 0u) << c.graph;

  // The montage's shot: its own sound is cut like its picture.
  const auto film = std::filesystem::temp_directory_path() / ("source-frame-" + std::to_string(::getpid()) + ".mp4");
  // One byte is enough, as the film is never decoded here. The process id in the name keeps test
  // runs side by side from sharing the file.
  std::ofstream(film) << "x";
  MontageShotRender m;
  m.ffmpeg = "ffmpeg";
  m.segmentPath = "/w/seg_0000.mp4";
  m.shot.type = "video";
  m.shot.inputPath = film.string();
  m.shot.srcStart = 2;
  m.shot.srcEnd = 4;
  m.source = source(stream(1920, 1080, kTurn));
  m.W = 1080;
  m.H = 1920;
  m.plan = *planMontageShot(m.shot, m.source, 0);
  m.fromStart = true;
  auto mc = buildMontageShotCommand(m);
  // ASSERT, as the lines below dereference the command.
  ASSERT_TRUE(mc.ok());
  EXPECT_EQ(argIndex(mc->args, "-ss"), -1);
  EXPECT_EQ(mc->graph.rfind("[0:v]trim=start=2.000:end=4.000,setpts=PTS-STARTPTS[src];", 0), 0u) << mc->graph;
  // The sound has the same bounds as the picture and is also set back to 0; if only one of the two
  // were cut, they would drift apart.
  EXPECT_EQ(argAfter(mc->args, "-af").rfind("atrim=start=2.000:end=4.000,asetpts=PTS-STARTPTS,", 0), 0u);
  m.fromStart = false;
  mc = buildMontageShotCommand(m);
  ASSERT_TRUE(mc.ok());
  EXPECT_EQ(argAfter(mc->args, "-ss"), "2.000");
  // After a seek the sound already begins at the cut, so an atrim from 2 to 4 would cut it a
  // second time.
  EXPECT_EQ(argAfter(mc->args, "-af").find("atrim=start"), std::string::npos);
  std::filesystem::remove(film);
}

}  // namespace
}  // namespace q
