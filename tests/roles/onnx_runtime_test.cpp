#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "media/tools.h"
#include "ort_test_support.h"
#include "roles/embeddings.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/thread_priority.h"
#include "shell/app.h"

using namespace q;
using namespace q::testing;

namespace {

// The two folders are passed separately although the fixture makes appDir the working folder,
// because the system may report the working folder back under a resolved path.
std::string notFound(const std::string& what, const std::string& exeDir, const std::string& cwd) {
  return "找不到 " + what + "（搜索了 exe 目录 " + exeDir + " 和工作目录 " + cwd + " 下的 bin/ 子目录）";
}

}  // namespace

TEST_F(OrtTest, Api20LibraryIsBoundWithVersion20) {
  useFakeLibrary(FAKE_ORT_API20);
  // The text is 11 characters long, the size the log must report below.
  putBytes("model bytes", "arcface.onnx");
  ::testing::internal::CaptureStdout();
  // The build writes its log to standard output, so the capture has to start before the first
  // call; a later call only returns the kept session.
  auto s = getOrtSession();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->api.apiVersion, 20u);
  EXPECT_NE(log.find("[ArcFace] 使用 ORT API 版本 20\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ArcFace] ONNX Runtime 版本: fake-api20"), std::string::npos) << log;
  EXPECT_NE(log.find("[ArcFace] 模型输入名: \"fake_in\", 输出名: \"fake_out\""), std::string::npos) << log;
  EXPECT_NE(log.find("[ArcFace] 模型文件大小: 11 bytes"), std::string::npos) << log;
  // Versions are asked for from 26 downwards and the search ends at the first one granted, so 19
  // must not appear here.
  EXPECT_EQ(fakeText("fake_ort_asked_versions"), "26,25,24,23,22,21,20");
  // The inference threads wait without spinning.
  EXPECT_EQ(fakeText("fake_ort_config_entries"),
            "session.intra_op.allow_spinning=0,session.inter_op.allow_spinning=0");
  EXPECT_EQ((*s)->inNameC, "fake_in");
  EXPECT_EQ((*s)->outNameC, "fake_out");
  // Names given back to the allocator, every status released.
  EXPECT_EQ(fakeCount("fake_ort_live_objects"), 0);
  // Every later caller gets the same session.
  EXPECT_EQ(getOrtSession()->get(), s->get());
  // The count is read after the second getOrtSession above, so it also shows that this call built
  // nothing.
  EXPECT_EQ(fakeCount("fake_ort_session_builds"), 1);
}

TEST_F(OrtTest, Api13LibraryIsRefused) {
  useFakeLibrary(FAKE_ORT_API13);
  putBytes("model", "arcface.onnx");
  auto s = getOrtSession();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "加载 ONNX Runtime 失败: GetApi 返回空指针，所有 API 版本均不兼容");
  // The search stops at 14, so a library that offers only 13 is refused without being asked for
  // that version.
  EXPECT_EQ(fakeText("fake_ort_asked_versions"), "26,25,24,23,22,21,20,19,18,17,16,15,14");
}

TEST_F(OrtTest, LibraryFailures) {
  struct Case {
    const char* what;
    std::function<void()> place;
    std::string prefix;
  } cases[] = {
      {"no entry point", [&] { useFakeLibrary(FAKE_ORT_NOENTRY); }, "加载 ONNX Runtime 失败: 找不到 OrtGetApiBase: "},
      // Under a name the locator prefers: a library once loaded stays loaded under its name.
      {"not a library", [&] { putBytes("not a shared library", "onnxruntime.so"); },
       "加载 ONNX Runtime 失败: 加载 onnxruntime.dll 失败: "},
  };
  // The model is in place for both cases, so the only thing that can fail is the library.
  putBytes("model", "arcface.onnx");
  for (const auto& c : cases) {
    c.place();
    // A failed build is kept like a good one; without the reset the second case would get the
    // first case's message.
    resetOrtSessionForTesting();
    auto s = getOrtSession();
    ASSERT_FALSE(s.ok()) << c.what;
    // rfind with position 0 tests for a prefix. Only the start is compared, as the text after the
    // last colon is not fixed here.
    EXPECT_EQ(s.error().message().rfind(c.prefix, 0), 0u) << c.what << ": " << s.error().message();
  }
}

