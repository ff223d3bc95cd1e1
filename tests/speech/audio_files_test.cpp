// The project audio folder's operations and the voice-material cache, against real ffmpeg and
// the fake back end as the material store.
#include <utime.h>

#include "core/base64.h"
#include "shell/media_server.h"
#include "speech/audio_files.h"
#include "speech/materials.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/speech/speech_support.h"

namespace q::testing {
namespace {

using AudioFiles = SpeechTest;

// An unreadable file gives the same empty string as an empty one, so a comparison proves something
// only when the expected bytes are not empty.
std::string fileBytes(const fs::path& p) { return readText(p).ok() ? *readText(p) : ""; }

TEST_F(AudioFiles, SaveWritesLevelsAndAnswersTheProjectAddress) {
  const std::string wav = fileBytes(speechFixture("tone_16k_mono.wav"));
  auto r = parsed(SaveAudioFile(project, "shot_1.wav", base64Encode(wav)));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["path"], (audio() / "shot_1.wav").string());
  EXPECT_EQ(r["error"], "");
  // The tone sits at about -21 dB: levelled at once, back as 44.1 kHz stereo 16-bit.
  const StreamInfo s = probeStream(r["path"]);
  EXPECT_EQ(s.sampleRate, 44100);
  EXPECT_EQ(s.channels, 2);
  EXPECT_EQ(s.codec, "pcm_s16le");
  const std::string url = r["url"];
  // The address can be built only while the media server has a port; without one the save still
  // succeeds and the url is empty.
  if (mediaServerPort() > 0) {
    EXPECT_NE(url.find("/p1/audio/shot_1.wav"), std::string::npos) << url;
  } else {
    EXPECT_EQ(url, "");
  }
  // The levelled version's working file must not stay next to the result, where it would look like
  // one more project sound.
  EXPECT_FALSE(fs::exists(audio() / "shot_1.norm.wav"));
  // A second save of the same name replaces the file.
  r = parsed(SaveAudioFile(project, "sub/../shot_1.wav", base64Encode("not audio")));
  // Only the last part of the given name counts, so this lands on shot_1.wav again. The bytes
  // cannot be levelled as sound, yet the save succeeds and keeps them as they came.
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(fileBytes(audio() / "shot_1.wav"), "not audio");
}

TEST_F(AudioFiles, ArgumentsNamesAndFoldersAreChecked) {
  struct Case {
    std::string dir, name, data, error;
  };
  // The folder really exists, so its refusal comes from where it lies and not from its absence.
  const std::string outside = (appDir / "elsewhere").string();
  fs::create_directories(outside);
  // A name is reduced to its last part, with the backslash also a separator: "x/.." leaves ".."
  // and "a\." leaves ".", which are refused. The projects folder itself is no project, and a path
  // that climbs out with ".." is judged by where it ends. Base64 offsets count from 0: "Zg=" lacks
  // its second "=" at byte 3, and in "Zm9v!!!!" the first four characters decode, so the fault is
  // at byte 4.
  const Case cases[] = {
      {"", "a.mp3", "", "项目目录或文件名不能为空"},
      {project, "", "", "项目目录或文件名不能为空"},
      {project, "x/..", "", "无效的文件名"},
      {project, "a\\.", "", "无效的文件名"},
      {project, "dir/", "", "无效的文件名"},
      {outside, "a.mp3", "", "非法的项目目录路径"},
      {(appDir / "projects").string(), "a.mp3", "", "非法的项目目录路径"},
      {project + "/../../elsewhere", "a.mp3", "", "非法的项目目录路径"},
      {project, "a.mp3", "Zg=", "base64 解码失败: illegal base64 data at input byte 3"},
      {project, "a.mp3", "Zm9v!!!!", "base64 解码失败: illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = parsed(SaveAudioFile(c.dir, c.name, c.data));
    EXPECT_FALSE(r["success"]) << c.dir << " " << c.name;
    EXPECT_EQ(r["error"], c.error) << c.dir << " " << c.name;
  }
  // A refused call must not even create the audio folder, and data that fails to decode must not
  // leave an empty file under the name.
  EXPECT_FALSE(fs::exists(fs::path(outside) / "audio"));
  EXPECT_FALSE(fs::exists(audio() / "a.mp3"));
  // The same guards on the other operations of the folder.
  EXPECT_EQ(parsed(DeleteAudioFile(outside, "a.mp3"))["error"], "非法的项目目录路径");
  EXPECT_EQ(parsed(GetAudioDuration(project, ".."))["error"], "无效的文件名");
  EXPECT_EQ(parsed(ClearProjectAudio(""))["error"], "项目目录不能为空");
}

TEST_F(AudioFiles, ClearEmptiesOnlyAProjectsOwnFolder) {
  // A folder outside projects/ keeps its "audio".
  const fs::path outside = appDir / "home" / "user";
  touchFile(outside / "audio" / "precious.mp3");
  // The folder has an audio subfolder with a file in it, so the location check is all that keeps
  // that file from being deleted.
  auto r = parsed(ClearProjectAudio(outside.string()));
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["error"], "非法的项目目录路径");
  EXPECT_TRUE(fs::exists(outside / "audio" / "precious.mp3"));

  r = parsed(ClearProjectAudio(project));
  EXPECT_TRUE(r["success"]);
  // Having nothing to delete is a success with a count of 0, not an error.
  EXPECT_EQ(r["deleted_count"], 0);
  touchFile(audio() / "shot_1.mp3");
  touchFile(audio() / "bgm_2.mp3");
  touchFile(audio() / "keep" / "inner.mp3");
  r = parsed(ClearProjectAudio(project));
  EXPECT_TRUE(r["success"]);
  // Only files lying directly in the folder are deleted and counted; the subfolder is neither
  // entered nor removed.
  EXPECT_EQ(r["deleted_count"], 2);
  EXPECT_EQ(r["error"], "");
  EXPECT_TRUE(fs::exists(audio() / "keep" / "inner.mp3"));
  EXPECT_FALSE(fs::exists(audio() / "shot_1.mp3"));
}

TEST_F(AudioFiles, DeleteAndDuration) {
  place("tone_44k_stereo.mp3", "shot_3.mp3");
  // The folders in front of the name are dropped, so this reads the project's own shot_3.mp3.
  auto d = parsed(GetAudioDuration(project, "../x/shot_3.mp3"));
  ASSERT_TRUE(d["success"]) << d;
  // MP3 stores sound in whole frames, with padding from the encoder, so the length is not exactly
  // two seconds. One frame at 44.1 kHz is 1152 / 44100, about 0.026 s, well inside the tolerance.
  EXPECT_NEAR(d["duration"].get<double>(), 2.0, 0.1);
  auto missing = parsed(GetAudioDuration(project, "none.mp3"));
  EXPECT_EQ(missing["error"].get<std::string>().rfind("音频文件不存在: ", 0), 0u) << missing;
  touchFile(audio() / "broken.mp3", "garbage");
  // The file exists, so the error comes from ffprobe and differs from the one for a missing file.
  EXPECT_EQ(parsed(GetAudioDuration(project, "broken.mp3"))["error"].get<std::string>().rfind("ffprobe 获取时长失败: ", 0),
            0u);
  EXPECT_TRUE(parsed(DeleteAudioFile(project, "../../shot_3.mp3"))["success"]);
  EXPECT_FALSE(fs::exists(audio() / "shot_3.mp3"));
  // The file is already gone: deleting is repeatable, and a missing file counts as success.
  EXPECT_TRUE(parsed(DeleteAudioFile(project, "shot_3.mp3"))["success"]);
}

// Gives each test its own running store. Replies must be registered with the store before the call
// that fetches them, and the store's request log then tells a download from an answer out of the
// cache.
class Materials : public SpeechTest {
 protected:
  void SetUp() override {
    SpeechTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
    // stop() is also reached after a failed start.
    ASSERT_GT(store.start(), 0);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp, so the store no longer serves when the base
    // fixture clears up.
    store.stop();
    SpeechTest::TearDown();
  }
  fs::path cache() const { return appDir / "voice-materials"; }
  // A sound as the store serves it.
  static fake::Reply sound(const std::string& fixture, const std::string& type = "audio/mpeg") {
    fake::Reply r;
    r.contentType = type;
    r.body = fileBytes(speechFixture(fixture));
    return r;
  }
  std::vector<std::string> cacheNames() const {
    std::vector<std::string> out;
    // A call refused early may not have created the folder, and iterating over a missing one
    // throws; no folder counts as an empty cache.
    if (fs::exists(cache()))
      for (const auto& e : fs::directory_iterator(cache())) out.push_back(e.path().filename().string());
    return out;
  }
  fake::FakeBackend store;
};

TEST_F(Materials, DownloadsOnceByIdAndExtension) {
  const fake::Reply song = sound("take.webm", "audio/ogg");
  store.on("GET", "/m/7.ogg", song);
  // The extension is trimmed, loses its dot and is lowercased, so " .OGG " with id 7 gives 7.ogg.
  // The later call with "ogg" must arrive at the same name.
  auto r = parsed(EnsureVoiceMaterialLocal(store.url() + "/m/7.ogg", 7, " .OGG "));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_FALSE(r["cached"]);
  EXPECT_EQ(r["local_path"], (cache() / "7.ogg").string());
  EXPECT_EQ(fileBytes(cache() / "7.ogg"), song.body);
  EXPECT_NE(r["url"].get<std::string>(), "");
  // Present: used whatever the URL.
  r = parsed(EnsureVoiceMaterialLocal("https://nowhere.invalid/x", 7, "ogg"));
  EXPECT_TRUE(r["cached"]);
  // The second call's URL could not have been fetched, and the store saw only the first request,
  // so the answer came from the file on disk.
  EXPECT_EQ(store.requestsTo("/m/7.ogg").size(), 1u);
  // A file of size zero is fetched again; an empty extension means mp3.
  touchFile(cache() / "8.mp3", "");
  store.on("GET", "/m/8", song);
  // The planted 8.mp3 is what an empty extension resolves to, so this call meets the empty file
  // and has to replace it.
  r = parsed(EnsureVoiceMaterialLocal(store.url() + "/m/8", 8, ""));
  EXPECT_TRUE(r["success"]) << r;
  EXPECT_FALSE(r["cached"]);
  EXPECT_EQ(fileBytes(cache() / "8.mp3"), song.body);
}

TEST_F(Materials, FailuresLeaveNoFile) {
  struct Case {
    std::string url;
    std::int64_t id;
    std::string ext, errorPrefix;
  };
  fake::Reply cut;
  cut.contentType = "audio/mpeg";
  cut.body = std::string(1000, 'm');
  cut.cutShortBy = 5000;
  store.on("GET", "/cut.mp3", cut);
  store.on("GET", "/missing.mp3", fake::Reply::fail("gone", 404, 404));
  fake::Reply big;
  big.contentType = "audio/mpeg";
  big.body = std::string(5000, 'b');
  store.on("GET", "/big.mp3", big);
  // The limit lies between the two bodies: the 5000 bytes of big.mp3 exceed it, while the 1000
  // bytes of cut.mp3 do not, so the latter must fail for another reason.
  speechLimits().materialMaxBytes = 4000;
  // Each case has its own id, so none can be answered by a file another one left. The extension
  // becomes part of the file name, which is why one holding path separators is refused like a bad
  // name.
  const Case cases[] = {
      {store.url() + "/cut.mp3", 1, "mp3", "下载失败: "},
      {store.url() + "/missing.mp3", 2, "mp3", "下载失败: HTTP 404"},
      {store.url() + "/big.mp3", 3, "mp3", "下载失败: "},
      {"", 4, "mp3", "OSS URL 为空，无法下载"},
      {"file:///etc/passwd", 5, "mp3", "下载失败: "},
      {"http://127.0.0.1:1/none.mp3", 6, "mp3", "下载失败: "},
      {store.url() + "/x", 0, "mp3", "素材 ID 无效"},
      {store.url() + "/x", 9, "../../evil", "无效的文件名"},
  };
  for (const auto& c : cases) {
    auto r = parsed(EnsureVoiceMaterialLocal(c.url, c.id, c.ext));
    EXPECT_FALSE(r["success"]) << c.url;
    // Only the start is compared, because what follows some of these prefixes is detail from the
    // failed transfer.
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.errorPrefix, 0), 0u) << c.url << ": " << r["error"];
  }
  // Nothing half-written stays behind to count as present later.
  std::vector<std::string> left;
  if (fs::exists(cache()))
    for (const auto& e : fs::directory_iterator(cache())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.size() << " " << (left.empty() ? "" : left[0]);
}

