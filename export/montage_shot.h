// One montage shot rendered into one segment file: the picture fitted to the montage's size,
// exactly round(D x rate) frames (the last one held when the source ends early) and the sound
// exactly as long, with whatever overlays lie on the shot.
#pragma once

#include <string>
#include <vector>

#include "media/ffmpeg_paths.h"

#include "core/context.h"
#include "core/error.h"
#include "export/clip_export.h"
#include "export/montage_request.h"

namespace q {

struct MontageShotPlan {
  double D = 0;      // the asked length
  Rate rate;         // the segment's frame rate
  long frames = 0;   // round(D x rate), at least 1
  double length = 0; // frames / rate: the segment's exact length
  long samples = 0;  // the sound's length at 44100 Hz
};

// The shot's length and frame grid; an error for a video stretch that does not run forward.
Result<MontageShotPlan> planMontageShot(const montageShot& shot, const SourceInfo& source, int fps);

// Overlays of the tracks that fall on this shot, already on the shot's own clock.
struct ShotOverlays {
  std::vector<MosaicRegion> boxes;       // measured against the montage's size
  bool subtitles = false;                // a subtitle chain is laid (the settings' band too)
  std::vector<subtitleSegment> cues;
};

struct MontageShotRender {
  std::string ffmpeg, segmentPath, workDir;
  int W = 0, H = 0, fps = 0;
  montageShot shot;
  SourceInfo source;  // the picture's probe: own size, rate, whether it has sound
  MontageShotPlan plan;
  SubtitleSettings subtitle;
  int audioVolume = 0;
  ShotOverlays overlays;
  int encoderThreads = 0;  // 0: the encoder's own choice
  bool pcmSound = false;  // the sound as PCM in a MOV container (for a join that encodes it once)
  bool fromStart = false; // the cut decoded from the film's start, not sought (see renderCut)
};

// The segment's arguments after the program path ("{script}" marks the graph's script) and
// its graph; an error for a shot that names no file.
struct MontageShotCommand {
  std::vector<std::string> args;
  std::string graph;
  std::vector<FfmpegInput> inputs;  // the files args names: held until the command has run
};
Result<MontageShotCommand> buildMontageShotCommand(const MontageShotRender& r);

// The segment; a video cut that holds no picture fails naming its times (renderCut).
Status exportMontageShot(const ContextPtr& ctx, const MontageShotRender& r);

}  // namespace q
