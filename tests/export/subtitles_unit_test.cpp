// Cues, line breaking, fonts by script, escaping and the chain of one piece.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "export/subtitles.h"

namespace q {
namespace {

// `span` is the length in seconds that the cues of the narration share.
struct CueCase {
  const char* text;
  double span;
  std::vector<subtitleSegment> want;
};

// Time goes to what is left after stripping: ＡＢＣ leaves nothing and gets a cue of no length, so 好
// has all 6 seconds. Text with nothing left, as ！？, still gives one empty cue over the whole span,
// and blanks alone are kept as they are.
TEST(SubtitleSegments, TableOfNarrations) {
  const std::vector<CueCase> cases = {
      {"你好，世界。", 4, {{"你好", 0, 2}, {"世界", 2, 4}}},
      {"Hello, world", 3, {{"Hello", 0, 1.5}, {"world", 1.5, 3}}},
      {"ＡＢＣ，好", 6, {{"", 0, 0}, {"好", 0, 6}}},
      {"一，二。", 0, {{"一", 0, 0}, {"二", 0, 0}}},
      {"！？", 5, {{"", 0, 5}}},
      {"  ", 2, {{"  ", 0, 2}}},
  };
  for (const auto& c : cases) {
    auto got = buildSubtitleSegments(c.text, c.span);
    // The loop indexes both lists by got's size, so a differing count must stop the test here.
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Text, c.want[i].Text) << c.text << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].StartSec, c.want[i].StartSec) << c.text << " #" << i;
      EXPECT_DOUBLE_EQ(got[i].EndSec, c.want[i].EndSec) << c.text << " #" << i;
    }
  }
}

// Splitting leaves the closing mark on its piece; stripping is a separate step that removes it,
// along with quotes, dashes and even 〇 and 々.
TEST(SubtitleSegments, PiecesKeepQuotesAndDashesInside) {
  EXPECT_EQ(splitTextByPunctuation("他说“走吧”——好。然后"),
            (std::vector<std::string>{"他说“走吧”——好。", "然后"}));
  EXPECT_EQ(stripSubtitlePunctuation("他说“走吧”——好。〇々"), "他说走吧好");
}

// `width` is the frame's width and `px` the font size, both in pixels.
struct WrapCase {
  std::string text;
  int width, px;
  std::vector<std::string> want;
};

// A CJK character or mark counts as a full px, ASCII as half. At 100 and 40 the limit is 92, so
// two characters (80) fit and three (120) do not; at 50 and 45 it is 46, so each 好 has its own
// line. A break at a space is preferred to a full line, and the space stays on the upper one. A
// width or size of 0 leaves the text whole, and empty text gives one empty line.
TEST(WrapSubtitleText, Table) {
  const std::vector<WrapCase> cases = {
      {"abc", 0, 20, {"abc"}},
      {"abc", 100, 0, {"abc"}},
      {"", 100, 20, {""}},
      {"abcd", 10, 10, {"abcd"}},  // px at or above the limit
      // limit 0.92 * 100 = 92; ASCII 0.5 * 20 = 10 each: 9 fit
      {"aaaaaaaaaaaa", 100, 20, {"aaaaaaaaa", "aaa"}},
      {"aaaa bbbbbbbb", 100, 20, {"aaaa ", "bbbbbbbb"}},
      {"一二三四五", 100, 40, {"一二", "三四", "五"}},
      {"好", 50, 45, {"好"}},
      {"好好", 50, 45, {"好", "好"}},  // one character alone wider than the limit
      {"你好，世界你好", 100, 30, {"你好，", "世界你", "好"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapSubtitleText(c.text, c.width, c.px), c.want) << c.text;
  }
}

// Plain ASCII decides nothing, so "abc 안녕 Привет" goes by its Hangul and the reverse order by its
// Cyrillic; in Việt it is ệ that decides. With no deciding character the SC family is used.
TEST(PickSubtitleFontFamily, FirstDecidingCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"안녕", "Noto Sans CJK KR"},        {"مرحبا", "Noto Sans Arabic"},
      {"שלום", "Noto Sans Hebrew"},        {"สวัสดี", "Noto Sans Thai"},
      {"Привет", "Noto Sans"},             {"Việt", "Noto Sans"},
      {"骨", "Noto Sans CJK SC"},          {"カタカナ", "Noto Sans CJK SC"},
      {"hello", "Noto Sans CJK SC"},       {"abc 안녕 Привет", "Noto Sans CJK KR"},
      {"Привет 안녕", "Noto Sans"},        {"", "Noto Sans CJK SC"},
  };
  for (const auto& [line, family] : cases) EXPECT_EQ(pickSubtitleFontFamily(line), family) << line;
  EXPECT_EQ(fontWithFallback("No Such Family Here", "Noto Sans CJK SC"), "Noto Sans CJK SC");
}

// The whole value must fit: letters only, or # or 0x with six or eight hex digits. A colon
// separates options in a filter, so "white:box=1" would otherwise set a second one.
TEST(DrawtextColor, OnlyHexOrNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "white"},          {"yellow", "yellow"},     {"#FFCC00", "#FFCC00"},
      {"#ffcc0080", "#ffcc0080"}, {"0xFFCC00", "0xFFCC00"}, {"white:box=1", "white"},
      {"#FFF", "white"},      {"red@0.5", "white"},      {"0xGG0000", "white"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(drawtextColor(in, "white"), want) << in;
}

SubtitleSettings settings() {
  SubtitleSettings s;
  s.subtitleMode = "black_bar";
  s.fontSize = 22;
  s.bottomOffset = 4;
  s.previewRefHeight = 360;
  return s;
}