TEST_F(OrtTest, MissingLibraryNamesTheSearchedFolders) {
  // With the model present and no library placed, the message can only be about the library.
  putBytes("model", "arcface.onnx");
  auto s = getOrtSession();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), notFound("onnxruntime.dll", appDir.string(), std::filesystem::current_path().string()));
}

TEST_F(OrtTest, MissingModelErrorStaysForTheProcess) {
  // The library is there from the start, so the first failure comes from the missing model alone.
  useRealLibrary();
  App app;
  const std::string want = notFound("arcface.onnx", appDir.string(), std::filesystem::current_path().string());
  auto first = getOrtSession();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), want);
  // The model arrives later: the running process keeps its answer, whichever face operation asks.
  putModel("random_projection.onnx", "arcface.onnx");
  writeJpeg((appDir / "face.jpg").string(), Image::makeRGBA(112, 112));
  EXPECT_EQ(getOrtSession().error().message(), want);
  EXPECT_EQ(runArcFaceOnSingleImage((appDir / "face.jpg").string(), "code").error().message(), want);
  std::filesystem::create_directories(appDir / "faces");
  writeJpeg((appDir / "faces" / "a.jpg").string(), Image::makeRGBA(112, 112));
  EXPECT_EQ(extractFaceEmbeddings(app, (appDir / "faces").string(), "p", background()).error().message(), want);
}

TEST_F(OrtTest, ModelPreferenceOrder) {
  useRealLibrary();
  // arcface.onnx wins over glintr100.onnx (which would fail: it is empty) ...
  putModel("layout.onnx", "arcface.onnx");
  putModel("empty.onnx", "glintr100.onnx");
  auto s = getOrtSession();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->modelPath, (bin() / "arcface.onnx").string());
  // ... and mobilefacenet.onnx comes next.
  std::filesystem::remove(bin() / "arcface.onnx");
  putModel("layout.onnx", "mobilefacenet.onnx");
  // Without the reset the kept session would come back, still carrying the path of the removed
  // arcface.onnx.
  resetOrtSessionForTesting();
  s = getOrtSession();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->modelPath, (bin() / "mobilefacenet.onnx").string());
  // Only the empty one: the build fails and keeps failing.
  std::filesystem::remove(bin() / "mobilefacenet.onnx");
  resetOrtSessionForTesting();
  s = getOrtSession();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "读取模型文件失败: 模型文件为空 (" + (bin() / "glintr100.onnx").string() + ")");
  // Asked again without a reset, the same message has to come back.
  EXPECT_EQ(getOrtSession().error().message(), s.error().message());
}

TEST_F(OrtTest, RealLibraryReadsTheModelsNames) {
  useRealLibrary();
  putModel("layout.onnx", "arcface.onnx");
  ::testing::internal::CaptureStdout();
  auto s = getOrtSession();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->inNameC, "data");
  EXPECT_EQ((*s)->outNameC, "fc1");
  // The version is not pinned for the real library, only its lower bound; the log line is then
  // compared with the version actually bound.
  EXPECT_GE((*s)->api.apiVersion, 14u);
  EXPECT_NE(log.find("[ArcFace] 使用 ORT API 版本 " + std::to_string((*s)->api.apiVersion)), std::string::npos);
  EXPECT_NE(log.find("[ArcFace] ORT 会话创建成功（全局缓存）"), std::string::npos) << log;
  // A model the library cannot read fails the build with the library's own message.
  putBytes("this is no model", "arcface.onnx");
  // The overwritten file is read only by a new build, so the good session has to be dropped first.
  resetOrtSessionForTesting();
  auto bad = getOrtSession();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("创建 ORT 会话失败: ONNX Runtime: ", 0), 0u) << bad.error().message();
}

