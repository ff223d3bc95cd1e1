// The readers of the recogniser's output, ffmpeg's volumedetect report and WAV/MPEG headers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "speech/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)q::parseSherpaOnnxOutput(text);
  (void)q::unescapeJSONString(text);
  if (auto v = q::parseVolumeDetect(text)) (void)q::gainFromLevels(*v);
  // The file size comes from the input too, so sizes near the 64-bit edges are tried.
  std::uint64_t fileSize = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) fileSize = fileSize << 8 | data[i];
  (void)q::wavDurationFromHeader(text, fileSize);
  (void)q::wavDurationFromHeader(text.substr(size > 8 ? 8 : size), size);
  (void)q::wavFormat(text);
  (void)q::mpegAudioFormat(text);
  (void)q::fnvHash(text);
  return 0;
}
