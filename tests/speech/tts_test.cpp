// Local speech synthesis against the synthesis stand-in: the voice list, voice and speaker
// checks, the command line per model kind, errors of the program, the ASCII model copy and real
// Mandarin from espeak-ng.
#include "core/base64.h"
#include "speech/local_tts.h"
#include "speech/parsers.h"
#include "tests/speech/speech_support.h"

namespace q::testing {
namespace {

// Drives the two calls LocalTtsVoices and LocalTtsSynthesize end to end and checks the JSON they
// answer. Each test builds model folders under appDir, picks with installTts or setScenario how
// the synthesis program behaves, then makes calls and compares the answer, the logged arguments or
// the files left in the cache. Tests build on their own earlier steps: a model added or a scenario
// set midway stays in force for the calls after it, so the order of statements matters.
const char* kTts = "sherpa-onnx-offline-tts";

class Tts : public SpeechTest {
 protected:
  fs::path models() const { return appDir / "sherpa-onnx-models"; }
  // Makes the smallest folder accepted as a model, model.onnx plus tokens.txt, and adds the extras
  // that decide its kind. An extra ending in "/" becomes a folder, any other a file whose content
  // is its own name. Extras must not be empty strings, since back() needs a character.
  fs::path model(const std::string& name, std::initializer_list<const char*> extra = {}) {
    const fs::path d = models() / name;
    touchFile(d / "model.onnx", "m");
    touchFile(d / "tokens.txt", "t");
    for (const char* e : extra) {
      const std::string n = e;
      if (n.back() == '/') fs::create_directories(d / n);
      else touchFile(d / n, n);
    }
    return d;
  }
  // The logged command line without the program's own name.
  std::vector<std::string> args() const {
    // The log answers for the latest run, so read it after the synthesis in question and before
    // the next one.
    auto a = loggedArgs(kTts);
    if (!a.empty() && a.back() == "--") a.pop_back();
    return a;
  }
  // Dereferences the result unchecked: call it only while an ASCII cache folder can be found.
  std::string cache() const { return *getAsciiCacheDir(); }
};

TEST_F(Tts, WithoutTheProgramOrModels) {
  auto v = parsed(LocalTtsVoices());
  EXPECT_FALSE(v["success"]);
  EXPECT_EQ(v["error"], "未找到 sherpa-onnx-offline-tts.exe，请将其放到程序目录或 bin 子目录");
  EXPECT_EQ(v["engine_alias"], "本地引擎");
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "", 0))["error"], v["error"]);
  installTts();
  v = parsed(LocalTtsVoices());
  EXPECT_TRUE(v["success"]);
  EXPECT_EQ(v["voices"], json::array());
  EXPECT_EQ(v["notice"], "未找到本地 TTS 模型。正式版请通过组件下载获取");
  // No model exists here either, so this answer shows that blank text is refused before the voice
  // is looked up.
  EXPECT_EQ(parsed(LocalTtsSynthesize("  ", "", 0))["error"], "文案不能为空");
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "", 0))["error"], "未找到音色「」对应的 TTS 模型");
}

