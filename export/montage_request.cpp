/*
 * Turns the text of a montage request into a montageExportParams and derives from it what the
 * export works with: the paths it names, and its subtitle and mosaic tracks as cues and boxes on
 * the montage's clock. Parsing stores the numbers as sent; montageBoundsError is the separate step
 * that looks at times and rate, so a request that parsed may still hold a value out of bounds. The
 * conversions at the end use the numbers unchecked.
 */
#include "export/montage_request.h"

#include "core/numbers.h"
#include "export/request_fields.h"

namespace q {

namespace {

// Serves both a shot's own boxes and those of mosaic tracks. The times stay relative to the owner;
// only flattenMosaicTracks shifts them, and only for tracks.
MosaicRegion readRegion(RequestReader& m) {
  MosaicRegion r;
  r.x = m.number("x");
  r.y = m.number("y");
  r.w = m.number("w");
  r.h = m.number("h");
  r.startSec = m.number("start_sec");
  r.endSec = m.number("end_sec");
  r.mode = m.text("mode");
  r.sceneLocalIndex = m.integer("scene_local_index");
  return r;
}

// `owner` becomes the start of the message and places count from 1: the second box of the third
// shot is "第3个镜头第2个打码区域". Neither the box's geometry nor the order of its two times is looked at.
std::optional<std::string> regionsError(const std::string& owner, const std::vector<MosaicRegion>& regions) {
  for (std::size_t j = 0; j < regions.size(); ++j) {
    const std::string what = owner + "第" + std::to_string(j + 1) + "个打码区域";
    if (auto e = mediaTimeError(what, "start_sec", regions[j].startSec)) return e;
    if (auto e = mediaTimeError(what, "end_sec", regions[j].endSec)) return e;
  }
  return std::nullopt;
}

// The start and length of each track of a list, named "第<k>条<kind>".
template <class T>
std::optional<std::string> tracksError(const std::vector<T>& tracks, const char* kind) {
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const std::string what = "第" + std::to_string(k + 1) + "条" + kind;
    if (auto e = mediaTimeError(what, "start", tracks[k].start)) return e;
    if (auto e = mediaTimeError(what, "dur", tracks[k].dur)) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> montageBoundsError(const montageExportParams& p) {
  if (auto e = frameRateError("fps", p.fps)) return e;
  for (std::size_t i = 0; i < p.shots.size(); ++i) {
    const montageShot& s = p.shots[i];
    const std::string what = "第" + std::to_string(i + 1) + "个镜头";
    if (auto e = mediaTimeError(what, "dur", s.dur)) return e;
    if (auto e = mediaTimeError(what, "srcStart", s.srcStart)) return e;
    if (auto e = mediaTimeError(what, "srcEnd", s.srcEnd)) return e;
    if (auto e = regionsError(what, s.mosaic)) return e;
  }
  if (auto e = tracksError(p.audios, "配音")) return e;
  if (auto e = tracksError(p.subtitles, "字幕")) return e;
  if (auto e = tracksError(p.mosaics, "打码轨道")) return e;
  // A second walk over the same tracks, for the boxes inside them. A bad length on track 2 is
  // therefore reported before a bad box on track 1.
  for (std::size_t k = 0; k < p.mosaics.size(); ++k) {
    if (auto e = regionsError("第" + std::to_string(k + 1) + "条打码轨道", p.mosaics[k].regions)) return e;
  }
  return tracksError(p.bgmTracks, "背景音乐");
}

Result<montageExportParams> parseMontageExportParams(const std::string& text) {
  auto obj = parseRequestObject(text);
  if (!obj.ok()) return obj.error();
  RequestReader r(*obj);
  montageExportParams p;
  p.inputPath = r.text("inputPath");
  p.outputPath = r.text("outputPath");
  p.workDir = r.text("workDir");
  p.width = r.integer("width");
  p.height = r.integer("height");
  p.fps = r.integer("fps");
  p.audioVolume = r.integer("audioVolume");
  p.shots = readList<montageShot>(r, "shots", [](RequestReader& s) {
    montageShot shot;
    shot.type = s.text("type");
    shot.inputPath = s.text("inputPath");
    shot.imagePath = s.text("imagePath");
    shot.srcStart = s.number("srcStart");
    shot.srcEnd = s.number("srcEnd");
    shot.dur = s.number("dur");
    shot.mosaic = readList<MosaicRegion>(s, "mosaic", readRegion);
    shot.text = s.text("text");
    shot.audioPath = s.text("audioPath");
    return shot;
  });
  p.audios = readList<montageAudioTrack>(r, "audios", [](RequestReader& t) {
    // Filled by position: the order must follow the struct's members. Swapping start and dur would
    // still compile, as both are doubles.
    return montageAudioTrack{t.text("path"), t.number("start"), t.number("dur"), t.boolean("muteOriginal")};
  });
  p.subtitles = readList<montageSubtitleTrack>(r, "subtitles", [](RequestReader& t) {
    return montageSubtitleTrack{t.text("text"),      t.number("start"),    t.number("dur"),
                                t.text("fontColor"), t.integer("fontSize"), t.number("bottomOffset")};
  });
  p.mosaics = readList<montageMosaicTrack>(r, "mosaics", [](RequestReader& t) {
    montageMosaicTrack m;
    m.id = t.text("id");
    m.start = t.number("start");
    m.dur = t.number("dur");
    m.regions = readList<MosaicRegion>(t, "regions", readRegion);
    return m;
  });
  p.bgmTracks = readList<montageBgmTrack>(r, "bgmTracks", [](RequestReader& t) {
    return montageBgmTrack{t.text("path"), t.number("start"), t.number("dur"), t.integer("volume")};
  });
  p.subtitle = readSubtitleSettings(r);
  // The reader's error is looked at here only, so new fields of the request must be read above
  // this line.
  if (!r.ok()) return Error(r.error());
  return p;
}

// Paths are gathered whatever the shot's type, and a file used twice is listed twice.
std::vector<std::string> montageInputs(const montageExportParams& p) {
  std::vector<std::string> in = {p.inputPath};
  for (const auto& s : p.shots) in.insert(in.end(), {s.inputPath, s.imagePath, s.audioPath});
  for (const auto& a : p.audios) in.push_back(a.path);
  for (const auto& b : p.bgmTracks) in.push_back(b.path);
  std::vector<std::string> out;
  for (auto& f : in)
    if (!f.empty()) out.push_back(std::move(f));
  return out;
}

std::vector<subtitleSegment> montageSubtitleCues(const std::vector<montageSubtitleTrack>& tracks) {
  std::vector<subtitleSegment> cues;
  for (const auto& t : tracks) {
    // Trimming only decides whether the track is blank; the cue keeps its text untrimmed.
    if (trimCopy(t.text).empty()) continue;
    subtitleSegment c;
    c.Text = t.text;
    c.StartSec = t.start;
    // A track at 12 s with dur 0 ends at 17; with dur 2.5 it ends at 14.5.
    c.EndSec = t.start + trackLength(t.dur);
    c.FontColor = t.fontColor;
    c.FontSize = t.fontSize;
    c.BottomOffset = t.bottomOffset;
    cues.push_back(std::move(c));
  }
  return cues;
}

std::vector<MosaicRegion> flattenMosaicTracks(const std::vector<montageMosaicTrack>& tracks) {
  std::vector<MosaicRegion> boxes;
  for (const auto& t : tracks) {
    for (const auto& r : t.regions) {
      MosaicRegion b = r;
      // A box of 1 to 3 s on a track starting at 10 becomes 11 to 13. The track's dur does not
      // clip it.
      b.startSec = t.start + r.startSec;
      b.endSec = t.start + r.endSec;
      // Written as a negation so that a NaN time drops the box too.
      if (!(b.startSec < b.endSec)) continue;
      boxes.push_back(std::move(b));
    }
  }
  return boxes;
}

}  // namespace q
