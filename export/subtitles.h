// Burnt-in subtitles: narration split into timed cues, cues broken into lines that fit the
// frame, a font family per line by its script, and the video filter chain of one piece (a black
// band or a zoom, then one drawtext per line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace q {

struct subtitleSegment {
  std::string Text;
  double StartSec = 0;
  double EndSec = 0;
  std::string FontColor;    // empty: the settings' colour
  int FontSize = 0;         // below 1: the settings' size
  double BottomOffset = 0;  // 0: the settings' offset
};

// The "subtitle" object of the clip and montage requests.
struct SubtitleSettings {
  std::string subtitleMode;
  int maskHeight = 0;
  int maskAuto = 0;
  int videoZoomExtra = 0;
  std::string fontColor;
  std::string strokeColor;
  int fontSize = 0;
  int bottomOffset = 0;
  int previewRefHeight = 0;
};

std::vector<std::string> splitTextByPunctuation(const std::string& text);
// The text without punctuation (and without the CJK symbol and full-width blocks).
std::string stripSubtitlePunctuation(const std::string& text);
std::vector<subtitleSegment> buildSubtitleSegments(const std::string& text, double span);
std::vector<std::string> wrapSubtitleText(const std::string& text, int frameWidth, int fontPx);
// The fontconfig family for a line, by the first character whose script decides.
std::string pickSubtitleFontFamily(const std::string& line);
// `family` when installed, else `fallback`.
std::string fontWithFallback(const std::string& family, const std::string& fallback);

// `#RRGGBB[AA]`, `0xRRGGBB[AA]` or a colour name as given; anything else gives `def`.
std::string drawtextColor(const std::string& colour, const std::string& def);

std::string buildSubtitleFilterChain(const std::vector<subtitleSegment>& cues, int width, int height,
                                     const SubtitleSettings& settings);

}  // namespace q
