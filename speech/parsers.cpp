/*
 * Turns text and bytes already in memory into values: recogniser output into a transcript,
 * ffmpeg's volume report into levels and then a gain, and the first bytes of WAV and MP3 files
 * into a duration or format. Nothing here opens a file or keeps state between calls, so the header
 * readers see only as much as the caller passes in. Input that does not fit mostly gives nullopt
 * or an Error; recogniser output without a text member comes back trimmed instead.
 */
#include "speech/parsers.h"

#include <cstdio>

#include "core/numbers.h"

namespace q {

namespace {

// The white space of the recogniser's JSON and of ffmpeg's report lines.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads byte by byte, so neither alignment nor the machine's byte order matters. Past the end it
// gives 0, which looks like a real zero: callers that must tell the two apart check the bounds
// first.
std::uint32_t le32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The value of `"text"\s*:\s*"((?:[^"\\]|\\.)*)"` starting at the opening quote of the member
// name `at`: the end of the value's closing quote, or npos when it does not fit there; `stop`
// tells the caller that no later start can fit either.
std::size_t valueAt(std::string_view s, std::size_t at, std::size_t& valBegin, std::size_t& valEnd, bool& stop) {
  static constexpr std::string_view kName = "\"text\"";
  std::size_t i = at + kName.size();
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  ++i;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  valBegin = ++i;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      valEnd = i;
      return i + 1;
    }
    // A backslash and the character after it are skipped as a pair, so the quote in a\"b does not
    // end the value.
    if (c == '\\') {
      // "." of the original pattern: any character but a line feed.
      if (i + 1 >= s.size()) break;
      if (s[i + 1] == '\n') return std::string_view::npos;
      i += 2;
      continue;
    }
    ++i;
  }
  // The value runs to the end: every quote inside it is escaped, so no later member name can
  // start inside it either.
  stop = true;
  return std::string_view::npos;
}

}  // namespace

std::string unescapeJSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char r = 0;
    switch (s[i + 1]) {
      case '"': r = '"'; break;
      case '\\': r = '\\'; break;
      case '/': r = '/'; break;
      case 'n': r = '\n'; break;
      case 't': r = '\t'; break;
      case 'r': r = '\r'; break;
      case 'b': r = '\b'; break;
      case 'f': r = '\f'; break;
      default: break;
    }
    // No escape above maps to NUL, so 0 can mean "unknown". Only the backslash is copied here; the
    // next turn copies the character after it.
    if (r == 0) {
      out += s[i];
      continue;
    }
    out += r;
    ++i;
  }
  return out;
}

std::string parseSherpaOnnxOutput(std::string_view out) {
  static constexpr std::string_view kName = "\"text\"";
  std::string joined;
  bool any = false;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t at = out.find(kName, pos);
    if (at == std::string_view::npos) break;
    std::size_t vb = 0, ve = 0;
    bool stop = false;
    const std::size_t end = valueAt(out, at, vb, ve, stop);
    if (end == std::string_view::npos) {
      if (stop) break;
      // Only this start failed, for instance a "text" that is a value and not a member name; the
      // search goes on one character later.
      pos = at + 1;
      continue;
    }
    any = true;
    const std::string v = trimCopy(unescapeJSONString(out.substr(vb, ve - vb)));
    if (!v.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += v;
    }
    pos = end;
  }
  // `any` separates two empty results: members that were all blank give "", while output with no
  // text member at all is returned whole, trimmed.
  if (!any) return trimCopy(out);
  return joined;
}

namespace {

// The first "<name>\s*(-?[0-9.]+)\s*dB" of the report.
std::optional<double> levelOf(std::string_view report, std::string_view name) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = report.find(name, pos);
    if (at == std::string_view::npos) return std::nullopt;
    // Set before the number is checked, so that each `continue` below looks for a later
    // occurrence: "mean_volume: -inf dB" has no digits and is passed over.
    pos = at + 1;
    std::size_t i = at + name.size();
    while (i < report.size() && isBlank(report[i])) ++i;
    const std::size_t numBegin = i;
    if (i < report.size() && report[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < report.size() && ((report[i] >= '0' && report[i] <= '9') || report[i] == '.')) ++i;
    if (i == digits) continue;
    const std::size_t numEnd = i;
    while (i < report.size() && isBlank(report[i])) ++i;
    if (report.substr(i, 2) != "dB") continue;
    // The pattern matched: a number that does not read (1.2.3) is no level at all.
    return parseDouble(report.substr(numBegin, numEnd - numBegin));
  }
}

}  // namespace

