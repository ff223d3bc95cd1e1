// Loudness levelling of the project's narration and the joins of two narration files, on real
// ffmpeg and generated sound.
#include <sys/stat.h>

#include "core/base64.h"
#include "core/file_recovery.h"
#include "speech/audio_files.h"
#include "speech/concat.h"
#include "shell/projects.h"
#include "speech/loudness.h"
#include "tests/speech/speech_support.h"
#include "tests/support/in_processes.h"
#include "tests/support/link_swap.h"

namespace q::testing {
namespace {

// Both figures are dB as volumedetect prints them: the average level and the highest peak. The
// levelling tests need the pair, because the lift a file should get is limited by whichever of the
// two reaches its target first.
struct Levels {
  double mean = 0, max = 0;
};

Levels measure(const fs::path& p) {
  // The filter passes the sound through and reports on stderr, so the null output only serves to
  // make ffmpeg decode the whole file; the figures are then picked out of the error text.
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-i", p.string(), "-af", "volumedetect", "-f", "null", "-"};
  auto r = runProcess(o);
  Levels l;
  auto read = [&](const std::string& key) {
    const auto at = r.err.find(key);
    // The key ends just before the number and atof stops at the first character that is no part of
    // it, so "mean_volume: -30.5 dB" gives -30.5. A key that is not found reads as 0.
    return at == std::string::npos ? 0.0 : std::atof(r.err.c_str() + at + key.size());
  };
  l.mean = read("mean_volume: ");
  l.max = read("max_volume: ");
  return l;
}

// The length of the sound as a decoder sees it (a broken join decodes short or long).
double decodedSeconds(const fs::path& p) {
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-i", p.string(), "-f", "null", "-"};
  auto r = runProcess(o);
  // ffmpeg repeats its progress line while it works, so only the last "time=" tells the full
  // length.
  const auto at = r.err.rfind("time=");
  // No length can be negative, so a file without any progress line fails every comparison with an
  // expected length.
  if (at == std::string::npos) return -1;
  int h = 0, m = 0;
  double s = 0;
  // The 5 skips "time=" itself: "time=00:01:02.50" gives h 0, m 1, s 2.5, which makes 62.5
  // seconds.
  std::sscanf(r.err.c_str() + at + 5, "%d:%d:%lf", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

// Tells whether a file was touched: one put in place by a rename shows another inode, one
// rewritten in place another modification time. Equal stamps mean neither happened.
struct Stamp {
  ino_t ino = 0;
  std::int64_t mtime = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Seconds are scaled to nanoseconds in 64 bits, so two writes within the same second still
  // differ: 2 s and 5 ns become 2000000005.
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

using Levelling = SpeechTest;

TEST_F(Levelling, ProjectPassLevelsNarrationOnceAndOnlyIt) {
  place("quiet.mp3", "shot_1.mp3");
  place("tone_16k_mono.wav", "shot_2.WAV");
  place("quiet.mp3", "merged_a.mp3");
  place("quiet.mp3", "bgm_7.mp3");
  // Differs from the first file only in the case of its first letter, so the test needs a file
  // system that tells case apart.
  place("quiet.mp3", "Shot_1.mp3");
  place("quiet.mp3", "rec.mp3");
  // Serves as the starting level of the untouched files below as well, since they are copies of
  // the same fixture.
  const Levels before = measure(audio() / "shot_1.mp3");
  auto r = parsed(NormalizeProjectTtsAudio(project));
  ASSERT_TRUE(r["success"]) << r;
  // These are shot_1.mp3, shot_2.WAV and merged_a.mp3: the prefix must match in lower case, while
  // the extension may be in capitals.
  EXPECT_EQ(r["normalized"], 3);
  // Lifted by min(-16 - mean, -1 - max) dB, as 44.1 kHz stereo in the file's own format.
  const Levels after = measure(audio() / "shot_1.mp3");
  // With a mean of -30 and a peak of -12, for example, the lift is min(14, 11) = 11 dB: the peak
  // would pass -1 before the mean reached -16. The tolerance leaves room for the MP3 encode.
  EXPECT_NEAR(after.mean - before.mean, std::min(-16 - before.mean, -1 - before.max), 1.0);
  const StreamInfo mp3 = probeStream((audio() / "shot_1.mp3").string());
  EXPECT_EQ(mp3.codec, "mp3");
  EXPECT_EQ(mp3.channels, 2);
  EXPECT_EQ(mp3.sampleRate, 44100);
  const StreamInfo wav = probeStream((audio() / "shot_2.WAV").string());
  EXPECT_EQ(wav.codec, "pcm_s16le");
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.sampleRate, 44100);
  EXPECT_NEAR(wav.duration, 1.0, 0.05);
  for (const char* untouched : {"bgm_7.mp3", "Shot_1.mp3", "rec.mp3"}) {
    EXPECT_NEAR(measure(audio() / untouched).mean, before.mean, 0.2) << untouched;
  }
  // A second pass touches no file.
  std::map<std::string, Stamp> stamps;
  // The walk takes in the levelling record too, so a second pass that merely rewrote the record
  // would also fail.
  for (const auto& e : fs::directory_iterator(audio())) stamps[e.path().filename().string()] = stampOf(e.path());
  r = parsed(NormalizeProjectTtsAudio(project));
  EXPECT_EQ(r["normalized"], 0);
  for (const auto& [name, st] : stamps) EXPECT_EQ(stampOf(audio() / name), st) << name;
  for (const auto& e : fs::directory_iterator(audio())) {
    EXPECT_EQ(e.path().filename().string().find(".norm"), std::string::npos);
  }
}

TEST_F(Levelling, NoiseFloorAndSilenceAreNotLiftedAgainAndAgain) {
  place("noise78.mp3", "shot_n.mp3");
  place("silence.wav", "shot_s.wav");
  const Levels noise = measure(audio() / "shot_n.mp3");
  const Stamp silence = stampOf(audio() / "shot_s.wav");
  // Four openings of the screen.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(parsed(NormalizeProjectTtsAudio(project))["success"]);
  // After four passes the file is one lift of 20 dB above its start. The gain is capped there, so
  // noise this low stays short of the target and only the record keeps the next pass from lifting
  // it again.
  EXPECT_NEAR(measure(audio() / "shot_n.mp3").mean - noise.mean, 20, 1.0);
  // The same inode and time show that silence was not even rewritten with unchanged sound.
  EXPECT_EQ(stampOf(audio() / "shot_s.wav"), silence);
  // A file replaced since its levelling is levelled again.
  place("noise78.mp3", "shot_n.mp3");
  // The name is still in the record, but its entry describes the levelled file and not the one now
  // there, so the name alone must not be enough to skip it.
  EXPECT_EQ(parsed(NormalizeProjectTtsAudio(project))["normalized"], 1);
}

TEST_F(Levelling, GainOfSingleFiles) {
  fs::create_directories(appDir / "x");
  const BeneathPath x = placeOf(appDir / "x");
  fs::copy_file(speechFixture("quiet.mp3"), appDir / "x" / "a.ogg");
  // The bytes are the quiet MP3 that earns a gain of more than 5 dB below, so the 0 here comes
  // from the extension and not from the sound.
  EXPECT_EQ(computeTtsNormalizeGainDb(placeOf(appDir / "x" / "a.ogg")), 0);
  touchFile(appDir / "x" / "bad.mp3", "not audio");
  EXPECT_EQ(computeTtsNormalizeGainDb(placeOf(appDir / "x" / "bad.mp3")), 0);
  EXPECT_FALSE(normalizeTtsAudioLoudness(x, "bad.mp3"));
  fs::copy_file(speechFixture("quiet.mp3"), appDir / "x" / "q.MP3");
  const double gain = computeTtsNormalizeGainDb(placeOf(appDir / "x" / "q.MP3"));
  // The fixture is quiet enough to need a real lift, and 20 dB is the most a single levelling may
  // give.
  EXPECT_GT(gain, 5);
  EXPECT_LE(gain, 20);
  EXPECT_TRUE(normalizeTtsAudioLoudness(x, "q.MP3"));
  // The working copy takes the file's name with ".norm" before the extension, whose case is kept,
  // and must be gone once the levelling is done.
  EXPECT_FALSE(fs::exists(appDir / "x" / "q.norm.MP3"));
  // Levelled: what is left is MP3 rounding.
  EXPECT_LE(computeTtsNormalizeGainDb(placeOf(appDir / "x" / "q.MP3")), 0.6);
  // A link at the name is never levelled through; a FIFO there is never waited on.
  fs::create_symlink(appDir / "x" / "q.MP3", appDir / "x" / "link.mp3");
  EXPECT_FALSE(normalizeTtsAudioLoudness(x, "link.mp3"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here: a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((appDir / "x" / "pipe.mp3").c_str(), 0600), 0);
  EXPECT_EQ(computeTtsNormalizeGainDb(placeOf(appDir / "x" / "pipe.mp3")), 0);
  EXPECT_FALSE(normalizeTtsAudioLoudness(x, "pipe.mp3"));
  // The folder exists and holds sound, but it lies beside the projects and not among them, so it
  // is refused for its place alone.
  EXPECT_EQ(parsed(NormalizeProjectTtsAudio((appDir / "x").string()))["error"], "非法的项目目录路径");
  EXPECT_EQ(parsed(NormalizeProjectTtsAudio(""))["error"], "项目目录不能为空");
  // No narration was placed in this project; having nothing to level counts as success.
  auto none = parsed(NormalizeProjectTtsAudio(project));
  EXPECT_TRUE(none["success"]);
  EXPECT_EQ(none["normalized"], 0);
}

// The folder's levelling record and the levelling copies, under damage, read errors, kills and
// two copies of the program.
class LevellingStores : public SpeechTest {
 protected:
  void SetUp() override {
    SpeechTest::SetUp();
    // Each file set aside is noted with the name it was kept under, so the tests can check both
    // that it happened and how often.
    setSetAsideListener([this](const fs::path& file, const fs::path& keptAs) { told.emplace_back(file, keptAs); });
  }
  void TearDown() override {
    // The listener holds a pointer to this fixture, so it has to go before the fixture does.
    setSetAsideListener(nullptr);
    SpeechTest::TearDown();
  }
  fs::path record() const { return audio() / kLevelledRecord; }
  std::vector<std::pair<fs::path, fs::path>> told;
};

TEST_F(LevellingStores, ADamagedRecordIsSetAsideAndANewOneBegins) {
  // Three kinds of damage: JSON cut off in the middle, sound JSON that is no object, and an object
  // whose entry has text where a number belongs.
  for (const std::string damaged : {"{\"shot_1.mp3\": ", "[]", "{\"shot_1.mp3\": {\"size\": \"big\", \"mtimeNs\": 1}}"}) {
    SCOPED_TRACE(damaged);
    // The turns share one fixture, so the notes of the turn before would spoil the count of one
    // below.
    told.clear();
    place("quiet.mp3", "shot_1.mp3");
    ASSERT_TRUE(writeText(record(), damaged, 0644).ok());
    auto r = parsed(NormalizeProjectTtsAudio(project));
    ASSERT_TRUE(r["success"]) << r;
    EXPECT_EQ(r["normalized"], 1);
    ASSERT_EQ(told.size(), 1u);
    // Set aside within the audio folder it was read through (the names told are the descriptor's).
    EXPECT_EQ(told[0].first.filename(), kLevelledRecord);
    EXPECT_EQ(*readText(audio() / told[0].second.filename()), damaged);
    auto now = parseJson(*readText(record()));
    ASSERT_TRUE(now && now->contains("shot_1.mp3")) << *readText(record());
    // The record begun in place of the damaged one already covers the file, so nothing is levelled
    // twice.
    EXPECT_EQ(parsed(NormalizeProjectTtsAudio(project))["normalized"], 0);
  }
}

TEST_F(LevellingStores, AnUnreadableRecordRefusesTheLevellingAndStays) {
  const fs::path shot = place("quiet.mp3", "shot_1.mp3");
  // A folder at the record's name makes it unreadable, which is not the same as damaged: it is
  // neither set aside nor replaced, and the levelling stops before it changes any sound.
  fs::create_directories(record());
  const Stamp before = stampOf(shot);
  auto r = parsed(NormalizeProjectTtsAudio(project));
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["error"], "读取响度记录失败: 不是普通文件: " + record().string());
  EXPECT_EQ(stampOf(shot), before);  // a levelling it could not record would be repeated
  // A save still answers as saved, its bytes unlevelled.
  const std::string bytes = *readText(speechFixture("quiet.mp3"));
  ASSERT_TRUE(parsed(SaveAudioFile(project, "shot_2.mp3", base64Encode(bytes)))["success"]);
  EXPECT_EQ(*readText(audio() / "shot_2.mp3"), bytes);
  EXPECT_TRUE(fs::is_directory(record()));
  // Nobody is told of anything, because nothing was moved away.
  EXPECT_TRUE(told.empty());
}

TEST_F(LevellingStores, CopiesOfKilledLevellingsGoThoseUnderWayStay) {
  place("quiet.mp3", "shot_1.mp3");
  // This and the next file look like copies whose levelling was killed: the names fit and no one
  // holds them. An empty copy and one with a capital extension must go as well.
  touchFile(audio() / "shot_1.norm.mp3", "half an encode");
  touchFile(audio() / "merged_2.norm.WAV", "");
  touchFile(appDir / "elsewhere.mp3", "not ours");
  // The name fits a copy, but it is a link: the clean-up must neither remove it nor reach the file
  // it names.
  fs::create_symlink(appDir / "elsewhere.mp3", audio() / "link.norm.mp3");
  // A levelling under way in another copy of the program holds its copy.
  auto folder = projectPlace(project, "audio");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  // The hold makes shot_9.norm.mp3 and keeps it claimed for as long as it lives, so it must
  // outlast the pass below. The pointer lets the test end it at a chosen moment.
  auto underWay = std::make_unique<LevellingHold>(*folder, "shot_9.mp3");
  ASSERT_TRUE(underWay->holdsCopy());
  auto r = parsed(NormalizeProjectTtsAudio(project));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["normalized"], 1);  // shot_1 only: a copy is no narration of its own
  EXPECT_FALSE(fs::exists(audio() / "shot_1.norm.mp3"));
  EXPECT_FALSE(fs::exists(audio() / "merged_2.norm.WAV"));
  EXPECT_TRUE(fs::is_symlink(audio() / "link.norm.mp3"));
  EXPECT_EQ(*readText(appDir / "elsewhere.mp3"), "not ours");
  EXPECT_TRUE(fs::exists(audio() / "shot_9.norm.mp3"));
  // Ending the hold removes its copy too, so a levelling that finishes normally leaves nothing to
  // clean up.
  underWay.reset();
  EXPECT_FALSE(fs::exists(audio() / "shot_9.norm.mp3"));
}

TEST_F(LevellingStores, TwoProcessesLevelEachFileOnce) {
  // The noise floor is lifted by the full 20 dB every time it is levelled: twice would show.
  const std::vector<std::string> names = {"shot_a.mp3", "shot_b.mp3", "merged_c.mp3"};
  for (const auto& n : names) place("noise78.mp3", n);
  const double before = measure(audio() / names[0]).mean;
  ASSERT_TRUE(testing_support::inProcesses(2, [&](int) {
    auto r = parseJson(NormalizeProjectTtsAudio(project));
    return r && r->value("success", false);
  }));
  // A file levelled by both processes would show well over 20 dB, one missed by both about 0.
  for (const auto& n : names) EXPECT_NEAR(measure(audio() / n).mean - before, 20, 1.0) << n;
  auto rec = parseJson(*readText(record()));
  ASSERT_TRUE(rec);
  // Both processes write to the same record. If one wrote back a stale version over the other's
  // entries, fewer than three would be left.
  EXPECT_EQ(rec->size(), names.size());
  for (const auto& e : fs::directory_iterator(audio())) EXPECT_FALSE(isLevellingCopyName(e.path().filename().string()));
}

using Joins = SpeechTest;

// The nominal length of each fixture is kept beside its name, so the expected length of a join is
// a plain sum.
struct Input {
  const char* fixture;
  double seconds;
};
const Input kInputs[] = {{"tone_44k_stereo.mp3", 2.0}, {"tone_24k_mono.mp3", 1.5}, {"tone_16k_mono.wav", 1.0},
                         {"tone_44k_stereo.wav", 1.2}, {"tone_44k_s24.wav", 1.0}};

TEST_F(Joins, EveryFormatPairJoinsToTheSummedLength) {
  int n = 0;
  for (std::size_t i = 0; i < std::size(kInputs); ++i) {
    // Starting at i takes each pair once and includes a file joined with its own format: 15 pairs
    // from 5 inputs. All go to MP3 and the 9 with an even i + j to WAV as well, which makes 24
    // joins.
    for (std::size_t j = i; j < std::size(kInputs); ++j) {
      for (const char* outExt : {".mp3", ".wav"}) {
        if (std::string(outExt) == ".wav" && (i + j) % 2 == 1) continue;  // a sample of WAV outputs
        const std::string a = "a" + std::to_string(n) + fs::path(kInputs[i].fixture).extension().string();
        const std::string b = "b" + std::to_string(n) + fs::path(kInputs[j].fixture).extension().string();
        place(kInputs[i].fixture, a);
        place(kInputs[j].fixture, b);
        // The number goes up only here, after both inputs were named with it, so each join has its
        // own three files and cannot pass on the output of an earlier one.
        const std::string out = "merged_" + std::to_string(n++) + outExt;
        auto r = parsed(ConcatAudioFiles(project, a, b, out));
        ASSERT_TRUE(r["success"]) << kInputs[i].fixture << " + " << kInputs[j].fixture << ": " << r;
        EXPECT_EQ(r["filename"], out);
        // For the first two inputs this is 2.0 + 1.5 = 3.5 seconds. The margin allows for the
        // padding MP3 adds, yet is far below the shortest input, so a lost half would show.
        EXPECT_NEAR(decodedSeconds(audio() / out), kInputs[i].seconds + kInputs[j].seconds, 0.12)
            << kInputs[i].fixture << " + " << kInputs[j].fixture << " -> " << outExt;
        const StreamInfo s = probeStream((audio() / out).string());
        if (std::string(outExt) == ".mp3") {
          EXPECT_EQ(s.codec, "mp3");
        } else {
          EXPECT_EQ(s.codec.rfind("pcm_", 0), 0u) << s.codec;
        }
      }
    }
  }
  // Nothing of the joins is left behind.
  for (const auto& e : fs::directory_iterator(audio())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name[0] == 'a' || name[0] == 'b' || name.rfind("merged_", 0) == 0) << name;
  }
}

TEST_F(Joins, OntoAnInputWithPathsAndQuotes) {
  place("tone_44k_stereo.mp3", "it's.mp3");
  place("tone_16k_mono.wav", "second.wav");
  // The output is the first input: it must survive as the joined file.
  auto r = parsed(ConcatAudioFiles(project, (audio() / "it's.mp3").string(), "/somewhere/else/second.wav", "it's.mp3"));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_NEAR(decodedSeconds(audio() / "it's.mp3"), 3.0, 0.12);
  // Same format onto the second input.
  place("tone_44k_stereo.mp3", "x.mp3");
  place("tone_44k_stereo.mp3", "y.mp3");
  // Both inputs must be read to the end before the output replaces the second: 2.0 + 2.0 gives the
  // 4 seconds expected.
  r = parsed(ConcatAudioFiles(project, "x.mp3", "y.mp3", "y.mp3"));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_NEAR(decodedSeconds(audio() / "y.mp3"), 4.0, 0.12);
  EXPECT_FALSE(fs::exists(audio() / "_concat_list.txt"));
}

// An input swapped for a link to a file outside, over and over while the joins run: each join
// refuses the link it meets or joins the files it checked, never what the link names.
TEST_F(Joins, AnInputSwappedForALinkIsNeverRead) {
  place("tone_44k_stereo.mp3", "a.mp3");
  place("tone_44k_stereo.mp3", "b.mp3");
  const fs::path outside = appDir / "outside";
  fs::create_directories(outside);
  fs::copy_file(speechFixture("tone_44k_stereo.wav"), outside / "keep.wav");
  // Measured from the fixture the way the results are, so both sides of the comparison carry the
  // same decoding effects.
  const double joined = 2 * decodedSeconds(speechFixture("tone_44k_stereo.mp3"));
  int succeeded = 0;
  {
    // The outside sound lasts 1.2 seconds against 2.0 for the real input. A join that read it
    // would come to about 3.2 instead of 4.0, far beyond the margin.
    testing_support::FolderSwapper swapper(audio() / "b.mp3", outside / "keep.wav");
    while (swapper.rounds() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int round = 0; round < 20; ++round) {
      const json r = parsed(ConcatAudioFiles(project, "a.mp3", "b.mp3", "merged_1.mp3"));
      if (!r.value("success", false)) {
        // Met at the walk, or swapped in before the file was opened: refused either way.
        const std::string link = (audio() / "b.mp3").string();
        EXPECT_TRUE(r["error"] == "项目目录中的链接不可使用: " + link || r["error"] == "第二个音频文件不存在: 链接不可使用: " + link)
            << r;
        continue;
      }
      ++succeeded;
      EXPECT_NEAR(decodedSeconds(audio() / "merged_1.mp3"), joined, 0.12) << "round " << round;
    }
  }
  EXPECT_EQ(decodedSeconds(outside / "keep.wav"), decodedSeconds(speechFixture("tone_44k_stereo.wav")));
  // If every round had met the link, the length check would never have run and the test would
  // prove little.
  EXPECT_GT(succeeded, 0);
}

TEST_F(Joins, Failures) {
  place("tone_44k_stereo.mp3", "a.mp3");
  touchFile(audio() / "junk.mp3", "junk that is no audio");
  auto r = parsed(ConcatAudioFiles(project, "a.mp3", "none.mp3", "out.mp3"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("第二个音频文件不存在: ", 0), 0u) << r;
  r = parsed(ConcatAudioFiles(project, "none.mp3", "a.mp3", "out.mp3"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("第一个音频文件不存在: ", 0), 0u) << r;
  r = parsed(ConcatAudioFiles(project, "a.mp3", "", "out.mp3"));
  EXPECT_EQ(r["error"], "参数不能为空");
  r = parsed(ConcatAudioFiles((appDir / "x").string(), "a.mp3", "a.mp3", "out.mp3"));
  EXPECT_EQ(r["error"], "非法的项目目录路径");
  // The junk exists and has the right extension, so it passes the checks on names and fails only
  // in ffmpeg. The error then carries the outcome of both attempts, the plain copy and the
  // re-encode.
  r = parsed(ConcatAudioFiles(project, "a.mp3", "junk.mp3", "out.mp3"));
  const std::string e = r["error"];
  EXPECT_EQ(e.rfind("ffmpeg 拼接失败 (copy: ", 0), 0u) << e;
  EXPECT_NE(e.find(", reencode: exit status"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(audio() / "out.mp3"));
  EXPECT_FALSE(fs::exists(audio() / "_concat_list.txt"));
  std::size_t files = 0;
  for (const auto& ent : fs::directory_iterator(audio())) files += ent.is_regular_file() ? 1 : 0;
  // Just the two inputs remain: a failed join leaves no partial output under any name.
  EXPECT_EQ(files, 2u);
}

TEST_F(Joins, InputFormatsFromHeaders) {
  auto formatOf = [](const std::string& fixture) {
    auto in = toolInput(fs::path(speechFixture(fixture)));
    EXPECT_TRUE(in.ok()) << fixture;
    return in.ok() ? probeAudioFormat(*in) : std::nullopt;
  };
  EXPECT_EQ(*formatOf("tone_44k_stereo.mp3"), (AudioFormat{"mp3", 44100, 2}));
  EXPECT_EQ(*formatOf("tone_24k_mono.mp3"), (AudioFormat{"mp3", 24000, 1}));
  EXPECT_EQ(*formatOf("tone_16k_mono.wav"), (AudioFormat{"pcm_s16le", 16000, 1}));
  EXPECT_EQ(formatOf("tone_44k_s24.wav")->codec, "pcm_s24le");
  // A recording in WebM yields no format at all, rather than a guessed one.
  EXPECT_FALSE(formatOf("take.webm"));
  // Read where the descriptor says, whatever was read through it before.
  auto in = toolInput(fs::path(speechFixture("tone_16k_mono.wav")));
  ASSERT_TRUE(in.ok());
  char skip[100];
  // This moves the descriptor's position past the start of the WAV header. A probe that read on
  // from there would not find the format, so it has to read from the beginning of the file.
  ASSERT_EQ(::read(in->fd(), skip, sizeof skip), static_cast<ssize_t>(sizeof skip));
  EXPECT_EQ(*probeAudioFormat(*in), (AudioFormat{"pcm_s16le", 16000, 1}));
}

}  // namespace
}  // namespace q::testing
