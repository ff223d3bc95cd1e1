// The transcription job against real ffmpeg and the recogniser stand-in: both event sequences,
// the model locator, failed pieces, every way of failing, cancelling in each stage, and the
// pure-ASCII paths the recogniser needs.
#include <cstdlib>

#include "core/thread_start.h"
#include "speech/sherpa.h"
#include "speech/transcribe.h"
#include "tests/speech/speech_support.h"

namespace q::testing {
namespace {

using namespace std::chrono_literals;
// The program's file name under bin, and also the stem of its .scenario, .args and .child files.
const char* kAsr = "sherpa-onnx-offline";

class Transcribe : public SpeechTest {
 protected:
  void TearDown() override {
    // The variable belongs to the whole process and would otherwise point later tests at a folder
    // of this one.
    if (tmpdirSet) ::unsetenv("TMPDIR");
    SpeechTest::TearDown();
  }
  // Lays down the two files that make a folder count as a paraformer model: the token list and one
  // .onnx file. Returns the folder for use in expressions.
  fs::path paraformer(const fs::path& dir) {
    touchFile(dir / "tokens.txt", "t");
    touchFile(dir / "model.int8.onnx", "m");
    return dir;
  }
  // A zipformer model needs four files: the token list and the three network parts.
  fs::path zipformer(const fs::path& dir) {
    for (const char* f : {"tokens.txt", "encoder.onnx", "decoder.onnx", "joiner.onnx"}) touchFile(dir / f, f);
    return dir;
  }
  // The sink gathers the events of all jobs of a test, so they are filtered by job id; their order
  // is kept.
  std::vector<json> jobEvents(const std::string& id) const {
    std::vector<json> out;
    for (const auto& e : events("transcribe-video-progress"))
      if (e.value("jobId", "") == id) out.push_back(e);
    return out;
  }
  // A timeout is reported but does not stop the test: the last event so far is returned, which
  // shows where the job got stuck. Null means the job sent no event.
  json waitDone(const std::string& id, std::chrono::milliseconds limit = 120s) {
    EXPECT_TRUE(sink->waitFor(
        "transcribe-video-progress", [&](const json& e) { return e.value("jobId", "") == id && e.value("done", false); },
        limit));
    auto evs = jobEvents(id);
    return evs.empty() ? json() : evs.back();
  }
  // Waits for an exact progress value. The default of -1 keeps events without a progress member
  // from matching.
  bool waitStage(const std::string& id, int progress) {
    return sink->waitFor(
        "transcribe-video-progress",
        [&](const json& e) { return e.value("jobId", "") == id && e.value("progress", -1) == progress; }, 60s);
  }
  // Reduces events to progress and stage, so that a whole sequence can be compared at once. A
  // missing progress shows up as -1.
  static std::vector<std::pair<int, std::string>> stages(const std::vector<json>& evs) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : evs) out.emplace_back(e.value("progress", -1), e.value("stage", ""));
    return out;
  }
  void useTmpdir(const fs::path& dir) {
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    tmpdirSet = true;
  }
  bool tmpdirSet = false;
};

TEST_F(Transcribe, ShortVideoEventSequence) {
  installAsr();
  paraformer(appDir / "sherpa-onnx-models" / "paraformer");
  const std::string id = TranscribeVideo(app, speechFixture("film20.mp4"));
  EXPECT_EQ(id.rfind("transcribe-", 0), 0u);
  const json last = waitDone(id);
  const auto evs = jobEvents(id);
  EXPECT_EQ(stages(evs), (std::vector<std::pair<int, std::string>>{{0, "准备中"}, {5, "提取音频中"}, {30, "音频提取完成"},
                                                                   {35, "加载识别引擎"}, {40, "语音识别中"},
                                                                   {67, "语音识别中"}, {95, "识别完成"}, {100, "完成"}}));
  EXPECT_TRUE(evs[0].contains("startedAt"));
  EXPECT_EQ(evs[0]["startedAt"].get<std::string>().size(), 19u);
  EXPECT_EQ(last["text"], "语音20秒");
  EXPECT_TRUE(last["success"]);
  EXPECT_FALSE(last.contains("failed"));
  auto args = loggedArgs(kAsr);
  // ASSERT, because the fixed positions 0 and 5 are read next.
  ASSERT_GE(args.size(), 8u);
  // The model's own paths are passed on here, without a copy in the cache.
  EXPECT_EQ(args[0], "--tokens=" + (appDir / "sherpa-onnx-models" / "paraformer" / "tokens.txt").string());
  EXPECT_EQ(args[5], "--paraformer=" + (appDir / "sherpa-onnx-models" / "paraformer" / "model.int8.onnx").string());
  // The job runs on its own thread, so the map is read under its mutex. It must already be empty,
  // which means the job signs off before it sends its last event.
  std::lock_guard<std::mutex> lk(app.speech.transcribeMu);
  EXPECT_TRUE(app.speech.transcribeCancels.empty());
}

