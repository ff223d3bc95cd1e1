/*
 * Turns the text printed by ffprobe, ffmpeg and PySceneDetect into numbers, scene lists and
 * records, and scene lists into JSON. Nothing here runs a tool or keeps state between calls. Most
 * readers cut the text with splitLines and splitFields, whose pieces are views, so the text must
 * outlive them. Readers of logs skip lines they cannot use or answer an empty optional, while
 * decodeFFProbeOutput is strict and returns an Error when a field it reads as text or number has
 * another type.
 */
#include "media/output_parsers.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/numbers.h"
#include "media/frame_detect.h"
#include "media/shots.h"
#include "media/timetext.h"

namespace q {

bool isBlank(std::string_view s) { return trimAscii(s).empty(); }

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // After trailing white space the last round finds no characters, so i equals start and no
    // empty field is added: " a  b " gives "a" and "b".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// "a\nb\n" gives "a", "b" and an empty last piece, and empty text gives one empty piece. A
// carriage return stays on its line, so callers that care must trim.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

// Both numbers are the zero-based position in the list; SegmentIndex keeps its default.
SceneSegment makeScene(int i, double start, double end) {
  SceneSegment s;
  s.Index = i;
  s.LocalSceneIndex = i;
  s.Start = formatSeconds(start);
  s.End = formatSeconds(end);
  s.Duration = formatSeconds(end - start);
  return s;
}

// Reads unsigned digits from i on and leaves i behind them. On failure `out` is untouched, but i
// may have moved, so the caller must start again from its own position.
bool readDigits(std::string_view s, std::size_t& i, int& out) {
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return false;
  auto v = parseInt64(s.substr(start, i - start));
  if (!v || *v > INT32_MAX) return false;  // too long to be a picture size
  out = static_cast<int>(*v);
  return true;
}

}  // namespace

std::optional<double> progressOutTimeSeconds(std::string_view line) {
  std::string_view t = trimAscii(line);
  if (t.rfind("out_time_ms=", 0) != 0) return std::nullopt;
  // 12 is the length of "out_time_ms=". A value of 1500000 gives 1.5 seconds; one that is no whole
  // number gives nothing.
  auto v = parseInt64(t.substr(12));
  if (!v) return std::nullopt;
  return static_cast<double>(*v) / 1e6;
}

int progressPercent(double secs, double duration) {
  if (duration <= 0) return 0;
  // The fraction is cut, not rounded: 59.9 of 60 seconds gives 99, so 100 appears once the full
  // length is reached. The upper limit is applied before the cast to keep large values in range.
  return std::max(0, static_cast<int>(std::min(100.0, secs / duration * 100)));
}

ordered_json SceneSegment::toJson() const {
  ordered_json j;
  j["index"] = Index;
  j["segmentIndex"] = SegmentIndex;
  j["localSceneIndex"] = LocalSceneIndex;
  j["start"] = Start;
  j["end"] = End;
  j["duration"] = Duration;
  return j;
}

ordered_json scenesJson(const std::vector<SceneSegment>& scenes) {
  ordered_json a = ordered_json::array();
  for (const auto& s : scenes) a.push_back(s.toJson());
  return a;
}

std::string answerWithScenes(const json& base, const std::string& key, const std::vector<SceneSegment>& scenes) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : base.items()) out[k] = v;  // base keeps its sorted order
  // Set after the copy, so the list comes last, or replaces the value in place if base already has
  // this key.
  out[key] = scenesJson(scenes);
  return dumpJson(out);
}

