// Mosaic boxes to pixels, the filter graph text, and the page's box list decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/mosaic.h"

namespace q {
namespace {

// Position and size are fractions of the frame, not pixels; the default window of 0 to 1 s is
// valid, so a case need only give the times it is about.
MosaicRegion box(double x, double y, double w, double h, double s = 0, double e = 1) {
  MosaicRegion r;
  r.x = x;
  r.y = y;
  r.w = w;
  r.h = h;
  r.startSec = s;
  r.endSec = e;
  return r;
}

TEST(MosaicBoxes, PixelsOfTheFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Worked on a 1920 x 1080 frame: a width of 0.001 is 1.92 pixels and is raised to 4, but a left
  // of 0.999 is pixel 1918, which leaves 2 columns, and that box is dropped. A top of 0.9 is row
  // 972, so a height of 540 is cut to 108.
  struct Case {
    const char* what;
    MosaicRegion r;
    std::optional<PixelBox> want;  // left, top, width, height
  } cases[] = {
      {"tiny width grows to 4", box(0, 0, 0.001, 0.5), PixelBox{0, 0, 4, 540}},
      {"clipped to 2 columns, dropped", box(0.999, 0, 0.1, 0.5), std::nullopt},
      {"clipped at the bottom", box(0.5, 0.9, 0.25, 0.5), PixelBox{960, 972, 480, 108}},
      {"negative start counts from 0", box(-0.2, -1, 0.25, 0.5), PixelBox{0, 0, 480, 540}},
      {"wider than the frame", box(0.25, 0, 3, 1.5), PixelBox{480, 0, 1440, 1080}},
      {"huge fraction", box(0, 0, 1e300, 1e300), PixelBox{0, 0, 1920, 1080}},
      {"starts past the frame", box(1.2, 0, 0.1, 0.1), std::nullopt},
      {"NaN width", box(0, 0, nan, 0.5), std::nullopt},
      {"infinite top", box(0, inf, 0.5, 0.5), std::nullopt},
      {"NaN time", box(0, 0, 0.5, 0.5, nan, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = mosaicPixelBoxes({c.r}, 1920, 1080);
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].left, c.want->left) << c.what;
    EXPECT_EQ(got[0].top, c.want->top) << c.what;
    EXPECT_EQ(got[0].width, c.want->width) << c.what;
    EXPECT_EQ(got[0].height, c.want->height) << c.what;
  }
  // A frame without a width gives no boxes, even for a region that is valid in itself.
  EXPECT_TRUE(mosaicPixelBoxes({box(0, 0, 0.5, 0.5)}, 0, 1080).empty());
}

TEST(MosaicBoxes, TwoBoxGraph) {
  const std::vector<PixelBox> boxes = {{10, 20, 100, 60, 1, 2.5}, {200, 100, 30, 30, 0, 4}};
  // The split makes one copy for the base and one for each box. Shrinking to a twentieth and
  // enlarging with nearest neighbour makes the blocks: 100 x 60 becomes 5 x 3, and 30 x 30 becomes
  // 2 x 2, as 1.5 is not kept. Each overlay feeds the next, so the last label carries the box
  // count.
  EXPECT_EQ(mosaicFilterGraph(boxes),
            "[0:v]split=3[s0][s1][s2];"
            "[s1]crop=100:60:10:20,scale=5:3,scale=100:60:flags=neighbor,setsar=1[m1];"
            "[s0][m1]overlay=10:20:enable='between(t,1.000,2.500)'[base1];"
            "[s2]crop=30:30:200:100,scale=2:2,scale=30:30:flags=neighbor,setsar=1[m2];"
            "[base1][m2]overlay=200:100:enable='between(t,0.000,4.000)'[base2]");
}

TEST(MosaicBoxes, DecodesThePageList) {
  auto r = decodeMosaicRegions(
      R"([{"x":0.1,"y":0.2,"w":0.3,"h":0.4,"start_sec":1,"end_sec":2,"mode":"block","scene_local_index":3},{}])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // An empty object is accepted as a region, with its optional fields left unset.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(mosaicRegionJson((*r)[0]), (json{{"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.4}, {"start_sec", 1.0},
                                             {"end_sec", 2.0}, {"mode", "block"}, {"scene_local_index", 3}}));
  EXPECT_FALSE((*r)[1].sceneLocalIndex);
  EXPECT_EQ(mosaicRegionJson((*r)[1]).size(), 6u);  // no mode, no scene
  EXPECT_TRUE(decodeMosaicRegions("null")->empty());
  // Refused in turn: empty text, cut-off JSON, an object in place of the list, a number given as a
  // string, a fractional scene index, and an element that is no object.
  for (const char* bad : {"", "{", "{}", R"([{"x":"0.1"}])", R"([{"scene_local_index":1.5}])", "[1]"})
    EXPECT_FALSE(decodeMosaicRegions(bad).ok()) << bad;
}

}  // namespace
}  // namespace q