TEST_F(Transcribe, LongVideoInPiecesThroughAsciiCopies) {
  // The temporary folder and the model folder both hold Chinese: the recogniser must still only
  // see pure-ASCII paths (the stand-in refuses any other).
  useTmpdir(appDir / "临时文件");
  installAsr();
  // The folder name mixes Chinese with a capitalised "Zipformer", so this also checks that the
  // model is found under such a name.
  zipformer(appDir / "bin" / "中文-Zipformer-模型");
  const std::string id = TranscribeVideo(app, speechFixture("film60.mp4"));
  const json last = waitDone(id);
  ASSERT_TRUE(last.value("success", false)) << last;
  // Unlike the short film, this one is split. The figures for the pieces agree with 40 + 55 * i /
  // 3 in whole numbers: 40, 58 and 76, with 95 once all three are done.
  EXPECT_EQ(stages(jobEvents(id)),
            (std::vector<std::pair<int, std::string>>{{0, "准备中"}, {5, "提取音频中"}, {30, "音频提取完成"},
                                                      {35, "加载识别引擎"}, {40, "语音识别中"},
                                                      {40, "分段中（音频 60 秒）"}, {40, "识别中 1/3 段"},
                                                      {58, "识别中 2/3 段"}, {76, "识别中 3/3 段"}, {95, "识别完成"},
                                                      {100, "完成"}}));
  // 60 seconds are cut into 25 + 25 + 10, and the texts are joined by newlines in the order of the
  // pieces.
  EXPECT_EQ(last["text"], "语音25秒\n语音25秒\n语音10秒");
  // Working files are gone: nothing of the job stays in the temporary folder or the cache.
  EXPECT_TRUE(fs::is_empty(appDir / "临时文件"));
  // Copies of the model may stay for the next job; anything without the model- prefix would be a
  // leftover of this one.
  for (const auto& e : fs::directory_iterator(*getAsciiCacheDir())) {
    const std::string n = e.path().filename().string();
    EXPECT_EQ(n.rfind("model-", 0), 0u) << n;
  }
}

TEST_F(Transcribe, FailedAndBlankPieces) {
  // Only the second piece fails. The job still succeeds, and the text simply lacks the middle
  // part.
  installAsr("fail-chunk chunk_001.wav");
  paraformer(appDir / "sherpa-onnx-models" / "paraformer");
  json last = waitDone(TranscribeVideo(app, speechFixture("film60.mp4")));
  EXPECT_TRUE(last.value("success", false)) << last;
  EXPECT_EQ(last["text"], "语音25秒\n语音10秒");
  // Pieces without speech are no failures: with all three blank the job succeeds with an empty
  // text.
  setScenario(kAsr, "blank-chunk chunk_000.wav chunk_001.wav chunk_002.wav");
  last = waitDone(TranscribeVideo(app, speechFixture("film60.mp4")));
  EXPECT_TRUE(last.value("success", false)) << last;
  EXPECT_EQ(last["text"], "");
  // Every piece failed: a failed recognition, not an empty success.
  setScenario(kAsr, "fail");
  last = waitDone(TranscribeVideo(app, speechFixture("film60.mp4")));
  EXPECT_TRUE(last.value("failed", false)) << last;
  EXPECT_EQ(last["stage"], "识别失败");
  EXPECT_EQ(last["progress"], 0);
  // The message gives the number of pieces and then an error of the recogniser; only this
  // beginning is fixed.
  EXPECT_EQ(last["error"].get<std::string>().rfind("全部 3 段识别失败: sherpa-onnx 执行失败: exit status 1", 0), 0u)
      << last["error"];
}

