// One shot of the clip export: its picture rendered by one ffmpeg run (cut, fitted, subtitled,
// scaled and at the clip's rate, exactly `frames` frames) encoded once at the output parameters,
// and its sound as inputs and a graph of the clip's one sound run, exactly as long.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"
#include "export/clip_plan.h"
#include "export/joining.h"
#include "export/source_frame.h"

namespace q {

struct ShotRender {
  std::string ffmpeg;
  ShotPlan plan;                        // its narrationPath: the narration as its user knows it
  std::optional<BeneathPath> narration;  // the narration's file in the project's audio folder
  SourceInfo source;         // the picture's probe (its frame filters)
  bool sourceHasAudio = true;
  bool fromStart = false;    // the cut decoded from the film's start, not sought (see renderCut)
  std::vector<subtitleSegment> cues;
  std::vector<clipExportDialogue> dialogues;
  SubtitleSettings subtitle;
  int W = 0, H = 0;          // the film's frame size (0: unknown)
  int outW = 0, outH = 0;    // the finished clip's size when it differs (outW 0: follow the aspect)
  Rate rate;
  int audioVolume = 0;
  double gainDb = 0;         // narration levelling
  std::vector<std::string> videoCodecArgs;
  int encoderThreads = 0;    // 0: the encoder's own choice
  std::string videoOut, workDir;
};

// The files a run of the shot reads, opened and checked, and the arguments naming them
// ("file:/proc/<pid>/fd/<n>"; empty where the run reads none): `held` keeps them open, and
// shownText writes them as their users know them, until the run has ended.
struct ShotInputs {
  std::string picture;    // the picture's source (the film, the ad's video or the still)
  std::string filmSound;  // the same source for the sound, when the shot's sound plays it
  std::string narration;
  std::vector<FfmpegInput> held;
};
// The picture run's input, or the sound run's; an error names the file and why it cannot be read.
Result<ShotInputs> openShotPicture(const ShotRender& r);
Result<ShotInputs> openShotSound(const ShotRender& r);

// The picture's run: its graph (to [vout]) and arguments.
struct ShotCommand {
  std::vector<std::string> args;  // after the program path, the script path marked by "{script}"
  std::string graph;
};

ShotCommand buildShotCommand(const ShotRender& r, const ShotInputs& in);

// The shot's sound: its inputs, numbered from `firstInput`, and its graph ending in [label]. The
// inputs are `in`'s (openShotSound), which the run must hold.
ShotSound buildShotSound(const ShotRender& r, const ShotInputs& in, int firstInput, const std::string& label);

// The piece; a cut that holds no picture fails naming its times (renderCut).
Status exportOneShot(const ContextPtr& ctx, const ShotRender& r);

}  // namespace q