TEST_F(Materials, BgmCopyIntoTheProject) {
  // A store may label a sound with this general type; it is accepted, unlike the text and JSON
  // types refused further below.
  const fake::Reply song = sound("tone_24k_mono.mp3", "application/octet-stream");
  store.on("GET", "/bgm/3", song);
  // Two names come out of one call: the cache file is named after the id, and the project copy
  // after the clip id, so clip c9 becomes bgm_c9.mp3.
  auto r = parsed(EnsureBgmInProject(project, store.url() + "/bgm/3", 3, "MP3", "c9"));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["audio"], "bgm_c9.mp3");
  EXPECT_FALSE(r["cached"]);
  EXPECT_EQ(fileBytes(audio() / "bgm_c9.mp3"), song.body);
  EXPECT_NE(r["url"].get<std::string>().find("_external"), std::string::npos);
  // Again: from the cache, overwriting the copy.
  touchFile(audio() / "bgm_c9.mp3", "edited copy that is longer");
  // The URL is empty, so the call can succeed only through the cached file. The project copy is
  // written anew, which discards edits made to it.
  r = parsed(EnsureBgmInProject(project, "", 3, "mp3", "c9"));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_TRUE(r["cached"]);
  EXPECT_EQ(fileBytes(audio() / "bgm_c9.mp3"), song.body);
  struct Case {
    std::string dir, clip;
    std::int64_t id;
    std::string ext, error;
  };
  const Case cases[] = {
      {"", "c", 3, "mp3", "项目目录不能为空"},      {project, "", 3, "mp3", "clip_id 不能为空"},
      {project, "c", 0, "mp3", "素材 ID 无效"},      {project, "../c", 3, "mp3", "无效的文件名"},
      {project, "c", 3, "a\\b", "无效的文件名"},     {(appDir / "x").string(), "c", 3, "mp3", "非法的项目目录路径"},
  };
  // The URL is empty here as well, but material 3 is already cached, so a missing download cannot
  // be the cause; each error must come from the argument checks.
  for (const auto& c : cases) EXPECT_EQ(parsed(EnsureBgmInProject(c.dir, "", c.id, c.ext, c.clip))["error"], c.error);
  EXPECT_EQ(store.requestsTo("/bgm/3").size(), 1u);
}