TEST_F(Transcribe, JobsThatCannotRun) {
  std::string id = TranscribeVideo(app, "");
  // Read without waiting: a refused path must have sent its event before TranscribeVideo returns.
  auto evs = jobEvents(id);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0], (json{{"jobId", id}, {"error", "请先选择视频文件"}, {"done", true}, {"failed", true}}));
  id = TranscribeVideo(app, (appDir / "none.mp4").string());
  evs = jobEvents(id);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["error"].get<std::string>().rfind("视频文件不存在: ", 0), 0u);
  EXPECT_FALSE(evs[0].contains("progress"));
  // No thread for the job: it ends at once, and nothing of it is left to cancel.
  {
    // The refusal is confined to this block, so the jobs further down get their threads again.
    RefusedThreadStarts refuse("transcription");
    id = TranscribeVideo(app, speechFixture("film20.mp4"));
  }
  evs = jobEvents(id);
  // The opening event has already gone out when the thread fails to start, so the failure is the
  // second one.
  ASSERT_EQ(evs.size(), 2u);
  // The wording is taken from the system's own error category, because it differs between C
  // libraries.
  const std::string noThread = std::make_error_code(std::errc::resource_unavailable_try_again).message();
  EXPECT_EQ(evs[1], (json{{"jobId", id}, {"progress", 0}, {"stage", "失败"}, {"error", "启动识别任务失败: " + noThread},
                          {"done", true}, {"failed", true}}));
  // The id was handed out, yet the job must not stay registered after the failed start.
  EXPECT_EQ(CancelTranscribeVideo(app, id), R"({"success":false,"message":"未找到对应的识别任务"})");
  // Not a film.
  touchFile(appDir / "notes.mp4", "text");
  // The file exists, so it passes the check of the path and fails only when ffmpeg tries to
  // extract its sound.
  json last = waitDone(TranscribeVideo(app, (appDir / "notes.mp4").string()));
  EXPECT_EQ(last["stage"], "失败");
  EXPECT_EQ(last["error"].get<std::string>().rfind("音频提取失败: ffmpeg 执行失败: exit status", 0), 0u) << last;
  // From here each run gets one stage further: first there is no recogniser, then a recogniser
  // without a model, then both. The order of the installs matters.
  last = waitDone(TranscribeVideo(app, speechFixture("film20.mp4")));
  EXPECT_EQ(last["stage"], "引擎未配置");
  EXPECT_EQ(last["error"], "未找到 sherpa-onnx-offline.exe，请将其放到程序所在目录或 bin 子目录");
  installAsr();
  last = waitDone(TranscribeVideo(app, speechFixture("film20.mp4")));
  EXPECT_EQ(last["stage"], "模型未配置");
  EXPECT_EQ(last["error"].get<std::string>().rfind("未找到 Sherpa-ONNX 模型", 0), 0u);
  // A recognition that runs into its time limit fails; it is not a cancel.
  paraformer(appDir / "bin");
  setScenario(kAsr, "hang");
  // A limit far below the waiting time of waitDone; TearDown restores the old value.
  speechLimits().recogniseLimit = 500ms;
  last = waitDone(TranscribeVideo(app, speechFixture("film20.mp4")));
  EXPECT_EQ(last["stage"], "识别失败");
  EXPECT_TRUE(last.value("failed", false));
  // (The cancel test below waits for the child; here the limit may pass before it started.)
  std::ifstream childFile(appDir / "bin" / "sherpa-onnx-offline.child");
  pid_t child = 0;
  if (childFile >> child) {
    EXPECT_TRUE(processGone(child));
  }
}

