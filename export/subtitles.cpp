/*
 * Turns narration text into timed cues and cues into an ffmpeg filter chain. Text is split at
 * punctuation, stripped of it, and given time in proportion to its characters. The chain builder
 * then lays the zoom or the black band first and the text over it, wrapping a cue into lines by
 * estimated widths and choosing a font for each line. Text is handled as code points with byte
 * ranges, so cutting does not split a valid UTF-8 character. The only state kept between calls is
 * the cache of chosen fonts, guarded by a mutex, and the compiled patterns.
 */
#include "export/subtitles.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/numbers.h"
#include "core/regex.h"
#include "media/ffmpeg_paths.h"
#include "platform/fonts.h"

namespace q {

namespace {

constexpr const char* kFallbackFamily = "Noto Sans CJK SC";

// A piece is a run of text with the one mark that ends it. Both parts are optional, so empty
// matches occur and the caller must drop them. A decimal point also splits: "3.5" gives "3." and
// "5".
const Regex& piecePattern() {
  static const Regex re("[^，。！？；、,.!?;:：]*[，。！？；、,.!?;:：]?");
  return re;
}

// Besides punctuation this removes the whole full-width forms block, letters and digits included.
// The ideographic space U+3000 lies just outside the range and stays.
const Regex& stripPattern() {
  static const Regex re("[\\p{P}\\x{3001}-\\x{303F}\\x{FF00}-\\x{FFEF}]");
  return re;
}

struct CodePoint {
  char32_t cp;
  std::size_t begin, end;  // bytes
};

// Code points with their byte ranges; a broken byte counts as one character of its own.
std::vector<CodePoint> decodeUtf8(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length; 0 marks a byte that cannot start a character.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The length is checked before the following bytes are read, so a sequence cut off at the end
    // of the text is not read past it.
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      // Stepping one byte, not the claimed length, lets decoding pick up again at the next valid
      // character.
      out.push_back({0xFFFD, i, i + 1});
      ++i;
      continue;
    }
    out.push_back({cp, i, i + static_cast<std::size_t>(len)});
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims by code point but returns the original bytes, so broken bytes inside the text are kept as
// they were.
std::string trimUnicode(std::string_view s) {
  auto cps = decodeUtf8(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && isUnicodeSpace(cps[b].cp)) ++b;
  while (e > b && isUnicodeSpace(cps[e - 1].cp)) --e;
  if (b == e) return "";
  return std::string(s.substr(cps[b].begin, cps[e - 1].end - cps[b].begin));
}

bool isBlank(std::string_view s) { return trimUnicode(s).empty(); }

// Estimated advance as a share of the font size, without consulting the font: at 40 pixels "A"
// counts 20 and "中" counts 40. Wrapping depends on these figures.
double charWidth(char32_t c) {
  if (c <= 0x7F) return 0.5;
  if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) return 1.0;
  if ((c >= 0x0600 && c <= 0x06FF) || (c >= 0x0900 && c <= 0x097F)) return 0.6;
  if (c >= 0x0400 && c <= 0x04FF) return 0.55;
  if (c >= 0x00C0 && c <= 0x024F) return 0.5;
  return 0.7;
}

bool isBreakChar(char32_t c) {
  static const std::u32string marks = U"，。！？；、,.!?;:：";
  return c == U' ' || c == U'\t' || c == 0x3000 || marks.find(c) != std::u32string::npos;
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

long roundHalfAway(double v) { return static_cast<long>(std::round(v)); }

}  // namespace

std::vector<std::string> splitTextByPunctuation(const std::string& text) {
  std::vector<std::string> pieces;
  auto matches = piecePattern().matchAll(text);
  if (matches.ok()) {
    for (const std::string& m : *matches) {
      std::string t = trimUnicode(m);
      if (!t.empty()) pieces.push_back(std::move(t));
    }
  }
  // Text that is empty or blank, or a failed match, still yields one piece, so callers can rely on
  // a non-empty list.
  if (pieces.empty()) pieces.push_back(text);
  return pieces;
}

std::string stripSubtitlePunctuation(const std::string& text) {
  auto r = stripPattern().replaceAll(text, "");
  return r.ok() ? *r : text;
}

// Time is shared by the characters left after stripping: "你好，世界很大。" over 6 seconds has weights 2
// and 4, giving cues 0 to 2 and 2 to 6.
std::vector<subtitleSegment> buildSubtitleSegments(const std::string& text, double span) {
  const auto pieces = splitTextByPunctuation(text);
  std::vector<std::string> shown;
  std::vector<std::size_t> weights;
  std::size_t total = 0;
  for (const auto& p : pieces) {
    shown.push_back(stripSubtitlePunctuation(p));
    // A piece of punctuation alone weighs 0 and becomes an empty cue of no length; the filter
    // builder skips it as blank.
    weights.push_back(decodeUtf8(shown.back()).size());
    total += weights.back();
  }
  std::vector<subtitleSegment> cues;
  // Also guards the divisions below: text made of punctuation alone becomes one cue over the whole
  // span.
  if (total == 0) {
    subtitleSegment c;
    c.Text = stripSubtitlePunctuation(text);
    c.EndSec = span;
    cues.push_back(c);
    return cues;
  }
  // With no usable span the texts are still returned, with both times at 0.
  if (!(std::isfinite(span) && span > 0)) {
    for (const auto& s : shown) cues.push_back(subtitleSegment{s, 0, 0, "", 0, 0});
    return cues;
  }
  std::size_t before = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    subtitleSegment c;
    c.Text = shown[i];
    c.StartSec = static_cast<double>(before) / static_cast<double>(total) * span;
    before += weights[i];
    // The last cue takes `span` itself, so rounding cannot leave it short of the end.
    c.EndSec = i + 1 == shown.size() ? span : static_cast<double>(before) / static_cast<double>(total) * span;
    cues.push_back(c);
  }
  return cues;
}