TEST_F(Tts, VoiceList) {
  installTts();
  // Without a speakers.txt this folder is still listed with five speakers, ids 0 to 4.
  model("vits-zh-ll");
  const fs::path listed = model("b-voices", {"lexicon.txt"});
  // Comment and blank lines take no speaker number and the names are trimmed, the CR included: 甲
  // stands on the third line yet becomes b-voices:0.
  touchFile(listed / "speakers.txt", "# comment\n\n  甲 \r\n乙\n");
  model("c-single-tts");
  model("not-a-model-dir");  // neither its files nor its name make it a model
  // model() writes both files, so one is taken away again to leave an incomplete folder.
  fs::remove(models() / "not-a-model-dir" / "tokens.txt");
  // A loose pair of files in bin forms a model too, listed under the id local-tts.
  touchFile(appDir / "bin" / "tts-model.onnx");
  touchFile(appDir / "bin" / "tts-tokens.txt");
  fs::create_directories(appDir / "bin" / "vits-zh-ll");  // a second model of a taken name
  touchFile(appDir / "bin" / "vits-zh-ll" / "model.onnx");
  touchFile(appDir / "bin" / "vits-zh-ll" / "tokens.txt");
  auto v = parsed(LocalTtsVoices());
  ASSERT_TRUE(v["success"]) << v;
  std::vector<std::string> ids, names;
  int defaults = 0;
  for (const auto& e : v["voices"]) {
    ids.push_back(e["id"]);
    names.push_back(e["name"]);
    EXPECT_EQ(e["id"], e["voice_id"]);
    defaults += e["is_default"].get<bool>() ? 1 : 0;
  }
  // The folders under models() come first, sorted by name, then bin: 2 + 1 + 5 + 5 = 13 entries.
  // The second vits-zh-ll adds none, and a model with a single speaker has no ":0" in its id.
  EXPECT_EQ(ids, (std::vector<std::string>{"b-voices:0", "b-voices:1", "c-single-tts", "vits-zh-ll:0", "vits-zh-ll:1",
                                           "vits-zh-ll:2", "vits-zh-ll:3", "vits-zh-ll:4", "local-tts:0", "local-tts:1",
                                           "local-tts:2", "local-tts:3", "local-tts:4"}));
  EXPECT_EQ(names[0], "b-voices · 甲");
  EXPECT_EQ(names[1], "b-voices · 乙");
  EXPECT_EQ(names[2], "c-single-tts");
  // Made-up speaker names count from 1 while ids count from 0, so vits-zh-ll:0 is 说话人1 and
  // local-tts:4 is 说话人5.
  EXPECT_EQ(names[3], "vits-zh-ll · 说话人1");
  EXPECT_EQ(names[12], "本地模型 · 说话人5");
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE(v["voices"][0]["is_default"]);
}

TEST_F(Tts, VoiceAndSpeakerChecks) {
  installTts();
  touchFile(appDir / "bin" / "tts-model.onnx");
  touchFile(appDir / "bin" / "tts-tokens.txt");
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "local-tts:7", 0))["error"],
            "音色「local-tts:7」无效，该模型仅内置 5 个说话人（sid 0-4）");
  // With exactly one model any name reaches it.
  EXPECT_TRUE(parsed(LocalTtsSynthesize("你好", "x", 0))["success"]);
  // With a second model present the fallback ends: the name "x", accepted just before, is now an
  // error.
  model("only-tts");
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "x", 0))["error"], "未找到音色「x」对应的 TTS 模型");
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "only-tts:1", 0))["error"],
            "音色「only-tts:1」无效，该模型仅内置 1 个说话人（sid 0-0）");
  ASSERT_TRUE(parsed(LocalTtsSynthesize("你好", "only-tts", 0))["success"]);
  // rfind with position 0 tests only the start of the string, so 0 means "begins with". A model of
  // one speaker must get no --sid.
  for (const auto& a : args()) EXPECT_NE(a.rfind("--sid=", 0), 0u) << a;
  // A colon whose tail is no number is part of the name.
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "only-tts:x", 0))["error"], "未找到音色「only-tts:x」对应的 TTS 模型");
  ASSERT_TRUE(parsed(LocalTtsSynthesize("你好", "local-tts:3", 0))["success"]);
  const auto withSid = args();
  EXPECT_NE(std::find(withSid.begin(), withSid.end(), "--sid=3"), withSid.end());
}

