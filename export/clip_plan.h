// The clip request and the plan of each shot: its cut, narration, length in whole frames, sound
// path and cues, and where music tracks land once shots are stretched to their narration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "export/joining.h"
#include "export/subtitles.h"

namespace q {

struct clipExportDialogue {
  double appearSec = 0;
  std::string content;
};

struct clipExportShot {
  std::string clipId, shotId, type, videoPath, imagePath, start, end;
  double startSec = 0, endSec = 0, baseEndSec = 0;
  std::string text, audio;
  double audioStartSec = 0;
  std::string highlight;
  std::vector<clipExportDialogue> dialogues;
};

struct clipExportParams {
  std::string inputPath, outputPath, projectDir;
  std::vector<clipExportShot> shots;
  std::vector<clipExportBgmTrack> bgmTracks;
  SubtitleSettings subtitle;
  int audioVolume = 0;
  clipExportOutputParams outputParams;
};

Result<clipExportParams> parseClipExportParams(const std::string& text);

// The first time or rate of the request outside its sane bounds, named by its field and place
// ("第3个分镜的 endSec 超出范围: 2147483648"); none when all are within them.
std::optional<std::string> clipBoundsError(const clipExportParams& p);

// The last path element of a file name from the request, when it is a bare name; else "".
std::string bareAudioName(const std::string& name);

// A frame rate as a fraction.
struct Rate {
  long num = 25, den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
  std::string text() const { return std::to_string(num) + "/" + std::to_string(den); }
};

struct ShotPlan {
  double s = 0, b = 0, o = 0, D = 0, N = 0, E = 0, L = 0, baseLen = 0;
  std::string narrationPath;  // empty: no narration
  bool filmAfter = false, silentHighlight = false, keepFilmSound = false;
  bool firstSlice = false;    // plays [0, L] of a narration that later shots continue
  std::string source;         // the picture's file (the film, the ad's video or the image)
  bool image = false;
  long frames = 0;            // round(L * rate), at least 1
  double length = 0;          // frames / rate: the piece's exact length
  long samples = 0;           // the sound's exact length at 44100 Hz
};

// Is shot `k` the first slice of a narration that a later shot plays from an offset?
bool isFirstSlice(const std::vector<clipExportShot>& shots, std::size_t k);

// The plan of one shot; `narrationDuration` is the probed length of its narration file (<= 0
// when unknown), `narrationPath` the file (empty when absent).
ShotPlan planShot(const clipExportShot& shot, const std::string& inputPath, const std::string& narrationPath,
                  double narrationDuration, bool firstSlice, const Rate& rate);

// Narration cues, then a silent highlight's dialogue cues.
std::vector<subtitleSegment> shotCues(const clipExportShot& shot, const ShotPlan& p);
// The dialogue cues of the film-sound passage after the narration.
std::vector<subtitleSegment> passageDialogueCues(const std::vector<clipExportDialogue>& dialogues, const ShotPlan& p);

// This shot's film-sound interval at clip time t, if any.
bool filmSoundInterval(const ShotPlan& p, double t, DuckInterval& out);

// A time of the page's timeline (shots counted endSec - startSec) on the finished clip's.
double mapClipTime(double t, const std::vector<double>& pageLengths, const std::vector<double>& pieceLengths);

}  // namespace q
