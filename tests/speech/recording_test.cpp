// Recordings of shots and montage takes, and the montage-media operations.
#include "core/base64.h"
#include "platform/scripted_dialogs.h"
#include "shell/media_server.h"
#include "speech/recording.h"
#include "tests/speech/speech_support.h"

namespace q::testing {
namespace {

using Recordings = SpeechTest;

// The save calls take the recording as base64 text, so the fixture's bytes are encoded first. The
// tests expect the resulting mp3 to last about 2 seconds.
std::string take() { return base64Encode(*readText(speechFixture("take.webm"))); }

// Sorted because directory_iterator gives no fixed order. A folder that does not exist yields an
// empty list, so a test can compare the exact contents either way.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Recordings, ShotTakeBecomesMp3InTheAudioFolder) {
  // The name arrives with the recorder's extension and must come back with it replaced:
  // shot_12.webm is stored as shot_12.mp3.
  auto r = parsed(SaveRecordedAudioAsMp3(project, "shot_12.webm", take()));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["path"], (audio() / "shot_12.mp3").string());
  EXPECT_NEAR(r["duration"].get<double>(), 2.0, 0.1);
  const StreamInfo s = probeStream(r["path"]);
  EXPECT_EQ(s.codec, "mp3");
  EXPECT_EQ(s.sampleRate, 44100);
  EXPECT_EQ(s.channels, 2);
  // Comparing the whole listing also proves that no raw take is left beside the mp3.
  EXPECT_EQ(namesIn(audio()), std::vector<std::string>{"shot_12.mp3"});
  // The address can only be checked when the media server has a port; the file checks above hold
  // without it.
  if (mediaServerPort() > 0) {
    EXPECT_NE(r["url"].get<std::string>().find("/p1/audio/shot_12.mp3"), std::string::npos);
  }
}

