// The readers of the speech programs' output, of ffmpeg's level report and of audio headers.
#include <gtest/gtest.h>

#include <string>

#include "speech/local_tts.h"
#include "speech/materials.h"
#include "speech/concat.h"
#include "speech/parsers.h"
#include "speech/recording.h"

using namespace q;

TEST(SherpaOutput, TextMembersJoinedAndUnescaped) {
  struct Case {
    std::string out, want;
  };
  const Case cases[] = {
      {"{\"text\": \"你好\", \"tokens\": [\"你\", \"好\"]}", "你好"},
      {"log line\n{\"text\":\"一\"}\n{ \"text\" :  \" 二 \" }\n", "一\n二"},
      {"{\"text\": \"\"}\n{\"text\": \"   \"}\n{\"text\": \"三\"}", "三"},
      {"  no json at all \n", "no json at all"},
      {"{\"text\": \"\\u4e2d \\\"q\\\" a\\\\b c\\/d\\n\"}", "\\u4e2d \"q\" a\\b c/d"},
      // A value that never closes is no member; an escaped newline stops the member.
      {"{\"text\": \"open", "{\"text\": \"open"},
      {"{\"text\": \"a\\\n\"} {\"text\": \"b\"}", "b"},
      // "text" as part of another value is still a member name the way the pattern reads it.
      {"{\"x\":\"text\",\"text\":\"v\"}", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSherpaOnnxOutput(c.out), c.want) << c.out;
}

TEST(SherpaOutput, LongValuesAreReadLinearly) {
  // 20,000 characters overflow std::regex and PCRE2's JIT; a megabyte must still be read.
  std::string value;
  while (value.size() < (1u << 20)) value += "ab\\\"cd";
  const std::string out = "{\"text\": \"" + value + "\", \"tokens\": []}";
  const std::string got = parseSherpaOnnxOutput(out);
  EXPECT_EQ(got.size(), value.size() / 6 * 5);
  EXPECT_EQ(got.substr(0, 6), "ab\"cda");
}

TEST(SherpaOutput, UnescapeKeepsUnknownEscapes) {
  EXPECT_EQ(unescapeJSONString("\\\"\\\\\\/\\n\\t\\r\\b\\f"), "\"\\/\n\t\r\b\f");
  EXPECT_EQ(unescapeJSONString("\\u0041\\x"), "\\u0041\\x");
  EXPECT_EQ(unescapeJSONString("end\\"), "end\\");
  EXPECT_EQ(unescapeJSONString("\\\\n"), "\\n");
}

TEST(Levelling, GainRule) {
  struct Case {
    double mean, max, gain;
  };
  const Case cases[] = {
      {-20, -6, 4},      {-10, -3, 0},    {-30, -12, 11},  {-91, -80, 20},  {-16.4, -10, 0},
      {-16.5, -10, 0.5}, {-50, -30, 20},  {-20, -1.2, 0},  {-30, -0.5, 0},  {-78, -70, 20},
      // Silence: a peak at or below -90 dB is never lifted.
      {-91, -91, 0},     {-95, -90, 0},   {-95, -89.9, 20},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(gainFromLevels({c.mean, c.max}), c.gain) << c.mean << " / " << c.max;
  }
}

TEST(Levelling, VolumedetectReport) {
  auto v = parseVolumeDetect(
      "[Parsed_volumedetect_0 @ 0x1] n_samples: 88200\n[Parsed_volumedetect_0 @ 0x1] mean_volume: -21.5 dB\n"
      "[Parsed_volumedetect_0 @ 0x1] max_volume: -18.1 dB\n");
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(v->mean, -21.5);
  EXPECT_DOUBLE_EQ(v->max, -18.1);
  EXPECT_FALSE(parseVolumeDetect("mean_volume: -inf dB\nmax_volume: -inf dB\n"));
  EXPECT_FALSE(parseVolumeDetect("mean_volume: -20 dB\n"));
  // The first line that fits the form counts; a number that does not read is no level.
  v = parseVolumeDetect("mean_volume: x dB mean_volume:  -7 dB max_volume:-3dB");
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(v->mean, -7);
  EXPECT_DOUBLE_EQ(v->max, -3);
  EXPECT_FALSE(parseVolumeDetect("mean_volume: 1.2.3 dB max_volume: -3 dB"));
}

namespace {

std::string wavHead(unsigned rate, unsigned ch, unsigned bits, unsigned data, unsigned tag = 1) {
  std::string h = "RIFF";
  auto le = [&](unsigned v, int n) {
    for (int i = 0; i < n; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le(36 + data, 4);
  h += "WAVEfmt ";
  le(16, 4);
  le(tag, 2);
  le(ch, 2);
  le(rate, 4);
  le(rate * ch * bits / 8, 4);
  le(ch * bits / 8, 2);
  le(bits, 2);
  h += "data";
  le(data, 4);
  return h;
}

}  // namespace

TEST(WavHeader, Duration) {
  EXPECT_DOUBLE_EQ(*wavDurationFromHeader(wavHead(22050, 1, 16, 44100), 44 + 44100), 1.0);
  EXPECT_DOUBLE_EQ(*wavDurationFromHeader(wavHead(16000, 2, 16, 64000), 64044), 1.0);
  // A chunk before the data that pushes it beyond byte 44: the 16 kHz mono rule.
  std::string withList = wavHead(44100, 2, 16, 0).substr(0, 36) + "LIST" + std::string("\x1a\0\0\0", 4);
  EXPECT_DOUBLE_EQ(*wavDurationFromHeader(withList, 44 + 32000 * 3), 3.0);
  EXPECT_EQ(wavDurationFromHeader("RIFX....WAVE", 100).error().message(), "not a WAV file");
  EXPECT_EQ(wavDurationFromHeader(wavHead(0, 1, 16, 100), 144).error().message(), "invalid sample rate or channels");
  // Sizes near 2^32 and huge rates neither overflow nor divide by zero.
  EXPECT_GT(*wavDurationFromHeader(wavHead(0xffffffffu, 0xffff, 16, 0xffffffffu), 1000), 0);
  std::string huge = wavHead(8000, 1, 16, 0).substr(0, 12) + "junk" + std::string("\xff\xff\xff\xff", 4);
  EXPECT_TRUE(wavDurationFromHeader(huge, 20).ok());
  // A short file: missing bytes count as zero.
  EXPECT_EQ(wavDurationFromHeader("RIFF", 4).error().message(), "not a WAV file");
}

TEST(AudioFormats, WavAndMpegHeaders) {
  auto w = wavFormat(wavHead(16000, 1, 16, 10));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (AudioFormat{"pcm_s16le", 16000, 1}));
  EXPECT_EQ(wavFormat(wavHead(44100, 2, 24, 10))->codec, "pcm_s24le");
  EXPECT_EQ(wavFormat(wavHead(48000, 2, 32, 10, 3))->codec, "pcm_f32le");
  EXPECT_FALSE(wavFormat("RIFF\0\0\0\0WAVE"));
  // MPEG-1 layer III 44.1 kHz joint stereo, MPEG-2 layer III 24 kHz mono, after an ID3 tag.
  const std::string mp1 = std::string("\xff\xfb\x90\x44", 4);
  EXPECT_EQ(*mpegAudioFormat(mp1), (AudioFormat{"mp3", 44100, 2}));
  const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x05", 10) + "abcde";
  EXPECT_EQ(*mpegAudioFormat(id3 + std::string("\xff\xf3\x84\xc4", 4)), (AudioFormat{"mp3", 24000, 1}));
  EXPECT_FALSE(mpegAudioFormat(std::string("\xff\xff\xff\xff", 4)));
  EXPECT_FALSE(mpegAudioFormat("plain text"));
  // A frame header that is not followed by a frame where it says is a chance match.
  std::string twoFrames = mp1 + std::string(413, '\0') + mp1;
  EXPECT_EQ(twoFrames.size(), 417u + 4u);
  EXPECT_TRUE(mpegAudioFormat(twoFrames));
  EXPECT_FALSE(mpegAudioFormat(mp1 + std::string(413, '\0') + "junk"));
  EXPECT_FALSE(mpegAudioFormat("x" + mp1));
}

TEST(Names, HashesExtensionsListLines) {
  EXPECT_EQ(fnvHash(""), "14650fb0739d0383");
  EXPECT_EQ(fnvHash("abc"), "e16801510db89efd");
  EXPECT_EQ(normaliseMaterialExt("  .OGG "), "ogg");
  EXPECT_EQ(normaliseMaterialExt(""), "mp3");
  EXPECT_EQ(normaliseMaterialExt("."), "mp3");
  EXPECT_EQ(recordingTargetName("take1.webm"), "take1.mp3");
  EXPECT_EQ(recordingTargetName("rec_1700000000000"), "rec_1700000000000.mp3");
  EXPECT_EQ(recordingTargetName("a/b\\shot_12.MP3"), "shot_12.MP3");
  EXPECT_EQ(concatListLine("/proc/7/fd/12"), "file '/proc/7/fd/12'\n");
  EXPECT_EQ(concatListLine("/a/it's.mp3"), "file '/a/it'\\''s.mp3'\n");
  EXPECT_TRUE(isPureAscii("/tmp/a b"));
  EXPECT_FALSE(isPureAscii("/tmp/模型"));
  EXPECT_FALSE(isPureAscii("\xff"));
}