// Fills lines greedily and breaks after the last space or mark that fits, or mid-word when there
// is none. At width 1000 and font size 100 the limit is 920, so 20 Chinese characters without a
// break become lines of 9, 9 and 2.
std::vector<std::string> wrapSubtitleText(const std::string& text, int frameWidth, int fontPx) {
  if (frameWidth <= 0 || fontPx <= 0 || text.empty()) return {text};
  const double limit = 0.92 * frameWidth;
  if (fontPx >= limit) return {text};
  const auto cps = decodeUtf8(text);
  auto bytes = [&](std::size_t from, std::size_t to) {  // characters [from, to)
    return text.substr(cps[from].begin, cps[to - 1].end - cps[from].begin);
  };
  std::vector<std::string> lines;
  std::size_t f = 0;
  while (f < cps.size()) {
    double sum = 0;
    std::size_t j = f;
    // Index of the last break character that fits on this line; -1 means none was found.
    std::ptrdiff_t g = -1;
    for (; j < cps.size(); ++j) {
      sum += charWidth(cps[j].cp) * fontPx;
      if (sum > limit) break;
      if (isBreakChar(cps[j].cp)) g = static_cast<std::ptrdiff_t>(j);
    }
    if (j == cps.size()) {
      lines.push_back(bytes(f, cps.size()));
      break;
    }
    if (j == f) {
      lines.push_back(bytes(f, f + 1));
      f = f + 1;
    } else if (g < 0) {
      lines.push_back(bytes(f, j));
      f = j;
    } else {
      // The break character stays at the end of its line, so joining the lines gives back the
      // whole text.
      lines.push_back(bytes(f, static_cast<std::size_t>(g) + 1));
      f = static_cast<std::size_t>(g) + 1;
    }
  }
  return lines;
}

// The lock is held during the lookup too, so one pair is resolved once even when exports run in
// parallel. The choice then lasts as long as the process; the line break in the key keeps the two
// names apart.
std::string fontWithFallback(const std::string& family, const std::string& fallback) {
  static std::mutex mu;
  static std::map<std::string, std::string> chosen;
  std::lock_guard<std::mutex> lk(mu);
  auto it = chosen.find(family + '\n' + fallback);
  if (it != chosen.end()) return it->second;
  std::string f = quimbrel::platform::pickFontFamily({family, fallback});
  chosen.emplace(family + '\n' + fallback, f);
  return f;
}

// The first character of a listed script decides for the whole line. Basic Latin letters, digits
// and spaces are passed over, so "OK 안녕" gets the Korean font, while a line that starts with
// Chinese keeps the fallback even if Korean follows.
std::string pickSubtitleFontFamily(const std::string& line) {
  for (const auto& c : decodeUtf8(line)) {
    const char32_t u = c.cp;
    if (in(u, 0xAC00, 0xD7AF) || in(u, 0x1100, 0x11FF) || in(u, 0x3130, 0x318F))
      return fontWithFallback("Noto Sans CJK KR", kFallbackFamily);
    if (in(u, 0x0600, 0x06FF) || in(u, 0x0750, 0x077F) || in(u, 0x08A0, 0x08FF) || in(u, 0xFB50, 0xFDFF) ||
        in(u, 0xFE70, 0xFEFF))
      return fontWithFallback("Noto Sans Arabic", kFallbackFamily);
    if (in(u, 0x0E00, 0x0E7F)) return fontWithFallback("Noto Sans Thai", kFallbackFamily);
    if (in(u, 0x0590, 0x05FF)) return fontWithFallback("Noto Sans Hebrew", kFallbackFamily);
    if (in(u, 0x0400, 0x052F) || in(u, 0x01A0, 0x01B5) || in(u, 0x1EA0, 0x1EFF))
      return fontWithFallback("Noto Sans", kFallbackFamily);
    if (in(u, 0x3040, 0x30FF) || in(u, 0xFF66, 0xFF9F) || in(u, 0x4E00, 0x9FFF)) return kFallbackFamily;
  }
  return kFallbackFamily;
}