// Each level is searched from the start of the report, so their order does not matter, but both
// must be found.
std::optional<VolumeLevels> parseVolumeDetect(std::string_view report) {
  auto mean = levelOf(report, "mean_volume:");
  auto max = levelOf(report, "max_volume:");
  if (!mean || !max) return std::nullopt;
  return VolumeLevels{*mean, *max};
}

double gainFromLevels(const VolumeLevels& v) {
  // Digital silence reads about -91 dB: lifting it would only re-encode it at every pass.
  if (v.max <= -90) return 0;
  const double toMean = -16 - v.mean;
  const double toPeak = -1 - v.max;
  // The smaller lift wins so that the peak stays within its bound: mean -23.5 and max -6 allow 7.5
  // and 5 dB, which gives 5.
  const double gain = toMean < toPeak ? toMean : toPeak;
  // The negated test also turns a negative gain or a NaN into 0: a loud file is never lowered, and
  // a lift under half a dB is not worth a re-encode.
  if (!(gain >= 0.5)) return 0;
  if (gain > 20) return 20;
  return gain;
}

Result<double> wavDurationFromHeader(std::string_view head, std::uint64_t fileSize) {
  // Padded with zeros to 44 bytes so that the fixed offsets below can be read even from a shorter
  // head.
  std::string h(head.substr(0, 44));
  h.resize(44, '\0');
  if (h.compare(0, 4, "RIFF") != 0 || h.compare(8, 4, "WAVE") != 0) return Error("not a WAV file");
  std::uint64_t pos = 12;
  while (pos + 8 <= 44) {
    const std::string_view id(h.data() + pos, 4);
    const std::uint64_t size = le32(h, static_cast<std::size_t>(pos + 4));
    if (id == "data") {
      // Rate and channels are read at fixed places, which relies on "fmt " being the first chunk.
      // Two bytes per sample are assumed: 64000 data bytes at 16000 Hz mono give 2 seconds.
      const std::uint64_t rate = le32(h, 24);
      const std::uint64_t channels = le16(h, 22);
      if (rate == 0 || channels == 0) return Error("invalid sample rate or channels");
      return static_cast<double>(size) / static_cast<double>(rate * channels * 2);
    }
    // RIFF chunks of odd size are followed by a pad byte that their size leaves out. The sum is
    // 64-bit, so a huge size ends the loop and cannot wrap round.
    pos += 8 + size + (size % 2);
  }
  // Reached when no "data" header begins within the first 36 bytes; the length is then estimated
  // from the file size alone, 32044 bytes giving 1 second.
  return (static_cast<double>(static_cast<std::int64_t>(fileSize) - 44)) / 32000.0;
}

