// The stand-in voices' sound: a plain PCM WAV of a sine tone, and how long a line lasts when a
// stand-in speaks it. The speech-program stand-in and the fake back end's voices share it, so a
// narration made either way is heard and fits its line alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

namespace standin {

inline void le16(std::string& b, unsigned v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>((v >> 8) & 0xff);
}
inline void le32(std::string& b, unsigned v) {
  le16(b, v & 0xffff);
  le16(b, v >> 16);
}

// A plain 44-byte-header PCM WAV.
inline std::string wavHeader(unsigned rate, unsigned channels, unsigned dataBytes) {
  std::string h = "RIFF";
  le32(h, 36 + dataBytes);
  h += "WAVEfmt ";
  le32(h, 16);
  le16(h, 1);
  le16(h, channels);
  le32(h, rate);
  le32(h, rate * channels * 2);
  le16(h, channels * 2);
  le16(h, 16);
  h += "data";
  le32(h, dataBytes);
  return h;
}

// A 16 kHz mono WAV of a `hertz` tone lasting exactly `seconds`, faded in and out over 10 ms so
// that the joins between narrations do not click.
inline std::string toneWav(double seconds, double hertz = 440) {
  const unsigned rate = 16000;
  const unsigned samples = seconds > 0 ? static_cast<unsigned>(std::llround(seconds * rate)) : 0;
  const unsigned fade = rate / 100;
  std::string data;
  data.reserve(samples * 2);
  for (unsigned i = 0; i < samples; ++i) {
    const double edge = std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(samples - 1 - i) / fade});
    const int v = static_cast<int>(std::lround(8000 * edge * std::sin(2 * M_PI * hertz * i / rate)));
    le16(data, static_cast<unsigned>(v) & 0xffff);
  }
  return wavHeader(rate, 1, static_cast<unsigned>(data.size())) + data;
}

// A stand-in speaks a quarter second a character (UTF-8 continuation bytes not counted), one
// second at least.
inline double lineSeconds(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return std::max(1.0, 0.25 * static_cast<double>(n));
}

}  // namespace standin
