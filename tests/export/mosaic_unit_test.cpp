// Mosaic graphs, the crop job's mosaic branch and the dubbing and music graphs as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "export/crop.h"
#include "export/montage_passes.h"
#include "export/mosaic.h"

namespace q {
namespace {

// Positions and sizes are fractions of the frame and times are seconds. Nothing is clamped here,
// so a case can pass values outside 0 to 1 or an end before the start.
MosaicRegion box(double x, double y, double w, double h, double s, double e, const std::string& mode = "") {
  MosaicRegion r;
  r.x = x;
  r.y = y;
  r.w = w;
  r.h = h;
  r.startSec = s;
  r.endSec = e;
  r.mode = mode;
  return r;
}

// The first box works out as 0.1 * 1920 = 192, 0.2 * 1080 = 216, 0.25 * 1920 = 480 and 0.1 * 1080
// = 108. It is shrunk to a twentieth (24 by 5) and blown back up with hard edges. The second
// starts at 1728, so its asked 384 px width is cut to the 192 px left. A block box is drawn
// straight on the base and takes no copy, hence split=2 for two boxes.
TEST(MosaicFilterChain, Golden) {
  const std::string g = buildMosaicFilterChain(
      "[0:v]", "[mosout]", {box(0.1, 0.2, 0.25, 0.1, 1.5, 4, "mosaic"), box(0.9, 0.9, 0.2, 0.2, 0, 2, "block")}, 1920,
      1080);
  EXPECT_EQ(g,
            "[0:v]split=2[s0][s1];"
            "[s1]crop=480:108:192:216,scale=24:5,scale=480:108:flags=neighbor,setsar=1[m1];"
            "[s0][m1]overlay=192:216:enable='between(t,1.500,4.000)'[base1];"
            "[base1]drawbox=x=1728:y=972:w=192:h=108:color=black@1:t=fill:enable='between(t,0.000,2.000)'[base2];"
            "[base2]copy[mosout]");
}

// The whole string is compared, so a change in label numbers or in the order of the steps fails as
// well as a wrong rectangle.
TEST(MosaicFilterChain, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<MosaicRegion> boxes;
    int W, H;
    std::string want;  // the whole graph, or "" for none
  };
  // Block boxes need no copy of the picture, so a graph made of them alone splits into just the
  // base.
  const std::string one = "[0:v]split=1[s0];";
  // Boxes on a 100 by 100 frame, so a fraction of 0.5 is pixel 50. A box is at least 4 px wide and
  // high, and one starting at 0.97 has only 3 px left and is dropped. A start below 0 moves to 0
  // without shortening the box: -0.5 with width 0.2 still covers 20 px. Spaces around the mode are
  // ignored but its case is not. The grayscale times run backwards and are written as given, which
  // between() never matches.
  const std::vector<Case> cases = {
      {"no boxes", {}, 100, 100, ""},
      {"no frame width", {box(0, 0, 0.5, 0.5, 0, 1)}, 0, 100, ""},
      {"no frame height", {box(0, 0, 0.5, 0.5, 0, 1)}, 100, -1, ""},
      {"width 0 hides 4 px", {box(0.5, 0.5, 0, 0, 0, 1, "block")}, 100, 100,
       one + "[s0]drawbox=x=50:y=50:w=4:h=4:color=black@1:t=fill:enable='between(t,0.000,1.000)'[base1];[base1]copy[o]"},
      {"within 3 px of the right edge", {box(0.97, 0.5, 0, 0, 0, 1, "block")}, 100, 100, ""},
      {"x at the edge", {box(1.0, 0, 0.1, 0.1, 0, 1)}, 100, 100, ""},
      {"negative x keeps its width", {box(-0.5, 0, 0.2, 0.1, 0, 1, " block ")}, 100, 100,
       one + "[s0]drawbox=x=0:y=0:w=20:h=10:color=black@1:t=fill:enable='between(t,0.000,1.000)'[base1];[base1]copy[o]"},
      {"case-sensitive mode pixelates", {box(0, 0, 0.3, 0.3, 0, 1, "Block")}, 100, 100,
       "[0:v]split=2[s0][s1];[s1]crop=30:30:0:0,scale=2:2,scale=30:30:flags=neighbor,setsar=1[m1];"
       "[s0][m1]overlay=0:0:enable='between(t,0.000,1.000)'[base1];[base1]copy[o]"},
      {"grayscale", {box(0, 0, 0.5, 0.5, 2, 1, "grayscale")}, 100, 100,
       "[0:v]split=2[s0][s1];[s1]crop=50:50:0:0,hue=s=0,setsar=1[m1];"
       "[s0][m1]overlay=0:0:enable='between(t,2.000,1.000)'[base1];[base1]copy[o]"},
      {"huge fractions", {box(1e300, -1e300, 1e300, 1e300, 0, 1), box(-1e300, 0, 1e300, 0.5, 0, 1, "block")}, 100, 100,
       one + "[s0]drawbox=x=0:y=0:w=100:h=50:color=black@1:t=fill:enable='between(t,0.000,1.000)'[base1];[base1]copy[o]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildMosaicFilterChain("[0:v]", "[o]", c.boxes, c.W, c.H), c.want) << c.name;
  }
}

// The chain feeds the filters that follow it through [mchain], and the result is [vout] with or
// without them.
TEST(MosaicComplex, Steps) {
  const std::vector<MosaicRegion> b = {box(0, 0, 0.5, 0.5, 0, 1, "block")};
  const std::string chain = "split=1[s0];[s0]drawbox=x=0:y=0:w=50:h=50:color=black@1:t=fill:enable='between(t,"
                            "0.000,1.000)'[base1];[base1]copy[mchain];[mchain]";
  EXPECT_EQ(buildMosaicComplex(b, 100, 100, {}, {"fps=30", "scale=1280:720"}), "[0:v]" + chain + "fps=30,scale=1280:720[vout]");
  // With nothing to run after the boxes, copy still has to stand there to carry [mchain] to
  // [vout].
  EXPECT_EQ(buildMosaicComplex(b, 100, 100, {}, {}), "[0:v]" + chain + "copy[vout]");
  // The filters before the boxes make the frame they are measured on.
  EXPECT_EQ(buildMosaicComplex(b, 100, 100, {"bwdif", "scale=100:100,setsar=1"}, {"fps=30"}),
            "[0:v]bwdif,scale=100:100,setsar=1[msrc];[msrc]" + chain + "fps=30[vout]");
  // Without a usable box or frame size the result is empty even though other filters were given,
  // so a caller has to apply those some other way.
  EXPECT_EQ(buildMosaicComplex({}, 100, 100, {"bwdif"}, {"fps=30"}), "");
  EXPECT_EQ(buildMosaicComplex(b, 0, 100, {}, {"fps=30"}), "");
}

// Gives the argument after the first occurrence of the flag. A missing flag and a flag in last
// place both give "", and later occurrences are not looked at.
std::string flagValue(const std::vector<std::string>& v, const std::string& flag) {
  auto it = std::find(v.begin(), v.end(), flag);
  return it == v.end() || it + 1 == v.end() ? "" : *(it + 1);
}

// Regions are timed on the source, while the filter sees a cut that begins at 0. With the cut
// starting at 10 s, a box from 12 to 14 s is enabled from 2 to 4 s. Its half width and half height
// are measured on the raw 200 by 100 frame.
TEST(CropMosaic, BoxesMoveToTheCutsClock) {
  videoCropParams p;
  p.inputPath = "/films/in.mp4";
  p.outputPath = "/films/out.mp4";
  p.startSec = 10;
  p.endSec = 20;
  p.rawWidth = 200;
  p.rawHeight = 100;
  p.rawFps = 25;
  p.fps = 30;
  p.mosaicRegions = json::parse(R"([{"x":0,"y":0,"w":0.5,"h":0.5,"start_sec":12,"end_sec":14,"mode":"block"}])");
  const auto a = buildCropFFmpegArgs("ffmpeg", false, p);
  EXPECT_EQ(flagValue(a, "-filter_complex"),
            "[0:v]split=1[s0];[s0]drawbox=x=0:y=0:w=100:h=50:color=black@1:t=fill:enable='between(t,2.000,4.000)'"
            "[base1];[base1]copy[mchain];[mchain]fps=30[vout]");
  EXPECT_EQ(flagValue(a, "-map"), "[vout]");
  // Explicit maps turn off ffmpeg's own choice of streams, so the sound has to be mapped too. The
  // question mark lets a source without sound through. It is counted because flagValue sees the
  // first -map only.
  EXPECT_EQ(std::count(a.begin(), a.end(), "0:a?"), 1);
  EXPECT_EQ(flagValue(a, "-c:v"), "libx264");
  // No source size anywhere: no graph, still re-encoded at the asked rate.
  p.rawWidth = 0;
  const auto b = buildCropFFmpegArgs("ffmpeg", false, p);
  EXPECT_EQ(flagValue(b, "-filter_complex"), "");
  EXPECT_EQ(flagValue(b, "-vf"), "fps=30");
  EXPECT_EQ(flagValue(b, "-c:v"), "libx264");
}

// The first track starts at 2.5 s, lasts 4 s and silences the film's own sound from 2.5 to 6.5 s.
// The second gives no length and is cut at 5 s. Inputs count from 1 because 0 is the film, and
// adelay takes milliseconds for each channel. normalize=0 adds the tracks up without lowering
// them, and duration=first ends the mix with the film's sound.
TEST(DubbingGraph, GoldenWithSummedMix) {
  std::vector<montageAudioTrack> kept = {{"a.wav", 2.5, 4, true}, {"b.wav", 10, 0, false}};
  EXPECT_EQ(buildDubbingGraph(kept),
            "[1:a]atrim=0:4.000,asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,"
            "adelay=2500|2500[dub0];"
            "[2:a]atrim=0:5.000,asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,"
            "adelay=10000|10000[dub1];"
            "[0:a]volume=0:enable='between(t,2.500,6.500)'[orig];"
            "[orig][dub0][dub1]amix=inputs=3:duration=first:dropout_transition=0:normalize=0[aout]");
  EXPECT_EQ(buildDubbingGraph({}), "");
}

// On a 60 s film the first track starts at 5 s with no length, so it gets the remaining 55 s, and
// its level of 150 is held to 1.000. The second starts at 70 s, past the end, and is left out. The
// third has its start of -3 raised to 0 and its level of -20 raised to 0.
TEST(BgmChains, LengthsAndLevels) {
  std::vector<montageBgmTrack> kept = {{"m.wav", 5, 0, 150}, {"n.wav", 70, 0, 50}, {"o.wav", -3, 2, -20}};
  std::vector<std::string> pads;
  const auto chains = buildBgmChains(kept, 60, pads);
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0],
            "[1:a]atrim=0:55.000,asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,"
            "adelay=5000|5000,volume=1.000[bgm0]");
  // The input number and the label follow the place in the given list, not in the result: the
  // third track stays [3:a] and bgm2 although the second was dropped.
  EXPECT_EQ(chains[1],
            "[3:a]atrim=0:2.000,asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,"
            "adelay=0|0,volume=0.000[bgm2]");
  EXPECT_EQ(pads, (std::vector<std::string>{"[bgm0]", "[bgm2]"}));
}

}  // namespace
}  // namespace q