std::optional<AudioFormat> wavFormat(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  std::uint64_t pos = 12;
  while (pos + 8 <= head.size()) {
    const std::string_view id = head.substr(static_cast<std::size_t>(pos), 4);
    const std::uint64_t size = le32(head, static_cast<std::size_t>(pos + 4));
    if (id == "fmt ") {
      const std::size_t b = static_cast<std::size_t>(pos + 8);
      if (size < 16 || b + 16 > head.size()) return std::nullopt;
      unsigned tag = le16(head, b);
      const int channels = le16(head, b + 2);
      const std::uint32_t rate = le32(head, b + 4);
      const int bits = le16(head, b + 14);
      // 0xFFFE marks the extensible format, whose real tag is the first two bytes of the
      // sub-format, 24 bytes into the chunk. If the head ends before it, the tag stays 0xFFFE.
      if (tag == 0xFFFE && size >= 40 && b + 26 <= head.size()) tag = le16(head, b + 24);
      AudioFormat f;
      f.sampleRate = rate > 0x7fffffffu ? 0 : static_cast<int>(rate);
      f.channels = channels;
      // Spelled like ffmpeg's codec names: tag 1 with 16 bits gives pcm_s16le, tag 3 with 32 bits
      // pcm_f32le. 8-bit PCM in WAV is unsigned, hence its own case. Other tags get a label such
      // as wav_17_4.
      if (tag == 1) f.codec = bits == 8 ? "pcm_u8" : "pcm_s" + std::to_string(bits) + "le";
      else if (tag == 3) f.codec = "pcm_f" + std::to_string(bits) + "le";
      else f.codec = "wav_" + std::to_string(tag) + "_" + std::to_string(bits);
      if (f.sampleRate <= 0 || f.channels <= 0) return std::nullopt;
      return f;
    }
    pos += 8 + size + (size % 2);
  }
  return std::nullopt;
}

namespace {

struct MpegHeader {
  int version = 0;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  int sampleRate = 0;
  int channels = 0;
  std::size_t frameBytes = 0;
};

// A layer III frame header at `p` (free-format and reserved values refused).
std::optional<MpegHeader> layer3Header(const unsigned char* p) {
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kKbps1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kKbps2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  // Reads p[0] to p[3] unchecked: the caller makes sure that four bytes are there.
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (p[1] >> 3) & 3;
  const int layer = (p[1] >> 1) & 3;
  const int bitrate = p[2] >> 4;
  const int rateIndex = (p[2] >> 2) & 3;
  if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rateIndex == 3) return std::nullopt;
  MpegHeader h;
  h.version = version;
  h.sampleRate = kRates[rateIndex] / (version == 3 ? 1 : version == 2 ? 2 : 4);
  h.channels = (p[3] >> 6) == 3 ? 1 : 2;
  const int kbps = version == 3 ? kKbps1[bitrate] : kKbps2[bitrate];
  const int padding = (p[2] >> 1) & 1;
  // The division rounds down before the padding byte is added: MPEG-1 at 128 kbps and 44100 Hz
  // gives 417 bytes, or 418 with padding.
  h.frameBytes = static_cast<std::size_t>((version == 3 ? 144000 : 72000) * kbps / h.sampleRate + padding);
  return h;
}

}  // namespace

std::optional<AudioFormat> mpegAudioFormat(std::string_view head) {
  std::size_t i = 0;
  if (head.size() >= 10 && head.substr(0, 3) == "ID3") {
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    // The tag size holds seven bits per byte and leaves out the 10-byte header and the optional
    // footer: size bytes 0, 0, 2, 1 mean 257, so audio starts at 267.
    const std::size_t tag = (static_cast<std::size_t>(p[6] & 0x7f) << 21) | ((p[7] & 0x7f) << 14) |
                            ((p[8] & 0x7f) << 7) | (p[9] & 0x7f);
    i = 10 + tag + ((p[5] & 0x10) != 0 ? 10 : 0);
  }
  // The stream must open with a frame, and the next frame must follow where the first one says:
  // a chance match inside other data is no MP3 (and a wrong guess would stream-copy garbage).
  if (i + 4 > head.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(head.data() + i);
  auto first = layer3Header(p);
  if (!first || first->frameBytes < 4) return std::nullopt;
  const std::size_t next = i + first->frameBytes;
  // When the head ends before the second frame, the first header alone decides. A tag longer than
  // the head gives nullopt above, so the caller must pass enough bytes to get past cover art.
  if (next + 4 <= head.size()) {
    auto second = layer3Header(reinterpret_cast<const unsigned char*>(head.data() + next));
    if (!second || second->version != first->version || second->sampleRate != first->sampleRate) return std::nullopt;
  }
  return AudioFormat{"mp3", first->sampleRate, first->channels};
}

std::string fnvHash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits, zero-padded, and the closing NUL: the result has the same length for every
  // text.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

bool isPureAscii(std::string_view s) {
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and pass
  // the test. Empty text counts as ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace q