std::vector<SceneSegment> parsePySceneDetectOutput(std::string_view text) {
  std::vector<SceneSegment> out;
  bool inTable = false;
  for (std::string_view line : splitLines(text)) {
    // The left border is stripped so that the heading starts with "scene" and a data row with its
    // number.
    std::string_view row = trimAscii(line);
    while (!row.empty() && (row.front() == '|' || row.front() == ' ' || row.front() == '\t')) row.remove_prefix(1);
    const std::string key = lowerAscii(row);
    if (key.rfind("scene", 0) == 0 && key.find("start") != std::string::npos && key.find("end") != std::string::npos) {
      inTable = true;
      continue;
    }
    // Log lines before the heading are ignored. Nothing ends the table, so the checks below must
    // also turn away lines that follow it.
    if (!inTable) continue;
    if (row.empty() || row.find("---") != std::string_view::npos) continue;
    std::string flat(row);
    for (auto& c : flat) {
      if (c == '|' || c == '\t') c = ' ';
    }
    auto fields = splitFields(flat);
    if (fields.size() <= 3) continue;
    auto n = parseInt64(fields[0]);
    if (!n || *n > INT32_MAX || *n < INT32_MIN) continue;
    std::string start, end;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // Frame numbers have no colon and are passed over; the first two fields that look like times
      // are start and end. More than six characters are needed, so "00:00:05" counts and "1:05"
      // does not.
      if (fields[i].find(':') == std::string_view::npos || fields[i].size() <= 6) continue;
      if (start.empty()) {
        start = fields[i];
      } else {
        end = fields[i];
        break;
      }
    }
    if (start.empty() || end.empty()) continue;
    SceneSegment s;
    s.Index = static_cast<int>(*n);
    s.LocalSceneIndex = static_cast<int>(*n) - 1;
    s.Start = start;
    s.End = end;
    const double a = parseTimeToSeconds(start), b = parseTimeToSeconds(end);
    // Duration keeps its default unless the end lies after the start.
    if (b > a) s.Duration = formatSeconds(b - a);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<int> pySceneDetectProgress(std::string_view line) {
  std::string_view t = trimAscii(line);
  const std::size_t pct = t.find('%');
  if (pct == std::string_view::npos) return std::nullopt;
  // A percent sign alone is not enough, since other log lines may hold one; a progress or frame
  // word must stand in the same line.
  if (t.find("Progress:") == std::string_view::npos && t.find("progress:") == std::string_view::npos &&
      t.find("frame") == std::string_view::npos && t.find("Frame") == std::string_view::npos) {
    return std::nullopt;
  }
  // The number must be a field of its own right before the sign: "Progress: 45%" gives 45, while
  // "Progress:45%" is a single field and gives nothing.
  auto fields = splitFields(t.substr(0, pct));
  if (fields.size() < 2) return std::nullopt;
  auto v = parseDouble(fields.back());
  // Written as a negated range so that NaN fails too; casting it or a huge value to int would be
  // undefined. The answer is not clamped to 0..100.
  if (!v || !(*v > -1e9 && *v < 1e9)) return std::nullopt;
  return static_cast<int>(*v);
}

// Takes at most one time per line, in the order printed and without sorting. Splitting after the
// tag accepts "pts_time:12.48" as well as "pts_time: 12.48".
std::vector<double> parseShowInfoCuts(std::string_view text) {
  std::vector<double> cuts;
  static constexpr std::string_view kTag = "pts_time:";
  for (std::string_view line : splitLines(text)) {
    const std::size_t at = line.find(kTag);
    if (at == std::string_view::npos) continue;
    auto fields = splitFields(line.substr(at + kTag.size()));
    if (fields.empty()) continue;
    if (auto v = parseDouble(fields[0])) cuts.push_back(*v);
  }
  return cuts;
}

// Lists scenes from the first cut on: cuts at 3 and 7 in 10 seconds give 3-7 and 7-10. The stretch
// before the first cut is not listed; ffmpegSceneList adds it.
std::vector<SceneSegment> parseFFmpegShowInfo(std::string_view text, double duration) {
  const auto cuts = parseShowInfoCuts(text);
  std::vector<SceneSegment> out;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const double start = cuts[i];
    double end = i + 1 < cuts.size() ? cuts[i + 1] : duration;
    if (end < start) end = start;  // unknown or short duration: never a negative span
    out.push_back(makeScene(static_cast<int>(i), start, end));
  }
  return out;
}