TEST_F(OrtTest, WithoutAnAllocatorTheDefaultNamesAreUsed) {
  useFakeLibrary(FAKE_ORT_API20);
  putBytes("model", "arcface.onnx");
  // This has to be set before the session is built. The fixture unsets it again in TearDown, so it
  // does not reach the next test.
  setEnv("FAKE_ORT_NO_ALLOCATOR", "1");
  ::testing::internal::CaptureStdout();
  auto s = getOrtSession();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NE(log.find("[ArcFace] 获取分配器失败: ONNX Runtime: no allocator here，将使用 NULL 分配器"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[ArcFace] 模型输入名: \"input.1\", 输出名: \"output.1\""), std::string::npos) << log;
  writeJpeg((appDir / "face.jpg").string(), Image::makeRGBA(112, 112));
  auto v = runArcFaceOnSingleImage((appDir / "face.jpg").string(), "any");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The fallback names must also be the ones passed to the run, not merely the ones logged.
  EXPECT_EQ(fakeText("fake_ort_last_run_names"), "input.1|output.1");
  // The stand-in answers 1, 2, ..., 512: the vector is that, scaled to length 1.
  double norm = 0;
  // The squares of 1 to 512 add up to 44870400, whose root is about 6698.54. The first component
  // is therefore about 0.000149 and the last about 0.0764.
  for (int i = 1; i <= 512; ++i) norm += static_cast<double>(i) * i;
  norm = std::sqrt(norm);
  ASSERT_EQ(v->size(), 512u);
  EXPECT_NEAR((*v)[0], 1 / norm, 1e-6);
  EXPECT_NEAR((*v)[511], 512 / norm, 1e-6);
  EXPECT_EQ(fakeCount("fake_ort_live_objects"), 0);
}

TEST_F(OrtTest, FailingStatusesCarryTheLibrarysMessage) {
  useFakeLibrary(FAKE_ORT_API20);
  putBytes("model", "arcface.onnx");
  const std::pair<const char*, const char*> cases[] = {
      {"bad model", "创建 ORT 会话失败: ONNX Runtime: bad model"},
      {"-", "创建 ORT 会话失败: ONNX Runtime 未知错误"},
  };
  for (const auto& [msg, want] : cases) {
    setEnv("FAKE_ORT_SESSION_ERROR", msg);
    resetOrtSessionForTesting();
    auto s = getOrtSession();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), want);
    // A build that fails halfway must still release what it created up to then.
    EXPECT_EQ(fakeCount("fake_ort_live_objects"), 0);
  }
}

