// The harness program's end: SIGTERM while a job of every kind runs (proxy video and scene
// detection with real ffmpeg, an export, the chunked analysis and a download against the fake back
// end) ends it promptly with status 0, no sanitizer report, and none of its tools left running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "tests/fakes/backend/analysis_routes.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/harness/harness_process.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

using namespace q;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The ffmpeg run of `args`, failing the test when it fails.
void ffmpeg(std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 120s;
  const ProcessResult r = runProcess(o);
  ASSERT_TRUE(r.ok()) << r.describe() << ": " << r.err;
}

using Harness = q::testing_support::HarnessProcess;

// The live children of `pid` (of any of its threads) with their command lines.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    pid_t child;
    while (f >> child) {
      std::ifstream c("/proc/" + std::to_string(child) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
      for (char& ch : cmd)
        if (ch == '\0') ch = ' ';
      out.emplace_back(child, cmd);
    }
  }
  return out;
}

class HarnessEndTest : public q::testing::AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    ASSERT_GT(fb.start(), 0);
    // A film over 720 rows high and hours long that is quick to make: ten seconds looped by copy.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x1080:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", (appDir / "base.mp4").string()});
    film = (appDir / "film.mp4").string();
    ffmpeg({"-stream_loop", "1000", "-i", (appDir / "base.mp4").string(), "-c", "copy", film});
  }
  void TearDown() override {
    fb.stop();
    AppDirFixture::TearDown();
  }
  // Starts a call on a thread of its own; its answer does not matter here.
  void call(const std::string& url, const std::string& token, const std::string& name, const json& args) {
    calls.emplace_back([url, token, name, body = dumpJson(args)] {
      HttpRequest r;
      r.method = "POST";
      r.url = url + "/__bridge/call/" + name;
      r.headers = {{"X-Bridge-Token", token}, {"Content-Type", "application/json"}};
      r.body = body;
      r.timeout = 300s;
      (void)httpSend(r);
    });
  }
  // Waits until the harness runs a tool whose command line holds `mark`; answers its pid.
  pid_t toolRunning(pid_t harness, const std::string& mark) {
    for (int i = 0; i < 1200; ++i) {
      for (const auto& [pid, cmd] : childrenOf(harness))
        if (cmd.find(mark) != std::string::npos) return pid;
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  fake::FakeBackend fb;
  std::string film;
  std::vector<std::thread> calls;
};

TEST_F(HarnessEndTest, SigtermWhileJobsOfEveryKindRunEndsPromptlyAndCleanly) {
  const fs::path settings = appDir / "library-settings.json";
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(settings), R"({"allowLoopbackHttp":true})", 0600).ok());
  const fs::path errFile = appDir / "harness.err";
  // The analysis waits on the back end's answer for its first piece; the download for its body.
  fake::Reply stall;
  stall.stall = true;
  fb.analysis().scriptAnalyze("P1", 0, stall);
  fb.on("GET", "/files/tool.bin", stall);
  ASSERT_TRUE(makeDirs(appDir / "projects" / "P1", 0755).ok());

  std::vector<pid_t> tools;
  {
    Harness h({QUIMBREL_HARNESS_EXE, "--app-dir", appDir.string(), "--config-home", (appDir / "config").string(),
               "--api-base", fb.url(), "--library-settings", settings.string()},
              errFile);
    const std::string page = h.valueOf("QUIMBREL_HARNESS_URL", 60s);
    ASSERT_FALSE(page.empty()) << q::testing_support::harnessErrors(errFile);
    const std::string origin = page.substr(0, page.find("/?token="));
    const std::string token = page.substr(page.find("?token=") + 7);

    call(origin, token, "GenerateProxyVideo", {film, (appDir / "projects" / "P1").string(), "P1"});
    call(origin, token, "DetectScenes", {film, "", "P1"});
    const std::string cut = (appDir / "out" / "cut.mp4").string();
    call(origin, token, "StartCropVideo",
         {dumpJson(json{{"inputPath", film}, {"outputPath", cut}, {"startSec", 0}, {"endSec", 9000}, {"fps", 10},
                    {"rawFps", 25}, {"height", 360}, {"rawHeight", 1080}, {"rawWidth", 96}})});
    call(origin, token, "StartChunkedAnalysis", {film, "P1", "tok", fb.url()});
    call(origin, token, "DownloadBinFiles",
         {dumpJson(json::array({{{"filename", "tool.bin"}, {"fileSize", 1000}, {"sha256", std::string(64, 'a')},
                                 {"downloadUrl", fb.url() + "/files/tool.bin"}}}))});

    for (const char* mark : {"scale=-2:720", "select=", "crop_tmp"}) {
      const pid_t tool = toolRunning(h.pid(), mark);
      ASSERT_GT(tool, 0) << "no tool with " << mark << " runs";
      tools.push_back(tool);
    }
    ASSERT_TRUE(fb.waitForRequests("/desktop/video/analyze", 1, 120s));
    ASSERT_TRUE(fb.waitForRequests("/files/tool.bin", 1, 60s));

    ASSERT_EQ(::kill(h.pid(), SIGTERM), 0);
    const int status = h.endsWithin(20s);
    ASSERT_NE(status, -1) << "the harness did not end:\n" << h.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << h.output();
  }
  for (auto& c : calls) c.join();
  const std::string err = q::testing_support::harnessErrors(errFile);
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  for (pid_t tool : tools) EXPECT_TRUE(q::testing::processGone(tool)) << "tool " << tool << " outlived the harness";
}

}  // namespace