std::vector<SceneSegment> ffmpegSceneList(std::string_view text, double duration) {
  auto cuts = parseShowInfoCuts(text);
  // A start at 0 is put in front unless a cut is already there, so cuts at 3 and 7 in 10 seconds
  // give 0-3, 3-7 and 7-10.
  if (cuts.empty() || cuts.front() > 0) cuts.insert(cuts.begin(), 0.0);
  std::vector<SceneSegment> out;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const double start = cuts[i];
    double end = i + 1 < cuts.size() ? cuts[i + 1] : duration;
    if (end < start) end = start;
    // With no cuts and a length of 8 the single scene 0-8 is kept; with length 0 the list stays
    // empty.
    if (cuts.size() == 1 && end <= start) break;  // no cut and no known length: nothing to list
    out.push_back(makeScene(static_cast<int>(i), start, end));
  }
  return out;
}

// Collects each complete "crop=w:h:x:y", several to a line if need be: "crop=1920:800:0:140" gives
// w 1920, h 800, x 0, y 140.
std::vector<CropLine> parseCropLines(std::string_view text) {
  std::vector<CropLine> out;
  static constexpr std::string_view kTag = "crop=";
  std::size_t pos = 0;
  while ((pos = text.find(kTag, pos)) != std::string_view::npos) {
    std::size_t i = pos + kTag.size();
    CropLine c;
    // The order of the tests matters: the end of the text is checked before a character is read,
    // and ++i steps over the colon just seen.
    if (readDigits(text, i, c.w) && i < text.size() && text[i] == ':' && readDigits(text, ++i, c.h) &&
        i < text.size() && text[i] == ':' && readDigits(text, ++i, c.x) && i < text.size() && text[i] == ':' &&
        readDigits(text, ++i, c.y)) {
      out.push_back(c);
      pos = i;
    } else {
      // A broken tag is passed by one character, so the search goes on and still finds a good one
      // right behind it.
      pos += 1;
    }
  }
  return out;
}

