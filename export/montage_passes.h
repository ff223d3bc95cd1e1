// Passes over a joined montage file, each writing a temporary file beside it and renaming it
// over the file on success: mosaic tracks, subtitle tracks, dubbing, music; and the one sound
// pass that mixes dubbing and music together.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "export/montage_request.h"

namespace q {

// The dubbing graph over input 0's sound; `kept` are the tracks that reach the mix, input k + 1
// each. Empty when none is kept.
std::string buildDubbingGraph(const std::vector<montageAudioTrack>& kept);

// Music chains for the kept tracks (input k + 1 each) on a montage of `length` seconds, with
// their pads in `pads`; tracks left without length get no chain.
std::vector<std::string> buildBgmChains(const std::vector<montageBgmTrack>& kept, double length,
                                        std::vector<std::string>& pads);

Status applyMontageMosaicTracks(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath,
                                const std::vector<montageMosaicTrack>& tracks, int width, int height);
Status mixMontageAudioTracks(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath,
                             const std::vector<montageAudioTrack>& tracks);
Status mixMontageBgmTracks(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath,
                           const std::vector<montageBgmTrack>& tracks, int width, int height);
Status applyMontageOverlays(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& outputPath, int width,
                            int height, const montageExportParams& p);

// The segments joined (the picture copied, the sound encoded) with the dubbing and
// music mixed in, in one run that writes `output`. `length` is the montage's length.
// `dubbing` and `music` tell which tracks reached the mix.
Status joinMontageWithSound(const ContextPtr& ctx, const std::string& ffmpeg, const std::string& concatList,
                            const std::string& output, double length, const std::vector<montageAudioTrack>& audios,
                            const std::vector<montageBgmTrack>& music, bool& dubbing, bool& mixedMusic);

// The tracks whose file exists, in order.
std::vector<montageAudioTrack> keptDubbing(const std::vector<montageAudioTrack>& tracks);
std::vector<montageBgmTrack> keptMusic(const std::vector<montageBgmTrack>& tracks);

}  // namespace q