std::string drawtextColor(const std::string& colour, const std::string& def) {
  static const Regex hex("^(#|0x|0X)[0-9A-Fa-f]{6}([0-9A-Fa-f]{2})?$");
  static const Regex name("^[A-Za-z]{1,32}$");
  if (colour.empty()) return def;
  auto h = hex.search(colour);
  if (h.ok() && *h) return colour;
  auto n = name.search(colour);
  if (n.ok() && *n) return colour;
  return def;
}

std::string buildSubtitleFilterChain(const std::vector<subtitleSegment>& cues, int width, int height,
                                     const SubtitleSettings& st) {
  if (height < 1) return "";
  const int ref = st.previewRefHeight < 1 ? 360 : st.previewRefHeight;
  // Font sizes are stated for the preview's height: with a reference of 360 and a video of 1080,
  // size 20 is drawn at 60 pixels.
  const double scale = static_cast<double>(height) / ref;
  std::vector<std::string> items;
  long band = 0;
  if (st.subtitleMode == "video_zoom") {
    const int extra = st.videoZoomExtra < 0 ? 0 : (st.videoZoomExtra > 100 ? 100 : st.videoZoomExtra);
    // An extra of 25 enlarges 1920x1080 to 2400x1350 and crops the middle back out, cutting 240
    // pixels on the left and 135 at the top.
    const double z = 1 + extra / 100.0;
    if (z > 1.0001) {
      const std::string zs = formatFixed(z, 6), w = std::to_string(width), h = std::to_string(height);
      items.push_back("scale=trunc(iw*" + zs + "/2)*2:trunc(ih*" + zs + "/2)*2,crop=" + w + ":" + h + ":trunc((iw-" +
                      w + ")/2):trunc((ih-" + h + ")/2)");
    }
  } else if (st.maskHeight > 0) {
    // The band is a percentage of the height: 10 on 1080 gives 108 pixels. One that would cover
    // the whole picture is not drawn.
    band = roundHalfAway(st.maskHeight / 100.0 * height);
    if (band > 0 && band < height) {
      items.push_back("drawbox=x=0:y=ih-" + std::to_string(band) + ":w=iw:h=" + std::to_string(band) +
                      ":color=black@1.0:t=fill");
    }
  }
  auto join = [&] {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  };
  // The zoom or band applies even when there is no text to show.
  if (cues.empty()) return join();

  const long px0 = std::max(8L, roundHalfAway(st.fontSize * scale));
  const long off0 = roundHalfAway(st.bottomOffset / 100.0 * height);
  {
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "[字幕导出] bottomOffset%=" << st.bottomOffset << ", manualPx=" << off0 << ", videoHeight=" << height
         << ", scale=" << formatFixed(scale, 3) << ", fontSize=" << px0
         << ", maskH=" << (st.subtitleMode != "video_zoom" && st.maskHeight > 0 ? band : 0);
    logErrLine(line.str());  // one write: parallel exports never mix their lines
  }
  const std::string shadow = ffmpegFilterValue(drawtextColor(st.strokeColor, "black"));
  for (const auto& cue : cues) {
    if (isBlank(cue.Text)) continue;
    const long px = cue.FontSize >= 1 ? std::max(8L, roundHalfAway(cue.FontSize * scale)) : px0;
    const std::string colour = ffmpegFilterValue(
        drawtextColor(cue.FontColor.empty() ? st.fontColor : cue.FontColor, "white"));
    // 0 means the cue has no offset of its own and takes the settings' one.
    const long off = cue.BottomOffset != 0 ? roundHalfAway(cue.BottomOffset / 100.0 * height) : off0;
    const auto lines = wrapSubtitleText(cue.Text, width, static_cast<int>(px));
    const long n = static_cast<long>(lines.size());
    const long step = static_cast<long>(1.5 * static_cast<double>(px));
    // The last line keeps the base position and earlier ones stack above it. With px = 60, off =
    // 108 and two lines, step is 90, so the first sits 108 + 15 + 90 = 213 pixels from the bottom
    // and the second 123.
    for (long k = 0; k < n; ++k) {
      const std::string& line = lines[static_cast<std::size_t>(k)];
      // Lines are drawn separately so that each is centred by its own width and has its own font.
      // With expansion=none a percent sign in the text is drawn as it stands.
      items.push_back("drawtext=expansion=none:font=" + ffmpegFilterValue(pickSubtitleFontFamily(line)) +
                      ":text=" + ffmpegFilterValue(line) + ":fontcolor=" + colour + ":fontsize=" +
                      std::to_string(px) + ":shadowx=1:shadowy=1:shadowcolor=" + shadow +
                      "@0.5:x=(w-text_w)/2:y=h-text_h-" + std::to_string(off + px / 4 + step * (n - k - 1)) +
                      ":enable='between(t," + formatFixed(cue.StartSec, 3) + "," + formatFixed(cue.EndSec, 3) + ")'");
    }
  }
  return join();
}

}  // namespace q
