// The montage export's request: shots laid end to end and the tracks over them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "export/mosaic.h"
#include "export/subtitles.h"

namespace q {

struct montageShot {
  std::string type, inputPath, imagePath;
  double srcStart = 0, srcEnd = 0, dur = 0;
  std::vector<MosaicRegion> mosaic;
  std::string text, audioPath;
};

struct montageAudioTrack {
  std::string path;
  double start = 0, dur = 0;
  bool muteOriginal = false;
};

struct montageSubtitleTrack {
  std::string text;
  double start = 0, dur = 0;
  std::string fontColor;
  int fontSize = 0;
  double bottomOffset = 0;
};

struct montageMosaicTrack {
  std::string id;
  double start = 0, dur = 0;
  std::vector<MosaicRegion> regions;
};

struct montageBgmTrack {
  std::string path;
  double start = 0, dur = 0;
  int volume = 0;
};

struct montageExportParams {
  std::string inputPath, outputPath, workDir;
  std::vector<montageShot> shots;
  std::vector<montageAudioTrack> audios;
  std::vector<montageSubtitleTrack> subtitles;
  std::vector<montageMosaicTrack> mosaics;
  std::vector<montageBgmTrack> bgmTracks;
  int width = 0, height = 0, fps = 0;
  SubtitleSettings subtitle;
  int audioVolume = 0;
};

Result<montageExportParams> parseMontageExportParams(const std::string& text);

// The first time, length or rate of the request outside its sane bounds, named by its field
// and place ("第3个镜头的 dur 超出范围: 2147483648"); none when all are within them.
std::optional<std::string> montageBoundsError(const montageExportParams& p);

// Every file the request reads (empty entries left out).
std::vector<std::string> montageInputs(const montageExportParams& p);

// A subtitle or dubbing track's length: "dur", or 5 s when it is 0 or less.
inline double trackLength(double dur) { return dur > 0 ? dur : 5; }

// The usable subtitle tracks as cues on the montage's clock.
std::vector<subtitleSegment> montageSubtitleCues(const std::vector<montageSubtitleTrack>& tracks);
// The mosaic tracks' boxes on the montage's clock; boxes whose window is empty are dropped.
std::vector<MosaicRegion> flattenMosaicTracks(const std::vector<montageMosaicTrack>& tracks);

}  // namespace q
