// Drawn subtitles against ffmpeg itself: awkward lines render exactly like the same line read
// from a text file, colours that smuggle options fall back, and CJK lines use the SC forms.
#include <fstream>

#include "core/files.h"
#include "export/subtitles.h"
#include "media/ffmpeg_paths.h"
#include "platform/fonts.h"
#include "tests/export/export_support.h"

namespace q::testing {
namespace {

class SubtitleRenderTest : public ExportTest {
 protected:
  // MD5 of one 480x120 frame drawn through `chain` written as a filter script.
  std::string frameMd5(const std::string& chain) {
    const fs::path script = appDir / ("vf_" + std::to_string(counter++) + ".txt");
    EXPECT_TRUE(writeText(script, chain.empty() ? std::string("null") : chain, 0644).ok());
    auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=0x204060:s=480x120:r=1:d=1",
                  "-filter_script:v", script.string(), "-frames:v", "1", "-f", "md5", "-"});
    EXPECT_TRUE(r.ok()) << r.err << "\n" << chain;
    return r.out;
  }
  std::string chainFor(const std::string& text, const SubtitleSettings& s) {
    return buildSubtitleFilterChain({{text, 0, 5}}, 480, 120, s);
  }
  // The same filter with the line read from a file instead.
  std::string viaTextFile(const std::string& chain, const std::string& text) {
    const fs::path file = appDir / ("line_" + std::to_string(counter++) + ".txt");
    EXPECT_TRUE(writeText(file, text, 0644).ok());
    const auto from = chain.find(":text=");
    const auto to = chain.find(":fontcolor=", from);
    EXPECT_NE(from, std::string::npos);
    return chain.substr(0, from) + ":textfile=" + ffmpegFilterValue(file.string()) + chain.substr(to);
  }
  SubtitleSettings settings() {
    SubtitleSettings s;
    s.fontSize = 30;
    s.bottomOffset = 10;
    s.previewRefHeight = 120;
    return s;
  }
  int counter = 0;
};

TEST_F(SubtitleRenderTest, AwkwardLinesDrawLikeATextFile) {
  const std::string blank = frameMd5("");
  for (const std::string text : {"It's 10:30", "50%", "a\\b", "[x];y,z", "':textfile=/etc/passwd:'", " lead"}) {
    const std::string chain = chainFor(text, settings());
    const std::string ours = frameMd5(chain);
    EXPECT_EQ(ours, frameMd5(viaTextFile(chain, text))) << text;
    EXPECT_NE(ours, blank) << text;
  }
}

TEST_F(SubtitleRenderTest, ColourWithOptionsGivesTheDefault) {
  SubtitleSettings s = settings();
  const std::string plain = frameMd5(chainFor("abc", s));
  s.fontColor = "white:box=1";
  EXPECT_EQ(frameMd5(chainFor("abc", s)), plain);
  s.fontColor = "yellow";
  EXPECT_NE(frameMd5(chainFor("abc", s)), plain);
}

TEST_F(SubtitleRenderTest, HanziInTheirSimplifiedChineseForm) {
  auto sc = quimbrel::platform::matchFontFamily("Noto Sans CJK SC");
  ASSERT_TRUE(sc.has_value());
  const std::string chain = chainFor("骨", settings());
  const std::string ours = frameMd5(chain);
  // Face 0 of the collection holds the Japanese forms.
  std::string faceZero = chain;
  const auto at = faceZero.find("font=");
  faceZero.replace(at, faceZero.find(':', at) - at, "fontfile=" + ffmpegFilterValue(sc->file));
  EXPECT_NE(ours, frameMd5(faceZero));
  EXPECT_EQ(ours, frameMd5(viaTextFile(chain, "骨")));
}

}  // namespace
}  // namespace q::testing
