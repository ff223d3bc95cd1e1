// One shot of the clip export: its picture rendered by one ffmpeg run (cut, fitted, subtitled,
// scaled and at the clip's rate, exactly `frames` frames) encoded once at the output parameters,
// and its sound as inputs and a graph of the clip's one sound run, exactly as long.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "export/clip_plan.h"
#include "export/joining.h"
#include "export/source_frame.h"

namespace q {

struct ShotRender {
  std::string ffmpeg;
  ShotPlan plan;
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

// The picture's run: its graph (to [vout]) and arguments.
struct ShotCommand {
  std::vector<std::string> args;  // after the program path, the script path marked by "{script}"
  std::string graph;
};

ShotCommand buildShotCommand(const ShotRender& r);

// The shot's sound: its inputs, numbered from `firstInput`, and its graph ending in [label].
ShotSound buildShotSound(const ShotRender& r, int firstInput, const std::string& label);

// The piece; a cut that holds no picture fails naming its times (renderCut).
Status exportOneShot(const ContextPtr& ctx, const ShotRender& r);

}  // namespace q