TEST_F(Materials, ConcurrentCallsDownloadOnce) {
  fake::Reply slow = sound("tone_44k_stereo.mp3");
  // The delay keeps the first download running while the other threads arrive. If they did not
  // wait for it, they would find no finished file and send requests of their own.
  slow.delayMs = 200;
  store.on("GET", "/slow.mp3", slow);
  std::vector<std::thread> threads;
  // Threads only count their successes; the checks run on the main thread after the joins. All
  // four must succeed, so the waiting calls share the result rather than being turned away.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (parsed(EnsureVoiceMaterialLocal(store.url() + "/slow.mp3", 11, "mp3"))["success"]) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(store.requestsTo("/slow.mp3").size(), 1u);
  EXPECT_EQ(fileBytes(cache() / "11.mp3"), slow.body);
}

// A 2xx answer that holds a message where a sound is expected: refused with its first words,
// nothing cached, and the next call asks again.
TEST_F(Materials, AMessageInPlaceOfASoundIsRefusedAndNotCached) {
  // 250 bytes of a JSON error; its tail lies past what a message quotes.
  std::string error = R"({"code":500,"message":"素材暂不可用)" + std::string(150, '.');
  // The length is counted in bytes: the JSON start is 41, as each of the six Chinese characters
  // takes 3 in UTF-8, and the dots add 150. With 12 kept for the tail, 250 - 191 - 12 leaves 47
  // dashes. "END" thus sits in the last bytes, where it would show if the body were quoted whole.
  error += std::string(250 - error.size() - 12, '-') + R"(","x":"END"})";
  ASSERT_EQ(error.size(), 250u);
  struct Case {
    std::string type, body, errorStart;
  };
  // A quoted body loses its leading blanks, and an empty one adds nothing after the type. The last
  // case has a type that passes, so it is the look at the downloaded bytes that refuses it.
  const Case cases[] = {
      {"application/json", error, "下载失败: 返回内容不是音频 (application/json): {\"code\":500,\"message\":\"素材暂不可用"},
      {"text/html; charset=utf-8", "  <html><body>Service Unavailable</body></html>",
       "下载失败: 返回内容不是音频 (text/html; charset=utf-8): <html><body>Service Unavailable</body></html>"},
      {"text/plain", "", "下载失败: 返回内容不是音频 (text/plain)"},
      {"application/problem+json", error, "下载失败: 返回内容不是音频 (application/problem+json): {\"code\":500"},
      // The type claims a sound: ffprobe finds none.
      {"audio/mpeg", error, "下载失败: 下载的文件不是有效的音频 ("},
  };
  std::int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fake::Reply reply;
    reply.contentType = c.type;
    reply.body = c.body;
    // The id is raised twice per case: the first takes 41 for the voice call and 42 for the music
    // call, the next 43 and 44. No call can meet a cache file of another.
    const std::string voicePath = "/voice/" + std::to_string(++id) + ".mp3";
    const std::string musicPath = "/music/" + std::to_string(++id) + ".mp3";
    store.on("GET", voicePath, reply);
    store.on("GET", musicPath, reply);
    using Call = std::function<std::string()>;
    // Each n is copied when its lambda is made, after both increments, so the voice call takes id
    // - 1 and the music call id, matching the numbers in their paths.
    const std::pair<std::string, Call> calls[] = {
        {voicePath, [&, n = id - 1] { return EnsureVoiceMaterialLocal(store.url() + voicePath, n, "mp3"); }},
        {musicPath, [&, n = id] { return EnsureBgmInProject(project, store.url() + musicPath, n, "mp3", "c1"); }},
    };
    for (const auto& [path, call] : calls) {
      // The second round repeats the same call. The request count must equal the round, 1 and then
      // 2, which shows that the refusal was not stored either.
      for (std::size_t round = 1; round <= 2; ++round) {
        const json r = parsed(call());
        EXPECT_FALSE(r["success"]) << path << " " << r;
        const std::string e = r["error"];
        EXPECT_EQ(e.rfind(c.errorStart, 0), 0u) << path << ": " << e;
        EXPECT_EQ(e.find("END"), std::string::npos) << e;
        // The whole message stays bounded, whatever the length of the body it quotes.
        EXPECT_LT(e.size(), 300u) << e;
        EXPECT_EQ(cacheNames(), std::vector<std::string>{}) << path;
        // The refusal has to come before the copy step, or the project would be left with a music
        // file holding an error text.
        EXPECT_FALSE(fs::exists(audio() / "bgm_c1.mp3"));
        EXPECT_EQ(store.requestsTo(path).size(), round) << path;  // asked again, never answered from the cache
      }
    }
  }
}

