// What is not a regular file at a name of the project's audio folder (a FIFO, a device, a
// socket, a folder), and files there with a second name outside it: every operation answers at
// once naming the file, waits on nothing, leaves no lock behind and writes nothing through.
#include <sys/stat.h>

#include <functional>
#include <map>

#include "core/base64.h"
#include "speech/audio_files.h"
#include "speech/concat.h"
#include "speech/loudness.h"
#include "speech/recording.h"
#include "tests/speech/speech_support.h"

namespace q::testing {
namespace {

class AudioSpecials : public SpeechTest {
 protected:
  std::string bytesOf(const std::string& fixture) const { return *readText(speechFixture(fixture)); }
  std::string fingerprint(const fs::path& p) const {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_nsec) +
           "/" + std::to_string(st.st_mtim.tv_sec);
  }
};

TEST_F(AudioSpecials, AtANarrationsNameEveryOperationAnswersAtOnceNamingIt) {
  place("tone_44k_stereo.mp3", "a.mp3");
  const fs::path at = audio() / "shot_1.mp3";
  const std::string shown = at.string();
  const std::string data = base64Encode(bytesOf("quiet.mp3"));
  const std::string take = base64Encode(bytesOf("take.webm"));
  struct Op {
    const char* what;
    std::function<std::string()> run;
    std::string error;  // "" for an operation that succeeds around it
  };
  const std::string p = project;
  const std::vector<Op> ops = {
      {"save", [&] { return SaveAudioFile(p, "shot_1.mp3", data); }, "写入音频文件失败: 不是普通文件: " + shown},
      {"duration", [&] { return GetAudioDuration(p, "shot_1.mp3"); }, "ffprobe 获取时长失败: 不是普通文件: " + shown},
      {"join input", [&] { return ConcatAudioFiles(p, "shot_1.mp3", "a.mp3", "joined.mp3"); },
       "第一个音频文件不存在: 不是普通文件: " + shown},
      {"join output", [&] { return ConcatAudioFiles(p, "a.mp3", "a.mp3", "shot_1.mp3"); },
       "输出文件不存在或为空: 不是普通文件: " + shown},
      {"recording", [&] { return SaveRecordedAudioAsMp3(p, "shot_1.webm", take); },
       "ffmpeg 转 mp3 失败: 不是普通文件: " + shown},
      {"levelling", [&] { return NormalizeProjectTtsAudio(p); }, ""},
  };
  SpecialPlanter planter;
  for (Special kind : allSpecials()) {
    SCOPED_TRACE(specialName(kind));
    if (!planter.plant(kind, at)) {
      ASSERT_EQ(kind, Special::Device) << "could not make it";
      continue;  // no right to make a device here
    }
    for (const auto& op : ops) {
      const auto answer = answerWithinBound(op.run);
      ASSERT_TRUE(answer) << op.what << ": still waiting on it";
      const json r = parsed(*answer);
      EXPECT_EQ(r["success"], op.error.empty()) << op.what << " " << r;
      if (!op.error.empty()) {
        EXPECT_EQ(r["error"], op.error) << op.what;
      }
      EXPECT_EQ(r.dump().find("/proc/"), std::string::npos) << op.what << " " << r;
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0) << op.what;
      EXPECT_FALSE(S_ISREG(st.st_mode)) << op.what << ": replaced";
    }
    fs::remove_all(at);
    // Nothing of the refusals is held: the name takes a narration at once.
    EXPECT_EQ(parsed(SaveAudioFile(p, "shot_1.mp3", data))["success"], true);
    fs::remove(at);
  }
}

// A record that cannot be read refuses the levelling (a levelling it could not record would be
// repeated) and stays; a save still answers as saved; once it is gone the levelling goes on.
TEST_F(AudioSpecials, AtTheLevellingRecordTheLevellingAnswersAtOnceAndStays) {
  const fs::path record = audio() / kLevelledRecord;
  const fs::path shot = place("quiet.mp3", "shot_1.mp3");
  const std::string bytes = bytesOf("quiet.mp3");
  SpecialPlanter planter;
  for (Special kind : allSpecials()) {
    SCOPED_TRACE(specialName(kind));
    if (!planter.plant(kind, record)) {
      ASSERT_EQ(kind, Special::Device) << "could not make it";
      continue;
    }
    const std::string before = fingerprint(shot);
    const auto levelled = answerWithinBound([&] { return parsed(NormalizeProjectTtsAudio(project)); });
    ASSERT_TRUE(levelled) << "still waiting on it";
    EXPECT_EQ((*levelled)["success"], false);
    EXPECT_EQ((*levelled)["error"], "读取响度记录失败: 不是普通文件: " + record.string());
    EXPECT_EQ(fingerprint(shot), before);
    const auto saved = answerWithinBound([&] { return parsed(SaveAudioFile(project, "shot_2.mp3", base64Encode(bytes))); });
    ASSERT_TRUE(saved) << "still waiting on it";
    EXPECT_EQ((*saved)["success"], true) << *saved;
    EXPECT_EQ(*readText(audio() / "shot_2.mp3"), bytes);  // unlevelled
    struct stat st {};
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    fs::remove_all(record);
    const json again = parsed(NormalizeProjectTtsAudio(project));
    EXPECT_EQ(again["success"], true) << again;
    EXPECT_EQ(again["normalized"], 2);
    fs::remove(record);
    place("quiet.mp3", "shot_1.mp3");
    fs::remove(audio() / "shot_2.mp3");
  }
}

// A narration, a recording, a join's output or the record whose file has a second name outside
// the folder is replaced whole; the outside file keeps what it held.
TEST_F(AudioSpecials, AFileWithASecondNameOutsideIsReplacedNeverWrittenThrough) {
  const fs::path outside = appDir / "outside";
  fs::create_directories(outside);
  fs::create_directories(audio());
  place("tone_44k_stereo.mp3", "a.mp3");
  std::map<std::string, fs::path> linked;
  for (const std::string name : {"shot_1.mp3", "shot_2.mp3", "shot_3.mp3", "joined.mp3", kLevelledRecord}) {
    const fs::path o = outside / name;
    fs::copy_file(speechFixture("quiet.mp3"), o);
    if (name == kLevelledRecord) {
      ASSERT_TRUE(writeText(o, "{}").ok());
    }
    fs::create_hard_link(o, audio() / name);
    linked[name] = o;
  }
  std::map<std::string, std::string> before;
  for (const auto& [name, o] : linked) before[name] = fingerprint(o) + *readText(o);
  const std::string data = base64Encode(bytesOf("tone_44k_stereo.mp3"));
  EXPECT_EQ(parsed(SaveAudioFile(project, "shot_1.mp3", data))["success"], true);
  EXPECT_EQ(parsed(SaveRecordedAudioAsMp3(project, "shot_2.webm", base64Encode(bytesOf("take.webm"))))["success"], true);
  EXPECT_EQ(parsed(ConcatAudioFiles(project, "a.mp3", "a.mp3", "joined.mp3"))["success"], true);
  // shot_3 is levelled in its place, and the record written.
  const json levelled = parsed(NormalizeProjectTtsAudio(project));
  EXPECT_EQ(levelled["success"], true) << levelled;
  EXPECT_GE(levelled["normalized"], 1);
  for (const auto& [name, o] : linked) {
    EXPECT_TRUE(fingerprint(o) + *readText(o) == before[name]) << name << " written through";
    EXPECT_NE(fingerprint(audio() / name), fingerprint(o)) << name << " not replaced";
  }
}

}  // namespace
}  // namespace q::testing