TEST_F(Transcribe, CancelInEachStage) {
  installAsr("hang");
  paraformer(appDir / "sherpa-onnx-models" / "paraformer");
  const fs::path childFile = appDir / "child.pid";
  const fs::path asrChild = appDir / "bin" / "sherpa-onnx-offline.child";
  // Cancels once the stage's program has started its child (its pid in `pidFile`), then checks
  // the last event and that the whole process group is gone.
  auto cancelAt = [&](int progress, const std::string& video, const fs::path& pidFile) {
    // Old pid files must go first, or the loop below could pick up the pid of an earlier run.
    fs::remove(childFile);
    fs::remove(asrChild);
    const std::string id = TranscribeVideo(app, video);
    EXPECT_TRUE(waitStage(id, progress)) << progress;
    pid_t child = 0;
    // Up to 3000 rounds of 10 ms, about 30 seconds. The file may exist before the pid is in it; a
    // failed read leaves child at 0, and the loop tries again.
    for (int i = 0; i < 3000 && child <= 0; ++i) {
      std::ifstream f(pidFile);
      if (!(f >> child)) std::this_thread::sleep_for(10ms);
    }
    // Leaves only the lambda, not the test. The check is needed because a pid of 0 or less would
    // mean something else to the process functions.
    ASSERT_GT(child, 0) << pidFile;
    EXPECT_EQ(CancelTranscribeVideo(app, id), R"({"success":true,"message":"已请求取消识别任务"})");
    const json last = waitDone(id, 30s);
    // Comparing the whole object also shows that a cancelled job carries neither an error nor the
    // failed flag.
    EXPECT_EQ(last, (json{{"jobId", id}, {"progress", 0}, {"stage", "已取消"}, {"done", true}, {"cancelled", true}}))
        << progress;
    EXPECT_EQ(CancelTranscribeVideo(app, id), R"({"success":false,"message":"未找到对应的识别任务"})");
    // This pid belongs to a child of the stage's program, so stopping the program alone would not
    // be enough.
    EXPECT_TRUE(processGone(child)) << progress;
  };
  // Recognition of one piece.
  cancelAt(40, speechFixture("film20.mp4"), asrChild);
  // Extraction and splitting, with an ffmpeg that hangs (with a child) in that stage.
  const std::string real = "/usr/bin/ffmpeg";
  // The wrapper tells the stage from its arguments: -vn means extraction, segment means splitting.
  // In the stage named by HANG_STAGE it starts a background sleep, records its pid and waits; in
  // any other case it hands over to the real ffmpeg with the same arguments.
  writeScript(appDir / "bin" / "ffmpeg",
              "for a in \"$@\"; do case \"$a\" in " + std::string("-vn) stage=extract;; segment) stage=split;; esac; done\n") +
                  "if [ \"$stage\" = \"$HANG_STAGE\" ]; then sleep 1000 & echo $! > " + childFile.string() +
                  "; wait; fi\nexec " + real + " \"$@\"");
  // The wrapper inherits the variable from this process, so one script serves both stages.
  for (const char* stage : {"extract", "split"}) {
    ::setenv("HANG_STAGE", stage, 1);
    // Extraction is announced at 5, splitting at 40. The 60-second film is needed because the
    // 20-second one is not split. Progress 40 is also sent just before splitting, so it is the pid
    // file that proves the stage is running.
    cancelAt(std::string(stage) == "extract" ? 5 : 40, speechFixture("film60.mp4"), childFile);
  }
  ::unsetenv("HANG_STAGE");
  EXPECT_EQ(CancelTranscribeVideo(app, "transcribe-0-0"), R"({"success":false,"message":"未找到对应的识别任务"})");
}

