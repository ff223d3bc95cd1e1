/*
 * Reads the clip request and works out what each shot becomes before anything is rendered. The
 * parsed request is checked for bounds, then planShot turns each shot, its measured narration and
 * the frame rate into a ShotPlan, from which the cue and interval functions derive theirs. Shot
 * times count from the film's start, cue times from the piece's start and film-sound intervals
 * from the clip's start, so each function subtracts or adds the right offset. The functions keep
 * no state between calls.
 */
#include "export/clip_plan.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "core/files.h"
#include "core/numbers.h"
#include "export/request_fields.h"

namespace q {

namespace fs = std::filesystem;

namespace {

bool blank(const std::string& s) { return trimAscii(s).empty(); }

}  // namespace

// Errors gather in the reader while reading goes on, so no field may be trusted before the r.ok()
// at the end. Ranges are left to clipBoundsError.
Result<clipExportParams> parseClipExportParams(const std::string& text) {
  auto obj = parseRequestObject(text);
  if (!obj.ok()) return obj.error();
  RequestReader r(*obj);
  clipExportParams p;
  p.inputPath = r.text("inputPath");
  p.outputPath = r.text("outputPath");
  p.projectDir = r.text("projectDir");
  p.audioVolume = r.integer("audioVolume");
  p.shots = readList<clipExportShot>(r, "shots", [](RequestReader& s) {
    clipExportShot shot;
    shot.clipId = s.text("clip_id");
    shot.shotId = s.text("shot_id");
    shot.type = s.text("type");
    shot.videoPath = s.text("videoPath");
    shot.imagePath = s.text("imagePath");
    shot.start = s.text("start");
    shot.end = s.text("end");
    shot.startSec = s.number("startSec");
    shot.endSec = s.number("endSec");
    shot.baseEndSec = s.number("baseEndSec");
    shot.text = s.text("text");
    shot.audio = s.text("audio");
    shot.audioStartSec = s.number("audioStartSec");
    shot.highlight = s.text("highlight");
    shot.dialogues = readList<clipExportDialogue>(s, "dialogues", [](RequestReader& d) {
      return clipExportDialogue{d.number("appearSec"), d.text("content")};
    });
    return shot;
  });
  p.bgmTracks = readList<clipExportBgmTrack>(r, "bgmTracks", [](RequestReader& t) {
    clipExportBgmTrack tr;
    tr.clipId = t.text("clip_id");
    tr.audio = t.text("audio");
    tr.volume = t.integer("volume");
    tr.startSec = t.number("startSec");
    tr.endSec = t.number("endSec");
    return tr;
  });
  p.subtitle = readSubtitleSettings(r);
  {
    RequestReader o(r.object("outputParams"), "outputParams.");
    p.outputParams.resolution = o.text("resolution");
    p.outputParams.bitrate = o.text("bitrate");
    p.outputParams.fps = o.integer("fps");
    p.outputParams.encoder = o.text("encoder");
    p.outputParams.crf = o.integer("crf");
    // The nested reader keeps its own error; handing it to r lets the one check at the end cover
    // both.
    if (!o.ok()) r.fail(o.error());
  }
  if (!r.ok()) return Error(r.error());
  return p;
}

// Checks single values only. That a shot ends after it starts is checked when the job plans it.
std::optional<std::string> clipBoundsError(const clipExportParams& p) {
  if (auto e = frameRateError("fps", p.outputParams.fps)) return e;
  for (std::size_t i = 0; i < p.shots.size(); ++i) {
    const clipExportShot& s = p.shots[i];
    const std::string what = "第" + std::to_string(i + 1) + "个分镜";
    for (const auto& [field, v] : {std::pair<const char*, double>{"startSec", s.startSec},
                                   {"endSec", s.endSec},
                                   {"baseEndSec", s.baseEndSec},
                                   {"audioStartSec", s.audioStartSec}}) {
      if (auto e = mediaTimeError(what, field, v)) return e;
    }
    for (std::size_t j = 0; j < s.dialogues.size(); ++j) {
      const std::string line = what + "第" + std::to_string(j + 1) + "句台词";
      if (auto e = mediaTimeError(line, "appearSec", s.dialogues[j].appearSec)) return e;
    }
  }
  for (std::size_t k = 0; k < p.bgmTracks.size(); ++k) {
    const std::string what = "第" + std::to_string(k + 1) + "条背景音乐";
    if (auto e = mediaTimeError(what, "startSec", p.bgmTracks[k].startSec)) return e;
    if (auto e = mediaTimeError(what, "endSec", p.bgmTracks[k].endSec)) return e;
  }
  return std::nullopt;
}

std::string bareAudioName(const std::string& name) {
  if (name.empty()) return "";
  // Both separators count, so "voice/a.mp3" and "voice\a.mp3" give "a.mp3". A name ending in a
  // separator gives "".
  const std::size_t cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  return isBareFileName(last) ? last : "";
}

// Only the next shot with the same file decides. Offsets 0 then 4.2 make the first shot a slice; 0
// then 0 are two separate playings. Names are compared bare, so different folders in front make no
// difference.
bool isFirstSlice(const std::vector<clipExportShot>& shots, std::size_t k) {
  const clipExportShot& s = shots[k];
  if (s.audioStartSec > 0) return false;
  const std::string name = bareAudioName(s.audio);
  if (name.empty()) return false;
  for (std::size_t j = k + 1; j < shots.size(); ++j) {
    if (bareAudioName(shots[j].audio) != name) continue;
    if (shots[j].audioStartSec > 0) return true;
    break;  // the same file started afresh: a narration of its own
  }
  return false;
}

// The order of the steps matters: the end needs to know whether this is a first slice, the length
// needs the end, and a first slice's narration time is then cut to that length.
ShotPlan planShot(const clipExportShot& shot, const std::string& inputPath, const std::string& narrationPath,
                  double D, bool firstSlice, const Rate& rate) {
  ShotPlan p;
  p.s = shot.startSec;
  // baseEndSec counts only when it lies after the start and not past the end; a missing one reads
  // as unusable and endSec takes its place.
  p.b = (shot.startSec < shot.baseEndSec && shot.baseEndSec <= shot.endSec) ? shot.baseEndSec : shot.endSec;
  p.o = std::max(shot.audioStartSec, 0.0);
  p.narrationPath = narrationPath;
  const bool narration = !narrationPath.empty();
  p.D = narration && D > 0 ? D : 0;
  // N is how long the narration is heard: 10 seconds from offset 4 leave 6, and an offset past the
  // end leaves 0.
  if (narration && p.D > 0) p.N = p.o > 0 ? std::max(p.D - p.o, 0.0) : p.D;
  p.firstSlice = narration && firstSlice && p.o == 0;
  p.E = shot.endSec;
  // A narration longer than its shot stretches it: a shot from 20 to 25 with 7 seconds of speech
  // ends at 27. First slices and shots starting at an offset keep their cut, as they share one
  // narration.
  if (narration && p.o == 0 && p.D > 0 && !p.firstSlice) p.E = std::max(shot.endSec, p.s + p.D);
  p.L = p.E - p.s;
  if (p.firstSlice) p.N = std::min(p.N, p.L);
  p.baseLen = p.b - p.s;
  const bool ad = shot.type == "ad", hl = shot.highlight == "true";
  // The film's own sound follows the narration only if more than 3 seconds remain: with N = 5, a
  // base length of 8 is not enough and 8.5 is.
  p.filmAfter = narration && p.N > 0 && (hl || ad) && p.baseLen > 0 && p.baseLen > p.N + 3;
  p.silentHighlight = !narration && hl && !ad && p.baseLen > 0;
  p.image = !shot.imagePath.empty();
  p.keepFilmSound = (p.silentHighlight || ad) && shot.type != "image";
  p.source = ad && !shot.videoPath.empty() ? shot.videoPath : inputPath;
  if (p.image) p.source = shot.imagePath;
  // Length and samples are derived from the whole frames so that picture and sound agree. At
  // 30000/1001, 2 seconds become 60 frames, which last 2.002 seconds or 88288 samples. Very short
  // shots still get one frame.
  p.frames = std::max(1L, std::lround(p.L * rate.value()));
  p.length = static_cast<double>(p.frames) * static_cast<double>(rate.den) / static_cast<double>(rate.num);
  p.samples = std::lround(p.length * 44100.0);
  return p;
}

std::vector<subtitleSegment> shotCues(const clipExportShot& shot, const ShotPlan& p) {
  std::vector<subtitleSegment> cues;
  const std::string text = trimCopy(shot.text);
  if (!text.empty()) {
    // Text is spread over the time the narration is heard, or over the base length when there is
    // none or its length is unknown.
    const double span = !p.narrationPath.empty() && p.N > 0 ? std::min(p.L, p.N) : p.baseLen;
    cues = buildSubtitleSegments(text, span);
  }
  if (p.silentHighlight) {
    for (std::size_t m = 0; m < shot.dialogues.size(); ++m) {
      const auto& d = shot.dialogues[m];
      if (blank(d.content)) continue;
      const double start = std::max(d.appearSec - p.s, 0.0);
      // A line stays until the next one appears, even a blank one, and the last until the base
      // length ends. With s = 10, a base length of 6 and lines at 9 and 12, the cues run 0 to 2
      // and 2 to 6.
      double end = m + 1 < shot.dialogues.size() ? shot.dialogues[m + 1].appearSec - p.s : p.baseLen;
      end = std::min(end, p.baseLen);
      if (start < end) cues.push_back(subtitleSegment{d.content, start, end, "", 0, 0});
    }
  }
  return cues;
}

// Works on a sorted copy, in which lines with equal times keep the request's order. The kept
// pointers lead into that copy, so it must not change afterwards.
std::vector<subtitleSegment> passageDialogueCues(const std::vector<clipExportDialogue>& dialogues, const ShotPlan& p) {
  std::vector<clipExportDialogue> sorted = dialogues;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const clipExportDialogue& a, const clipExportDialogue& b) { return a.appearSec < b.appearSec; });
  std::vector<const clipExportDialogue*> kept;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const double a = sorted[i].appearSec;
    const double next = i + 1 < sorted.size() ? sorted[i + 1].appearSec : p.s + p.L;
    // Keeps lines that begin after the narration or are still showing when it ends. With s = 10, N
    // = 5, L = 12 and lines at 11, 13 and 18, the first is dropped, the second shows from 5 to 8
    // and the third from 8 to 12.
    if (a >= p.s + p.N || (p.s <= a && next > p.s + p.N)) kept.push_back(&sorted[i]);
  }
  std::vector<subtitleSegment> cues;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const double start = std::max(kept[k]->appearSec - p.s, p.N);
    double end = k + 1 < kept.size() ? kept[k + 1]->appearSec - p.s : p.L;
    end = std::min(end, p.L);
    if (!blank(kept[k]->content) && start < end) cues.push_back(subtitleSegment{kept[k]->content, start, end, "", 0, 0});
  }
  return cues;
}