TEST_F(Tts, CommandLinePerModelKindAndSpeed) {
  installTts();
  const fs::path vits = model("a-vits", {"lexicon.txt", "espeak-ng-data/", "speakers.txt"});
  // model() filled speakers.txt with its own name, which is one line and so one speaker; two lines
  // are needed for sid 1 to be valid.
  touchFile(vits / "speakers.txt", "one\ntwo\n");
  // Speed is a percentage change: 50 gives 1 + 50/100 = 1.5. The blanks around the text must not
  // reach the program.
  ASSERT_TRUE(parsed(LocalTtsSynthesize("  第一句  ", "a-vits:1", 50))["success"]);
  auto a = args();
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], "--num-threads=2");
  // Only the start is compared, because the rest of the output name is not fixed.
  EXPECT_EQ(a[1].rfind("--output-filename=" + cache() + "/quimbrel-tts-out-", 0), 0u) << a[1];
  EXPECT_EQ(a[2], "--vits-model=" + (vits / "model.onnx").string());
  EXPECT_EQ(a[3], "--vits-tokens=" + (vits / "tokens.txt").string());
  EXPECT_EQ(a[4], "--sid=1");
  EXPECT_EQ(a[5], "--speed=1.5");
  EXPECT_EQ(a[6], "--vits-lexicon=" + (vits / "lexicon.txt").string());
  EXPECT_EQ(a[7], "--vits-data-dir=" + (vits / "espeak-ng-data").string());
  EXPECT_EQ(a[8], "第一句");

  const fs::path kokoro = model("b-kokoro", {"voices.bin"});
  // -90 would give 0.1, but the factor is held at a lower bound of 0.25.
  ASSERT_TRUE(parsed(LocalTtsSynthesize("x", "b-kokoro", -90))["success"]);
  a = args();
  EXPECT_EQ(std::vector<std::string>(a.begin() + 2, a.end()),
            (std::vector<std::string>{"--kokoro-model=" + (kokoro / "model.onnx").string(),
                                      "--kokoro-tokens=" + (kokoro / "tokens.txt").string(),
                                      "--kokoro-voices=" + (kokoro / "voices.bin").string(), "--speed=0.25", "x"}));
  // model() leaves a model.onnx here as well, yet the vocoder makes it a matcha model and
  // acoustic_model.onnx is the file passed. Speed 400 would give 5 and is capped at 4.
  const fs::path matcha = model("c-matcha", {"vocoder.onnx", "acoustic_model.onnx", "lexicon.txt"});
  ASSERT_TRUE(parsed(LocalTtsSynthesize("y", "c-matcha", 400))["success"]);
  a = args();
  EXPECT_EQ(std::vector<std::string>(a.begin() + 2, a.end()),
            (std::vector<std::string>{"--matcha-acoustic-model=" + (matcha / "acoustic_model.onnx").string(),
                                      "--matcha-vocoder=" + (matcha / "vocoder.onnx").string(),
                                      "--matcha-tokens=" + (matcha / "tokens.txt").string(), "--speed=4",
                                      "--matcha-lexicon=" + (matcha / "lexicon.txt").string(), "y"}));
  ASSERT_TRUE(parsed(LocalTtsSynthesize("z", "c-matcha", 0))["success"]);
  EXPECT_EQ(args()[5], "--speed=1");
}

TEST_F(Tts, ToneOfExactLengthAndNoOutputLeft) {
  installTts("tone 1.25");
  model("m-tts");
  auto r = parsed(LocalTtsSynthesize("你好", "", 0));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["audio_format"], "wav");
  EXPECT_DOUBLE_EQ(r["duration"].get<double>(), 1.25);
  auto wav = base64DecodeStrict(r["audio_data"].get<std::string>());
  ASSERT_TRUE(wav.ok());
  // A 44-byte WAV header, then 40000 bytes for 1.25 s, that is 32000 bytes a second.
  EXPECT_EQ(wav->size(), 44u + 40000u);
  EXPECT_DOUBLE_EQ(*wavDurationFromHeader(*wav, wav->size()), 1.25);
  // The output file must be gone from the cache once its audio is in the answer.
  for (const auto& e : fs::directory_iterator(cache())) {
    EXPECT_EQ(e.path().filename().string().rfind("quimbrel-tts-out-", 0), std::string::npos) << e.path();
  }
}