TEST_F(Transcribe, ModelLocator) {
  EXPECT_FALSE(findSherpaOnnxModel().ok());
  // Both kinds as sub-folders: the paraformer one.
  paraformer(appDir / "sherpa-onnx-models" / "paraformer");
  zipformer(appDir / "sherpa-onnx-models" / "zipformer");
  auto m = findSherpaOnnxModel();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, "paraformer");
  EXPECT_EQ(m->dir, (appDir / "sherpa-onnx-models" / "paraformer").string());
  // Without this the paraformer folder would still be found and the zipformer one below never
  // reached.
  fs::remove_all(appDir / "sherpa-onnx-models");
  zipformer(appDir / "bin" / "My-Zipformer-Model");
  m = findSherpaOnnxModel();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, "zipformer");
  EXPECT_EQ(m->dir, (appDir / "bin" / "My-Zipformer-Model").string());
  // The model lies in a sub-folder of bin; validation looks at the given folder itself and does
  // not descend.
  EXPECT_EQ(validateSherpaModel((appDir / "bin").string(), "zipformer").error().message(), "tokens.txt 缺失");
  // With the token list and the encoder in place, the decoder is the next file to be missed.
  touchFile(appDir / "bin" / "tokens.txt");
  touchFile(appDir / "bin" / "encoder.onnx");
  EXPECT_EQ(validateSherpaModel((appDir / "bin").string(), "zipformer").error().message(), "decoder.onnx 缺失");
  // The folder does hold encoder.onnx by now, but that file does not pass for a paraformer model.
  EXPECT_EQ(validateSherpaModel((appDir / "bin").string(), "paraformer").error().message(),
            "paraformer 模型 .onnx 文件缺失");
  EXPECT_EQ(validateSherpaModel((appDir / "bin").string(), "other").error().message(), "不支持的模型类型");
}

TEST_F(Transcribe, RecogniserOutputForms) {
  installAsr();
  paraformer(appDir / "m");
  const std::string program = (appDir / "bin" / kAsr).string();
  // The same form of arguments that a job passes, here built by hand so that one recognition can
  // run without a job around it.
  const std::vector<std::string> args = {"--tokens=" + (appDir / "m" / "tokens.txt").string(), "--num-threads=4",
                                         "--provider=cpu", "--decoding-method=greedy_search", "--debug=False",
                                         "--paraformer=" + (appDir / "m" / "model.int8.onnx").string()};
  const std::string wav = speechFixture("tone_16k_mono.wav");
  struct Case {
    std::string scenario, text;
  };
  const Case cases[] = {
      {"ok", "语音1秒"},
      {"blank", ""},
      {"empty", ""},
      {"nojson", "plain recognised line without json"},
      {"escapes", "他说\"你好\" a\\b c/d \\u4e2d\n末尾"},
  };
  for (const auto& c : cases) {
    setScenario(kAsr, c.scenario);
    auto t = runSherpaOnce(nullptr, program, args, wav);
    ASSERT_TRUE(t.ok()) << c.scenario << ": " << t.error().message();
    EXPECT_EQ(*t, c.text) << c.scenario;
  }
  setScenario(kAsr, "big");
  auto big = runSherpaOnce(nullptr, program, args, wav);
  ASSERT_TRUE(big.ok());
  // In whole numbers 2^20 / 6 * 5 is 873,810: what is left of a megabyte when every six raw
  // characters unescape to five.
  EXPECT_GE(big->size(), (1u << 20) / 6 * 5);
  // No backslash may survive, so the escapes were undone through the whole text and not just at
  // its start.
  EXPECT_EQ(big->find('\\'), std::string::npos);
  setScenario(kAsr, "flood");
  auto failed = runSherpaOnce(nullptr, program, args, wav);
  ASSERT_FALSE(failed.ok());
  // Even with a flood of error output, the message keeps the exit status and the beginning of
  // stderr.
  EXPECT_EQ(failed.error().message().rfind("sherpa-onnx 执行失败: exit status 1, stderr: HEAD-OF-", 0), 0u);
  // The stand-in refuses what the real program cannot read.
  setScenario(kAsr, "ok");
  auto wrongRate = runSherpaOnce(nullptr, program, args, speechFixture("tone_44k_stereo.wav"));
  EXPECT_FALSE(wrongRate.ok());
}

}  // namespace
}  // namespace q::testing