// With t = 30, N = 5 and a length of 12, film sound after a narration gives 35 to 42. `out` is
// left untouched when the result is false.
bool filmSoundInterval(const ShotPlan& p, double t, DuckInterval& out) {
  if (p.length <= 0) return false;
  if (p.filmAfter && p.N > 0 && p.N < p.length) {
    out = {t + p.N, t + p.length};
    return true;
  }
  if (p.narrationPath.empty() && p.keepFilmSound) {
    out = {t, t + p.length};
    return true;
  }
  return false;
}

// A time keeps its distance from the start of its shot and is not scaled. With page lengths 4 and
// 5 and pieces 6 and 5, time 3 stays 3, time 5 becomes 7, and time 10, past the last shot, becomes
// 12.
double mapClipTime(double t, const std::vector<double>& pageLengths, const std::vector<double>& pieceLengths) {
  double page = 0, clip = 0;
  for (std::size_t k = 0; k < pageLengths.size() && k < pieceLengths.size(); ++k) {
    // The minimum keeps a time inside a piece that rounding made shorter than its shot. Only a
    // negative time can lie before `page`, and it passes through unchanged.
    if (t < page + pageLengths[k]) return t < page ? t - page + clip : clip + std::min(t - page, pieceLengths[k]);
    page += pageLengths[k];
    clip += pieceLengths[k];
  }
  return clip + (t - page);
}

}  // namespace q