TEST_F(Recordings, FailedTakesLeaveNoRawFileAndKeepTheOldOne) {
  ASSERT_TRUE(parsed(SaveRecordedAudioAsMp3(project, "shot_1.mp3", take()))["success"]);
  const std::string before = *readText(audio() / "shot_1.mp3");
  // A re-recording that ffmpeg cannot read: the tail of its error output, the old take intact.
  auto r = parsed(SaveRecordedAudioAsMp3(project, "shot_1.mp3", base64Encode(std::string(4000, 'z'))));
  EXPECT_FALSE(r["success"]);
  // rfind(prefix, 0) can match at position 0 only, so this is a starts-with test. What follows the
  // prefix is ffmpeg's own text and is not pinned down.
  EXPECT_EQ(r["error"].get<std::string>().rfind("ffmpeg 转 mp3 失败: ", 0), 0u) << r;
  EXPECT_EQ(*readText(audio() / "shot_1.mp3"), before);
  // This input already fails at decoding, so the error has another prefix than the ffmpeg failure
  // above.
  r = parsed(SaveRecordedAudioAsMp3(project, "shot_2.mp3", "@@@"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("base64 解码失败: ", 0), 0u);
  // Neither failure may leave anything behind: shot_2 does not appear at all, and shot_1 has no
  // working file next to it.
  EXPECT_EQ(namesIn(audio()), std::vector<std::string>{"shot_1.mp3"});
  struct Case {
    std::string dir, name, error;
  };
  // Three refusals that come with a valid take: an empty folder, a name that is only "..", and a
  // folder of the program folder that does not lie under projects.
  for (const Case& c : {Case{"", "a", "项目目录或文件名不能为空"}, Case{project, "..", "无效的文件名"},
                        Case{(appDir / "x").string(), "a", "非法的项目目录路径"}}) {
    EXPECT_EQ(parsed(SaveRecordedAudioAsMp3(c.dir, c.name, take()))["error"], c.error);
  }
}

TEST_F(Recordings, MontageTakesGoToTheMontageFolder) {
  // A name without an extension gets .mp3 appended.
  auto r = parsed(SaveRecordedAudioToTemp("rec_1700000000000", take()));
  ASSERT_TRUE(r["success"]) << r;
  const fs::path media = appDir / "montage-media";
  EXPECT_EQ(r["path"], (media / "rec_1700000000000.mp3").string());
  EXPECT_NEAR(r["duration"].get<double>(), 2.0, 0.1);
  if (mediaServerPort() > 0) {
    EXPECT_NE(r["url"].get<std::string>().find("_external"), std::string::npos);
  }
  // This text decodes well and fails only in ffmpeg; the listing below shows that nothing named
  // "bad" remains.
  r = parsed(SaveRecordedAudioToTemp("bad", base64Encode("not a recording")));
  EXPECT_EQ(r["error"].get<std::string>().rfind("ffmpeg 转 mp3 失败: ", 0), 0u);
  EXPECT_EQ(namesIn(media), std::vector<std::string>{"rec_1700000000000.mp3"});
  // Either argument being empty gives the same message, whatever the other one holds.
  EXPECT_EQ(parsed(SaveRecordedAudioToTemp("", "x"))["error"], "文件名或录音数据不能为空");
  EXPECT_EQ(parsed(SaveRecordedAudioToTemp("a", ""))["error"], "文件名或录音数据不能为空");
  auto d = parsed(GetMontageTempDir());
  EXPECT_TRUE(d["success"]);
  EXPECT_EQ(d["dir"], media.string());
}

TEST_F(Recordings, MediaDurations) {
  auto a = parsed(GetAudioMediaDuration(speechFixture("tone_24k_mono.mp3")));
  EXPECT_TRUE(a["success"]);
  EXPECT_NEAR(a["duration"].get<double>(), 1.5, 0.1);
  EXPECT_NEAR(parsed(GetVideoMediaDuration(speechFixture("film20.mp4")))["duration"].get<double>(), 20, 0.2);
  EXPECT_EQ(parsed(GetAudioMediaDuration(""))["error"], "音频路径为空");
  EXPECT_EQ(parsed(GetVideoMediaDuration(""))["error"], "视频路径为空");
  // A missing file is reported as a failed probe, unlike the empty path above, which has its own
  // message.
  EXPECT_EQ(parsed(GetVideoMediaDuration("/no/such.mp4"))["error"].get<std::string>().rfind("探测视频时长失败: ", 0), 0u);
}

TEST_F(Recordings, RemoveMontageMediaStaysInsideItsFolder) {
  const fs::path media = appDir / "montage-media";
  touchFile(media / "rec_1.mp3");
  fs::create_directories(media / "sub");
  touchFile(appDir / "outside.mp3");
  touchFile(appDir / "victim" / "keep.mp3");
  // A link inside the folder that leads to another folder passes the lexical test only.
  fs::create_directory_symlink(appDir / "victim", media / "linked");
  // Of the six paths only rec_1.mp3 counts. The sub-folder, the path that climbs out with "..",
  // the absolute path elsewhere, the file behind the link and the missing file are passed over,
  // and the call still reports success.
  const std::string text = RemoveMontageMedia({(media / "rec_1.mp3").string(), (media / "sub").string(),
                                               (media / ".." / "outside.mp3").string(), "/etc/hostname",
                                               (media / "linked" / "keep.mp3").string(), (media / "none.mp3").string()});
  EXPECT_EQ(text, R"({"success":true,"removed":1})");
  EXPECT_FALSE(fs::exists(media / "rec_1.mp3"));
  EXPECT_TRUE(fs::exists(appDir / "outside.mp3"));
  EXPECT_TRUE(fs::exists(appDir / "victim" / "keep.mp3"));
  EXPECT_TRUE(fs::exists(media / "sub"));
}

TEST_F(Recordings, SelectAudioFileDialog) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  auto wc = std::make_shared<WindowContext>();
  wc->events = sink;
  wc->dialogs = dialogs;
  // Replaces the context from SetUp with one that also has dialogs; the sink stays the same.
  app.setWindowContext(wc);
  dialogs->push(std::vector<std::string>{"/music/a.mp3"});
  EXPECT_EQ(SelectAudioFile(app), (json{{"cancelled", false}, {"path", "/music/a.mp3"}}));
  // Nothing is queued for this second call, and that counts as cancelled, just like the explicit
  // nullopt pushed for the third.
  EXPECT_EQ(SelectAudioFile(app), (json{{"cancelled", true}}));
  dialogs->push(std::nullopt);
  EXPECT_EQ(SelectAudioFile(app), (json{{"cancelled", true}}));
  const auto opened = dialogs->opened();
  // All three calls opened a dialog, the unanswered one included. ASSERT guards the indexing
  // below.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].title, "选择配音音频文件");
  ASSERT_EQ(opened[0].filters.size(), 1u);
  EXPECT_EQ(opened[0].filters[0].name, "音频文件 (*.mp3, *.wav, *.m4a, *.aac, *.ogg, *.flac)");
  EXPECT_EQ(opened[0].filters[0].patterns,
            (std::vector<std::string>{"*.mp3", "*.wav", "*.m4a", "*.aac", "*.ogg", "*.flac"}));
  // An App that was given no window context has no dialog to show; the answer is a plain cancel.
  App bare;
  EXPECT_EQ(SelectAudioFile(bare), (json{{"cancelled", true}}));
}

}  // namespace
}  // namespace q::testing