TEST_F(Tts, ProgramFailures) {
  installTts("flood");
  model("m-tts");
  std::string e = parsed(LocalTtsSynthesize("你好", "", 0))["error"];
  // Long error output is cut to its last 1500 bytes behind a marker, so the end survives and the
  // head does not.
  EXPECT_EQ(e.rfind("本地语音合成失败: ...(truncated head)\n", 0), 0u) << e.substr(0, 80);
  EXPECT_EQ(e.size(), std::string("本地语音合成失败: ...(truncated head)\n").size() + 1500);
  EXPECT_NE(e.find("TAIL-OF-ERROR-OUTPUT"), std::string::npos);
  EXPECT_EQ(e.find("HEAD-OF-"), std::string::npos);
  setScenario(kTts, "empty");
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "", 0))["error"], "本地语音合成未生成音频");
  setScenario(kTts, "none");
  e = parsed(LocalTtsSynthesize("你好", "", 0))["error"];
  EXPECT_EQ(e.rfind("读取合成音频失败: ", 0), 0u) << e;
  // The time limit ends the program and every child it started.
  setScenario(kTts, "hang");
  // The "10 分钟" in the message is fixed text: it appears even with the limit lowered to 400 ms.
  speechLimits().ttsLimit = std::chrono::milliseconds(400);
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "", 0))["error"], "本地语音合成超时（10 分钟）");
  // On a slow machine the limit may pass before the program started its child; when it did,
  // the child is gone too.
  std::ifstream childFile(appDir / "bin" / "sherpa-onnx-offline-tts.child");
  pid_t child = 0;
  if (childFile >> child) {
    EXPECT_TRUE(processGone(child));
  }
  // Without an ASCII cache there is no place for the output.
  setScenario(kTts, "tone");
  // The only base offered has a non-ASCII name, so none qualifies. This step stands last because
  // cache() cannot be used after it.
  setAsciiCacheBasesForTesting(std::vector<std::string>{(appDir / "缓存").string()});
  EXPECT_EQ(parsed(LocalTtsSynthesize("你好", "", 0))["error"].get<std::string>().rfind("未找到可写的 ASCII 临时目录", 0), 0u);
}

TEST_F(Tts, ChineseModelFolderIsCopiedOnce) {
  installTts();
  const fs::path zh = appDir / "sherpa-onnx-models" / "中文-vits";
  model("中文-vits", {"lexicon.txt", "espeak-ng-data/", "dict/"});
  touchFile(zh / "espeak-ng-data" / "phontab", "p");
  touchFile(zh / "dict" / "sub" / "jieba.dict", "d");
  touchFile(zh / "extra.bin", "not payload");
  auto r = parsed(LocalTtsSynthesize("你好", "中文-vits", 0));
  ASSERT_TRUE(r["success"]) << r;
  fs::path copy;
  for (const auto& e : fs::directory_iterator(cache())) {
    // Output files start with "quimbrel-tts-out-", so matching "tts-" at position 0 finds model
    // copies alone.
    if (e.path().filename().string().rfind("tts-", 0) == 0) copy = e.path();
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy.filename().string().size(), 4u + 16u);
  EXPECT_TRUE(fs::exists(copy / ".tts-ready"));
  EXPECT_TRUE(fs::exists(copy / "dict" / "sub" / "jieba.dict"));
  EXPECT_TRUE(fs::exists(copy / "espeak-ng-data" / "phontab"));
  EXPECT_FALSE(fs::exists(copy / "extra.bin"));
  EXPECT_EQ(args()[2], "--vits-model=" + (copy / "model.onnx").string());
  // An unchanged write time after the second synthesis shows that the copy was reused and not
  // written again.
  const auto stamp = fs::last_write_time(copy / "model.onnx");
  ASSERT_TRUE(parsed(LocalTtsSynthesize("再来", "中文-vits", 0))["success"]);
  EXPECT_EQ(fs::last_write_time(copy / "model.onnx"), stamp);
  // A changed payload gives a new copy.
  touchFile(zh / "lexicon.txt", "a longer lexicon");
  ASSERT_TRUE(parsed(LocalTtsSynthesize("三", "中文-vits", 0))["success"]);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(cache())) copies += e.path().filename().string().rfind("tts-", 0) == 0;
  // The copy made for the earlier payload stays beside the new one.
  EXPECT_EQ(copies, 2);
}

TEST_F(Tts, MandarinFromEspeak) {
  const fs::path root = fs::path(QUIMBREL_SPEECH_FIXTURES) / "espeak" / "root";
  // The scenario text carries the espeak data folder as its argument.
  installTts("espeak " + root.string());
  model("vits-zh-ll");
  auto r = parsed(LocalTtsSynthesize("今天天气很好，我们去公园散步。", "vits-zh-ll:2", 0));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_GT(r["duration"].get<double>(), 1.0);
  auto wav = base64DecodeStrict(r["audio_data"].get<std::string>());
  ASSERT_TRUE(wav.ok());
  const auto fmt = wavFormat(*wav);
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->codec, "pcm_s16le");
  EXPECT_EQ(fmt->channels, 1);
}

}  // namespace
}  // namespace q::testing