TEST_F(OrtTest, RefusedSpinningEntriesAreLoggedAndTheBuildGoesOn) {
  useFakeLibrary(FAKE_ORT_API20);
  putBytes("model", "arcface.onnx");
  setEnv("FAKE_ORT_CONFIG_ERROR", "unknown key");
  ::testing::internal::CaptureStdout();
  auto s = getOrtSession();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Each key is logged on its own, so a refusal of the first must not keep the second from being
  // tried.
  for (const char* key : {ort::kIntraOpSpinKey, ort::kInterOpSpinKey}) {
    EXPECT_NE(log.find(std::string("[ArcFace] 关闭推理线程自旋失败（忽略）: ") + key + ": ONNX Runtime: unknown key\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(fakeCount("fake_ort_live_objects"), 0);
}

TEST_F(OrtTest, SpinningKeptOnlyWhenAskedFor) {
  useFakeLibrary(FAKE_ORT_API20);
  putBytes("model", "arcface.onnx");
  // The tuning is shared by the whole process and matters while the session is built. It is put
  // back right after the call and before any ASSERT, because a failing ASSERT leaves the test
  // early and would pass the setting on to later tests.
  ortSessionTuning().threadsSpin = true;
  auto s = getOrtSession();
  ortSessionTuning().threadsSpin = false;
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Empty text means that no entry was sent at all, not that spinning was switched on by one.
  EXPECT_EQ(fakeText("fake_ort_config_entries"), "");
}

// The real library's member at the position bound is the one that takes session config entries:
// an empty key is refused with its own message, the spinning keys are taken.
TEST_F(OrtTest, RealLibraryTakesTheSpinningEntriesAtTheirPosition) {
  useRealLibrary();
  auto api = loadOnnxRuntimeAPI((bin() / "libonnxruntime.so.1").string());
  ASSERT_TRUE(api.ok()) << api.error().message();
  ASSERT_NE(api->addSessionConfigEntry, nullptr);
  // The entries are tried on a bare options object, so neither a model nor a session is needed.
  OrtSessionOptions* opts = nullptr;
  ASSERT_TRUE(api->checkStatus(api->createSessionOptions(&opts)).ok());
  const Status empty = api->checkStatus(api->addSessionConfigEntry(opts, "", "0"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "ONNX Runtime: Config key is empty or longer than maximum length 128");
  for (const char* key : {ort::kIntraOpSpinKey, ort::kInterOpSpinKey}) {
    const Status st = api->checkStatus(api->addSessionConfigEntry(opts, key, "0"));
    EXPECT_TRUE(st.ok()) << key << ": " << st.error().message();
  }
  api->releaseSessionOptions(opts);
}

// Threads that block instead of spinning compute the same: every vector of the carried face
// pictures and their crops, on both stand-in models, is the same bit for bit, also when several
// runs share the session at once.
TEST_F(OrtTest, EmbeddingsWithoutSpinningAreTheSameBitForBit) {
  useRealLibrary();
  std::vector<std::string> pictures = {framePath("astronaut_face_224.jpg")};
  auto detector = sharedFaceDetector();
  ASSERT_NE(detector, nullptr);
  const auto cropDir = appDir / "crops";
  std::filesystem::create_directories(cropDir);
  for (const char* frame : {"astronaut_960x540.jpg", "astronaut_960x540_b.jpg"}) {
    // A detected face may come without a stored crop; its empty path is skipped.
    for (const auto& d : detectFacesWithCrops(framePath(frame), cropDir.string(), frame, *detector))
      if (!d.cropPath.empty()) pictures.push_back(d.cropPath);
  }
  // One picture is the carried face, so at least two crops must have come from the frames.
  ASSERT_GE(pictures.size(), 3u);

  // Builds a fresh session with the given setting and returns one vector per run. The reset is
  // needed because a kept session would ignore the changed setting.
  auto vectors = [&](bool spin) {
    ortSessionTuning().threadsSpin = spin;
    resetOrtSessionForTesting();
    auto s = getOrtSession();
    ortSessionTuning().threadsSpin = false;
    EXPECT_TRUE(s.ok()) << s.error().message();
    std::vector<std::vector<float>> out(pictures.size() * 2);
    if (!s.ok()) return out;
    // Each picture twice: once alone, once while another run is in flight.
    std::vector<std::thread> runs;
    // Slot k takes picture k modulo the count: with 3 pictures, slots 0 to 5 hold pictures 0, 1,
    // 2, 0, 1, 2.
    for (std::size_t k = 0; k < out.size(); ++k) {
      // k is copied because the loop moves on while the thread runs. Each thread writes only its
      // own slot, so out needs no lock, and all threads are joined before the captured references
      // end.
      runs.emplace_back([&, k] {
        std::vector<float> buf;
        auto e = processOneFace(**s, pictures[k % pictures.size()], "face.jpg", buf);
        // A failed run leaves its slot empty, which the size checks below then report.
        if (e.ok()) out[k] = e->Embedding;
      });
      // Even runs are waited for at once and odd ones are left going, so run 2 can overlap run 1,
      // and run 4 can overlap runs 1 and 3.
      if (k % 2 == 0) runs.back().join();
    }
    for (auto& t : runs)
      if (t.joinable()) t.join();
    return out;
  };
  for (const char* model : {"random_projection.onnx", "bench_face_model.onnx"}) {
    putModel(model, "arcface.onnx");
    const auto spinning = vectors(true);
    const auto blocking = vectors(false);
    ASSERT_EQ(spinning.size(), blocking.size());
    for (std::size_t k = 0; k < spinning.size(); ++k) {
      // The sizes must be settled before memcmp, which reads that many bytes from both vectors.
      ASSERT_EQ(spinning[k].size(), 512u) << model << " picture " << k;
      ASSERT_EQ(blocking[k].size(), spinning[k].size()) << model << " picture " << k;
      // Bytes are compared instead of values, as == would take 0.0 and -0.0 for the same.
      EXPECT_EQ(std::memcmp(spinning[k].data(), blocking[k].data(), spinning[k].size() * sizeof(float)), 0)
          << model << " picture " << k;
    }
  }
}

TEST_F(OrtTest, TwoFirstCallersCauseOneBuild) {
  useFakeLibrary(FAKE_ORT_API20);
  putBytes("model", "arcface.onnx");
  // The delay holds the first build open so that the second caller is likely to arrive while it is
  // still running.
  setEnv("FAKE_ORT_SESSION_DELAY_MS", "300");
  // Both start as errors, so a thread that stored no session fails the checks below.
  Result<OrtSessionPtr> a = Error("unset"), b = Error("unset");
  std::thread t1([&] { a = getOrtSession(); });
  std::thread t2([&] { b = getOrtSession(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(fakeCount("fake_ort_session_builds"), 1);
  EXPECT_EQ(fakeCount("fake_ort_create_env_calls"), 1);
}

TEST_F(OrtTest, OutputShorterThanAVectorFailsTheFace) {
  useFakeLibrary(FAKE_ORT_API20);
  putBytes("model", "arcface.onnx");
  // With 100 values where 512 are needed, copying a full vector would read past the output, so the
  // face has to fail instead.
  setEnv("FAKE_ORT_OUTPUTS", "100");
  writeJpeg((appDir / "face.jpg").string(), Image::makeRGBA(112, 112));
  auto v = runArcFaceOnSingleImage((appDir / "face.jpg").string(), "");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "获取输出数据失败: 模型输出只有 100 个值，至少需要 512 个");
  EXPECT_EQ(fakeCount("fake_ort_live_objects"), 0);
}

// The build puts the library where the locator looks: "bin" beside the (test) program.
TEST(OrtLayout, LibraryLiesInTheProgramFoldersBin) {
  // This test has no fixture folder: the empty override makes the folder of the running program
  // count.
  setAppDirOverride("");
  const auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(appDirStatic(), exeDir.string());
  EXPECT_EQ(findOnnxRuntime(), (exeDir / "bin" / "libonnxruntime.so.1").string());
  auto api = loadOnnxRuntimeAPI(findOnnxRuntime());
  ASSERT_TRUE(api.ok()) << api.error().message();
  EXPECT_EQ(api->apiVersion, 20u);  // ONNX Runtime 1.20
}

namespace {

// Thread id -> nice value of every thread of this process.
std::map<int, int> threadNices() {
  std::map<int, int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread name stands in brackets and may itself hold spaces or brackets, so the last
    // closing one marks its end.
    const auto close = stat.rfind(')');
    // A thread that ended after it was listed gives no text and is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Fields 3 to 19 follow the name; the 19th is the nice value.
    for (int i = 3; i < 19 && rest >> field;) ++i;
    int nice = 0;
    // The loop has taken 16 fields, 3 to 18, so the next number is the nice value.
    if (rest >> nice) out[std::stoi(e.path().filename().string())] = nice;
  }
  return out;
}

}  // namespace

TEST_F(OrtTest, TheLibrarysThreadsGiveWayToOtherWork) {
  // The program's own priority, not the one the tests run with.
  ::unsetenv("QUIMBREL_TEST_EXAMINE_NICE");
  useRealLibrary();
  putModel("random_projection.onnx", "arcface.onnx");
  const int base = thisThreadNice();
  // Taken before the build, so that threads which already ran, whatever their priority, can be
  // told apart by id from those the session starts.
  const auto before = threadNices();
  auto s = getOrtSession();
  ASSERT_TRUE(s.ok()) << s.error().message();
  int started = 0;
  for (const auto& [tid, nice] : threadNices()) {
    if (before.count(tid) != 0) continue;
    ++started;
    // Linux allows no nice value above 19, so a high base is capped there.
    EXPECT_EQ(nice, std::min(19, base + kExamineNiceSteps)) << "thread " << tid;
  }
  // The session runs with an inference thread of its own beside the caller.
  EXPECT_GE(started, 1);
  // New threads inherit the nice value of the thread that creates them, yet the caller itself must
  // come out of the build with its own unchanged.
  EXPECT_EQ(thisThreadNice(), base);
}