std::optional<double> lastStatsTime(std::string_view text) {
  // ffmpeg repeats its statistics while it runs, so the last "time=" is the furthest point
  // reached. The value ends at the next white space.
  const std::size_t at = text.rfind("time=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trimAscii(text.substr(at + 5));
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' && rest[end] != '\r') ++end;
  return parseTimeToSeconds(rest.substr(0, end));
}

std::optional<double> ssimAllValue(std::string_view text) {
  const std::size_t at = text.rfind("All:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 4);
  std::size_t end = 0;
  // Stops at the first character that cannot belong to a number, so "All:0.987654 (19.08)" gives
  // 0.987654. "All:inf" leaves an empty piece and no value.
  while (end < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[end])) || rest[end] == '.' ||
                               rest[end] == '-' || rest[end] == 'e' || rest[end] == '+'))
    ++end;
  auto v = parseDouble(rest.substr(0, end));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> parseSsimSummary(std::string_view stderrText) {
  const std::size_t at = stderrText.rfind("SSIM ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = stderrText.substr(at);
  // Cut at the line's end so that an "All:" in later output is not taken for the summary's.
  return ssimAllValue(line.substr(0, line.find('\n')));
}

std::vector<std::optional<double>> parseSsimStats(std::string_view text, std::size_t pairs) {
  // Starts with `pairs` empty entries, so a frame without a readable line stays empty and the
  // others keep their positions.
  std::vector<std::optional<double>> out(pairs);
  for (std::string_view line : splitLines(text)) {
    if (line.rfind("n:", 0) != 0) continue;
    const std::size_t sp = line.find(' ');
    // In "n:12 Y:0.98" the blank is at 4, so two characters from position 2 give 12, which fills
    // entry 11.
    auto n = parseInt64(line.substr(2, sp == std::string_view::npos ? std::string_view::npos : sp - 2));
    // Frame numbers outside 1..pairs are dropped, which keeps the index below in range. If a
    // number repeats, the later readable value wins.
    if (!n || *n < 1 || static_cast<std::uint64_t>(*n) > pairs) continue;
    if (auto v = ssimAllValue(line)) out[static_cast<std::size_t>(*n - 1)] = v;
  }
  return out;
}

namespace {

Error typeError(const json& v, const char* field) {
  return Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + field);
}

// A missing or null field keeps the zero value; a value of another type fails the decoding.
bool readText(const json& obj, const char* key, std::string& out, std::optional<Error>& err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = typeError(*it, key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool readInt(const json& obj, const char* key, int& out, std::optional<Error>& err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The range is checked before narrowing to int. A fraction such as 1920.0 or a number in quotes
  // fails as a wrong type.
  if (!it->is_number_integer() || it->get<std::int64_t>() > INT32_MAX ||
      it->get<std::int64_t>() < INT32_MIN) {
    err = typeError(*it, key);
    return false;
  }
  out = static_cast<int>(it->get<std::int64_t>());
  return true;
}

// The turn of the display matrix (newer ffprobe: side data) or the old "rotate" tag; 0 for
// anything else.
int streamRotation(const json& s) {
  if (auto list = s.find("side_data_list"); list != s.end() && list->is_array()) {
    for (const auto& d : *list) {
      if (!d.is_object()) continue;
      auto r = d.find("rotation");
      // The first entry with a numeric rotation decides, even if it is 0, and the old tag is then
      // not looked at. -90.0 gives -90.
      if (r != d.end() && r->is_number()) return static_cast<int>(std::lround(r->get<double>()));
    }
  }
  if (auto tags = s.find("tags"); tags != s.end() && tags->is_object()) {
    auto r = tags->find("rotate");
    // The tag holds text: "90" becomes -90, the sign the side data uses for the same turn. Values
    // of 3600 or more either way are ignored.
    if (r != tags->end() && r->is_string()) {
      // The tag turns clockwise; the display matrix counts the other way.
      if (auto v = parseInt64(r->get<std::string>()); v && *v > -3600 && *v < 3600) return -static_cast<int>(*v);
    }
  }
  return 0;
}

}  // namespace

Result<ffProbeOutput> decodeFFProbeOutput(std::string_view text) {
  std::string perr;
  auto parsed = parseJson(text, &perr);
  if (!parsed) return Error(perr);
  ffProbeOutput out;
  // A bare null gives an empty record rather than an error, as do missing or null "streams" and
  // "format". Callers must therefore expect no streams and empty texts.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Error(std::string("json: cannot unmarshal ") + parsed->type_name() + " into ffProbeOutput");
  std::optional<Error> err;
  if (auto it = parsed->find("streams"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return typeError(*it, "streams");
    for (const auto& s : *it) {
      if (s.is_null()) {
        // A null entry becomes an empty stream, so those after it keep their positions.
        out.Streams.emplace_back();
        continue;
      }
      if (!s.is_object()) return typeError(s, "streams");
      ffProbeStream st;
      // Reading stops at the first field that fails; the helper has set err by then, which makes
      // the dereference below valid.
      if (!readText(s, "codec_name", st.CodecName, err) || !readText(s, "codec_type", st.CodecType, err) ||
          !readText(s, "codec_long_name", st.CodecLongName, err) || !readInt(s, "width", st.Width, err) ||
          !readInt(s, "height", st.Height, err) || !readText(s, "r_frame_rate", st.RFrameRate, err) ||
          !readText(s, "avg_frame_rate", st.AvgFrameRate, err) ||
          !readText(s, "sample_aspect_ratio", st.SampleAspect, err) ||
          !readText(s, "field_order", st.FieldOrder, err)) {
        return *err;
      }
      st.Rotation = streamRotation(s);
      if (auto d = s.find("disposition"); d != s.end() && d->is_object()) {
        auto a = d->find("attached_pic");
        // Marks cover art, which ffprobe lists as a video stream. Anything but the whole number 1
        // counts as false and does not fail the decoding.
        st.AttachedPic = a != d->end() && a->is_number_integer() && a->get<std::int64_t>() == 1;
      }
      out.Streams.push_back(std::move(st));
    }
  }
  if (auto it = parsed->find("format"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return typeError(*it, "format");
    // ffprobe prints these three as quoted text, so they are read as text and left for the caller
    // to parse; a bare number here fails the decoding.
    if (!readText(*it, "duration", out.Format.Duration, err) || !readText(*it, "size", out.Format.Size, err) ||
        !readText(*it, "bit_rate", out.Format.BitRate, err)) {
      return *err;
    }
  }
  return out;
}

}  // namespace q
