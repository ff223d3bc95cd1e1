#include "export/montage_request.h"

#include "core/numbers.h"
#include "export/job_common.h"

namespace q {

namespace {

std::vector<MosaicRegion> readRegions(RequestReader& owner, const char* key, const std::string& where) {
  std::vector<MosaicRegion> out;
  const json& list = owner.list(key);
  for (std::size_t i = 0; i < list.size() && owner.ok(); ++i) {
    RequestReader m(list[i], where + key + "[" + std::to_string(i) + "].");
    MosaicRegion r;
    r.x = m.number("x");
    r.y = m.number("y");
    r.w = m.number("w");
    r.h = m.number("h");
    r.start_sec = m.number("start_sec");
    r.end_sec = m.number("end_sec");
    r.mode = m.text("mode");
    r.scene_local_index = m.integer("scene_local_index");
    if (!m.ok()) owner.fail(m.error());
    out.push_back(std::move(r));
  }
  return out;
}

// Runs `one` on each entry of the list `key` with a reader of its own.
template <class T, class F>
std::vector<T> readList(RequestReader& r, const char* key, F one) {
  std::vector<T> out;
  const json& list = r.list(key);
  for (std::size_t i = 0; i < list.size() && r.ok(); ++i) {
    const std::string where = std::string(key) + "[" + std::to_string(i) + "].";
    RequestReader e(list[i], where);
    out.push_back(one(e, where));
    if (!e.ok()) r.fail(e.error());
  }
  return out;
}

}  // namespace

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
  p.shots = readList<montageShot>(r, "shots", [](RequestReader& s, const std::string& where) {
    montageShot shot;
    shot.type = s.text("type");
    shot.inputPath = s.text("inputPath");
    shot.imagePath = s.text("imagePath");
    shot.srcStart = s.number("srcStart");
    shot.srcEnd = s.number("srcEnd");
    shot.dur = s.number("dur");
    shot.mosaic = readRegions(s, "mosaic", where);
    shot.text = s.text("text");
    shot.audioPath = s.text("audioPath");
    return shot;
  });
  p.audios = readList<montageAudioTrack>(r, "audios", [](RequestReader& t, const std::string&) {
    return montageAudioTrack{t.text("path"), t.number("start"), t.number("dur"), t.boolean("muteOriginal")};
  });
  p.subtitles = readList<montageSubtitleTrack>(r, "subtitles", [](RequestReader& t, const std::string&) {
    return montageSubtitleTrack{t.text("text"),      t.number("start"),    t.number("dur"),
                                t.text("fontColor"), t.integer("fontSize"), t.number("bottomOffset")};
  });
  p.mosaics = readList<montageMosaicTrack>(r, "mosaics", [](RequestReader& t, const std::string& where) {
    montageMosaicTrack m;
    m.id = t.text("id");
    m.start = t.number("start");
    m.dur = t.number("dur");
    m.regions = readRegions(t, "regions", where);
    return m;
  });
  p.bgmTracks = readList<montageBgmTrack>(r, "bgmTracks", [](RequestReader& t, const std::string&) {
    return montageBgmTrack{t.text("path"), t.number("start"), t.number("dur"), t.integer("volume")};
  });
  {
    RequestReader s(r.object("subtitle"), "subtitle.");
    p.subtitle.subtitleMode = s.text("subtitleMode");
    p.subtitle.maskHeight = s.integer("maskHeight");
    p.subtitle.maskAuto = s.integer("maskAuto");
    p.subtitle.videoZoomExtra = s.integer("videoZoomExtra");
    p.subtitle.fontColor = s.text("fontColor");
    p.subtitle.strokeColor = s.text("strokeColor");
    p.subtitle.fontSize = s.integer("fontSize");
    p.subtitle.bottomOffset = s.integer("bottomOffset");
    p.subtitle.previewRefHeight = s.integer("previewRefHeight");
    if (!s.ok()) r.fail(s.error());
  }
  if (!r.ok()) return Error(r.error());
  return p;
}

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
    if (trimCopy(t.text).empty()) continue;
    subtitleSegment c;
    c.Text = t.text;
    c.StartSec = t.start;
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
      b.start_sec = t.start + r.start_sec;
      b.end_sec = t.start + r.end_sec;
      if (!(b.start_sec < b.end_sec)) continue;
      boxes.push_back(std::move(b));
    }
  }
  return boxes;
}

}  // namespace q
