// Links planted in a project's audio folder that point out of the program folder: every audio
// operation refuses them with the project check's message and leaves what they point at alone.
#include <functional>
#include <map>

#include "core/base64.h"
#include "speech/audio_files.h"
#include "speech/concat.h"
#include "speech/loudness.h"
#include "speech/materials.h"
#include "speech/recording.h"
#include "tests/speech/speech_support.h"

namespace q::testing {
namespace {

class AudioLinks : public SpeechTest {
 protected:
  void SetUp() override {
    SpeechTest::SetUp();
    outside = appDir / "outside";
    touchFile(outside / "keep.mp3", "outside bytes");
    touchFile(outside / kLevelledRecord, "{}");
  }
  // Name -> contents of the outside folder.
  std::map<std::string, std::string> outsideNow() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(outside)) out[e.path().filename().string()] = *readText(e.path());
    return out;
  }
  static std::string refusal(const fs::path& link) { return "项目目录中的链接不可使用: " + link.string(); }

  struct Op {
    const char* what;
    std::function<std::string()> run;
  };
  // Every operation on the audio folder, each naming `name` where it takes a file.
  std::vector<Op> ops(const std::string& name) const {
    const std::string data = base64Encode("not audio");
    const std::string p = project;
    return {
        {"save", [=] { return SaveAudioFile(p, name, data); }},
        {"delete", [=] { return DeleteAudioFile(p, name); }},
        {"duration", [=] { return GetAudioDuration(p, name); }},
        {"join input", [=] { return ConcatAudioFiles(p, name, name, "joined.mp3"); }},
        {"join output", [=] { return ConcatAudioFiles(p, "a.mp3", "a.mp3", name); }},
        {"recording", [=] { return SaveRecordedAudioAsMp3(p, name, data); }},
        {"levelling", [=] { return NormalizeProjectTtsAudio(p); }},
        {"clear", [=] { return ClearProjectAudio(p); }},
        {"music", [=] { return EnsureBgmInProject(p, "http://127.0.0.1:9/none.mp3", 1, "mp3", "c1"); }},
    };
  }
  fs::path outside;
};

TEST_F(AudioLinks, ALinkedAudioFolderIsRefusedByEveryOperation) {
  fs::create_directories(project);
  fs::create_directory_symlink(outside, audio());
  const auto before = outsideNow();
  for (const auto& op : ops("shot_1.mp3")) {
    const json r = parsed(op.run());
    EXPECT_EQ(r["success"], false) << op.what << " " << r;
    EXPECT_EQ(r["error"], refusal(audio())) << op.what;
    EXPECT_EQ(outsideNow(), before) << op.what;
  }
  EXPECT_TRUE(fs::is_symlink(audio()));
}

TEST_F(AudioLinks, ALinkedFileInTheFolderIsRefusedAndItsTargetKept) {
  place("tone_44k_stereo.mp3", "a.mp3");
  fs::create_symlink(outside / "keep.mp3", audio() / "shot_1.mp3");
  const auto before = outsideNow();
  for (const auto& op : ops("shot_1.mp3")) {
    const std::string what = op.what;
    if (what == "clear" || what == "music") continue;  // they name no such file; below
    const json r = parsed(op.run());
    EXPECT_EQ(r["success"], false) << what << " " << r;
    EXPECT_EQ(r["error"], refusal(audio() / "shot_1.mp3")) << what;
    EXPECT_EQ(outsideNow(), before) << what;
    EXPECT_TRUE(fs::is_symlink(audio() / "shot_1.mp3")) << what;
  }
  // The music copy takes its own name: a link there is refused too.
  fs::create_symlink(outside / "keep.mp3", audio() / "bgm_c1.mp3");
  EXPECT_EQ(parsed(EnsureBgmInProject(project, "http://127.0.0.1:9/none.mp3", 1, "mp3", "c1"))["error"],
            refusal(audio() / "bgm_c1.mp3"));
  // Clearing removes the real files and names the link it leaves.
  const json cleared = parsed(ClearProjectAudio(project));
  EXPECT_EQ(cleared["success"], true) << cleared;
  EXPECT_EQ(cleared["deleted_count"], 1);
  EXPECT_EQ(cleared["error"].get<std::string>().rfind("项目目录中的链接不可使用: " + audio().string() + "/", 0), 0u)
      << cleared;
  EXPECT_FALSE(fs::exists(audio() / "a.mp3"));
  EXPECT_EQ(outsideNow(), before);
}

TEST_F(AudioLinks, ALinkedLevellingRecordIsNeitherReadNorWritten) {
  fs::create_directories(audio());
  fs::create_symlink(outside / kLevelledRecord, audio() / kLevelledRecord);
  const auto before = outsideNow();
  // The save stands; its levelling, which would read and write the record, is left out.
  const std::string bytes = *readText(speechFixture("quiet.mp3"));
  const json saved = parsed(SaveAudioFile(project, "shot_2.mp3", base64Encode(bytes)));
  EXPECT_EQ(saved["success"], true) << saved;
  EXPECT_EQ(*readText(audio() / "shot_2.mp3"), bytes);
  const json levelled = parsed(NormalizeProjectTtsAudio(project));
  EXPECT_EQ(levelled["success"], false);
  EXPECT_EQ(levelled["error"], refusal(audio() / kLevelledRecord));
  EXPECT_EQ(*readText(audio() / "shot_2.mp3"), bytes);
  EXPECT_EQ(outsideNow(), before);
}

}  // namespace
}  // namespace q::testing
