// Time limits, waits and caps of the speech work. Process-wide and adjustable so that tests need
// not wait for them; the program never changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace q {

struct SpeechLimits {
  std::chrono::milliseconds joinLimit{60 * 1000};              // both attempts of one join
  std::chrono::milliseconds materialDownload{120 * 1000};      // one material download
  std::uint64_t materialMaxBytes = 512ull << 20;               // a material larger than this is refused
  std::chrono::milliseconds ttsLimit{10 * 60 * 1000};          // one synthesis run
  std::chrono::milliseconds extractLimit{10 * 60 * 1000};      // sound extraction of a transcription
  std::chrono::milliseconds recogniseLimit{30 * 60 * 1000};    // recognition of a transcription
  std::chrono::milliseconds transcribeCancelWait{300};         // CancelTranscribeVideo waits this long
  int pieceSeconds = 25;                                       // recognition piece length
};

SpeechLimits& speechLimits();

// The largest synthesis read back from the synthesiser's output (ten minutes of 48 kHz stereo
// take a fifth of it).
inline constexpr std::size_t kSynthesisMaxBytes = std::size_t{256} << 20;
// The largest speakers list of a synthesis model.
inline constexpr std::size_t kSpeakersListMaxBytes = std::size_t{1} << 20;

}  // namespace q