TEST_F(Materials, ACachedFileThatIsNoSoundIsFetchedAgain) {
  const fake::Reply song = sound("tone_24k_mono.mp3");
  store.on("GET", "/m/3.mp3", song);
  store.on("GET", "/m/4.mp3", song);
  // What a store's error page left in the cache before downloads were checked.
  touchFile(cache() / "3.mp3", R"({"code":500,"message":"error"})");
  touchFile(cache() / "4.mp3", "<html>503</html>");
  auto r = parsed(EnsureVoiceMaterialLocal(store.url() + "/m/3.mp3", 3, "mp3"));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_FALSE(r["cached"]);
  EXPECT_EQ(fileBytes(cache() / "3.mp3"), song.body);
  // The music call checks the cached file in the same way, so the project receives the fetched
  // sound and not the planted page.
  r = parsed(EnsureBgmInProject(project, store.url() + "/m/4.mp3", 4, "mp3", "c2"));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_FALSE(r["cached"]);
  EXPECT_EQ(fileBytes(cache() / "4.mp3"), song.body);
  EXPECT_EQ(fileBytes(audio() / "bgm_c2.mp3"), song.body);
  // Now sounds: answered from the cache.
  EXPECT_TRUE(parsed(EnsureVoiceMaterialLocal(store.url() + "/m/3.mp3", 3, "mp3"))["cached"]);
  EXPECT_TRUE(parsed(EnsureBgmInProject(project, store.url() + "/m/4.mp3", 4, "mp3", "c2"))["cached"]);
  EXPECT_EQ(store.requestsTo("/m/3.mp3").size(), 1u);
  EXPECT_EQ(store.requestsTo("/m/4.mp3").size(), 1u);
  // A cached sound replaced by something else since it was checked is checked again.
  touchFile(cache() / "3.mp3", "garbage of another length");
  // The file passed its check a moment ago, so that result must be tied to the file's state and
  // not to its id alone; otherwise the garbage would be answered as cached.
  r = parsed(EnsureVoiceMaterialLocal(store.url() + "/m/3.mp3", 3, "mp3"));
  EXPECT_FALSE(r["cached"]) << r;
  EXPECT_EQ(store.requestsTo("/m/3.mp3").size(), 2u);
  // One that cannot be fetched again is not answered as cached either.
  touchFile(cache() / "5.mp3", "garbage");
  // With no URL there is nothing to replace the bad file with. The call fails with the plain URL
  // error, and the file is removed rather than left for a later call to find.
  r = parsed(EnsureVoiceMaterialLocal("", 5, "mp3"));
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["error"], "OSS URL 为空，无法下载");
  EXPECT_FALSE(fs::exists(cache() / "5.mp3"));
}

}  // namespace
}  // namespace q::testing
