// Readers of the outside programs' output and of audio file headers. They read text and bytes
// that other programs wrote, so each is a linear scan that never trusts a length it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

// The recognised text of the recogniser's standard output: every JSON member "text" with a string
// value, unescaped, trimmed, the empty ones dropped, joined by line feeds; the whole output
// trimmed when there is none.
std::string parseSherpaOnnxOutput(std::string_view out);
// \" \\ \/ \n \t \r \b \f; every other escape stays as it is.
std::string unescapeJSONString(std::string_view s);

// mean_volume and max_volume of ffmpeg's volumedetect report (the first of each that reads as
// "<name>: <number> dB").
struct VolumeLevels {
  double mean = 0;
  double max = 0;
};
std::optional<VolumeLevels> parseVolumeDetect(std::string_view report);
// The gain in dB that lifts the mean towards -16 dB with the peak kept at -1 dB: 0 when below
// 0.5 dB or when the file is silent (peak at or below -90 dB), at most 20.
double gainFromLevels(const VolumeLevels& v);

// Seconds of a WAV file from its first 44 bytes and its size (see getWavDuration).
Result<double> wavDurationFromHeader(std::string_view first44, std::uint64_t fileSize);

// What a stream copy must agree on: codec, sample rate, channels (and bits for PCM).
struct AudioFormat {
  std::string codec;  // "pcm_s16le", "pcm_f32le", "mp3", "mp2", ...
  int sampleRate = 0;
  int channels = 0;
  bool operator==(const AudioFormat&) const = default;
};
// From the "fmt " chunk of a RIFF WAVE file (the first bytes of it).
std::optional<AudioFormat> wavFormat(std::string_view head);
// From the MPEG layer III frame that must open the stream (after an ID3v2 tag); the frame after
// it must be where the first one says.
std::optional<AudioFormat> mpegAudioFormat(std::string_view head);

// 64-bit FNV-1a-like hash with this program's own start value; 16 lower-case hex digits.
std::string fnvHash(std::string_view text);

// Every byte below 128 (invalid UTF-8 counts as not ASCII, which it is then anyway).
bool isPureAscii(std::string_view s);

}  // namespace q