// Sizes are given at the preview height and scaled to the frame, offsets and mask heights are
// percentages of the frame's height. Cases that start again from settings() do so to drop what the
// one before changed.
TEST(BuildSubtitleFilterChain, EdgeCases) {
  std::vector<subtitleSegment> cue = {{"你好", 0, 2}};
  SubtitleSettings s = settings();
  EXPECT_EQ(buildSubtitleFilterChain(cue, 1920, 0, s), "");

  s.subtitleMode = "video_zoom";
  s.videoZoomExtra = 0;
  EXPECT_EQ(buildSubtitleFilterChain({}, 1920, 1080, s), "");
  // The factor comes out as 2: a 1920x1080 picture becomes 3840x2160 and the crop takes its
  // middle, from 960,540. trunc(x/2)*2 keeps the scaled sides even.
  s.videoZoomExtra = 250;
  EXPECT_EQ(buildSubtitleFilterChain({}, 1920, 1080, s),
            "scale=trunc(iw*2.000000/2)*2:trunc(ih*2.000000/2)*2,crop=1920:1080:trunc((iw-1920)/2):trunc((ih-1080)/2)");

  s = settings();
  // A mask of the full height draws no bar at all, while 10 percent of 1080 gives one of 108 rows
  // at the bottom.
  s.maskHeight = 100;
  EXPECT_EQ(buildSubtitleFilterChain({}, 1920, 1080, s), "");
  s.maskHeight = 10;
  EXPECT_EQ(buildSubtitleFilterChain({}, 1920, 1080, s), "drawbox=x=0:y=ih-108:w=iw:h=108:color=black@1.0:t=fill");

  // 22 at 360 -> 66 at 1080; offset round(43.2) = 43 + 66/4 = 59.
  s = settings();
  const std::string one = buildSubtitleFilterChain(cue, 1920, 1080, s);
  EXPECT_NE(one.find("fontsize=66:"), std::string::npos) << one;
  EXPECT_NE(one.find("y=h-text_h-59:"), std::string::npos) << one;
  EXPECT_NE(one.find("expansion=none:font=Noto\\\\\\ Sans\\\\\\ CJK\\\\\\ SC:"), std::string::npos) << one;
  EXPECT_NE(one.find("enable='between(t,0.000,2.000)'"), std::string::npos) << one;
  EXPECT_EQ(one.find("fontfile"), std::string::npos);

  // Scaled, 1 would be 3 pixels; the size is held at 8 or more.
  s.fontSize = 1;
  EXPECT_NE(buildSubtitleFilterChain(cue, 1920, 1080, s).find("fontsize=8:"), std::string::npos);

  // Two lines: the upper one a line step higher.
  s = settings();
  // At 22 pixels each letter counts 11, so 8 of the 12 fit in 92. The offset is 14.4 rounded to
  // 14, plus 22/4 = 5, and the upper line is one step of 1.5*22 = 33 higher.
  const std::string two = buildSubtitleFilterChain({{"aaaaaaaaaaaa", 0, 1}}, 100, 360, s);
  EXPECT_NE(two.find("y=h-text_h-" + std::to_string(14 + 5 + 33)), std::string::npos) << two;
  EXPECT_NE(two.find("y=h-text_h-" + std::to_string(14 + 5)), std::string::npos) << two;

  // Blank cues draw nothing; a cue's own colour, size and offset win; a bad colour is the default.
  s.fontColor = "white:box=1";
  const std::string own = buildSubtitleFilterChain({{" ", 0, 1}, {"x", 0, 1, "#FF0000", 30, 10}}, 1920, 1080, s);
  // The first and last match being the same means the blank cue added no second drawtext; the
  // checks below show there is one.
  EXPECT_EQ(own.find("drawtext"), own.rfind("drawtext"));
  EXPECT_NE(own.find("fontcolor=#FF0000:fontsize=90:"), std::string::npos) << own;
  // 10 percent of 1080 is 108, and a quarter of the cue's own 90 pixels, cut to a whole number, is
  // 22.
  EXPECT_NE(own.find("y=h-text_h-" + std::to_string(108 + 22)), std::string::npos) << own;
  EXPECT_NE(buildSubtitleFilterChain(cue, 1920, 1080, s).find("fontcolor=white:"), std::string::npos);
}


// The chain logs its geometry on standard error; exports run in parallel, and each line must come
// out whole.
TEST(BuildSubtitleFilterChain, ParallelBuildsLogWholeLines) {
  char path[] = "/tmp/q-subtitle-log-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  // Keeps the real standard error, so that it can be put back after the capture.
  const int saved = ::dup(2);
  ::dup2(file, 2);
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      SubtitleSettings s = settings();
      // Offset and height differ by thread, so each thread logs a line of its own, the same one
      // kEach times.
      s.bottomOffset = t + 1;
      for (int i = 0; i < kEach; ++i) (void)buildSubtitleFilterChain({{"你好", 0, 2}}, 1920, 1000 + t, s);
    });
  }
  // All threads must end before standard error is put back, or late lines would miss the file.
  for (auto& w : workers) w.join();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Opened anew by name to read from the start; the captured descriptor's position is at the end
  // of what was written.
  std::ifstream in(path);
  std::map<std::string, int> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find("[字幕导出]") != std::string::npos) ++lines[line];
  ::close(file);
  ::unlink(path);
  // A torn or merged line would be a key of its own, so exactly 8 different lines, each seen 150
  // times, means that all 1200 came out whole.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [line, n] : lines) {
    EXPECT_EQ(line.rfind("[字幕导出] bottomOffset%=", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '['), 1) << line;
    EXPECT_EQ(n, kEach) << line;
  }
}

}  // namespace
}  // namespace q
