// Shared setup of the analysis tests: a fresh program folder, an App whose events are recorded,
// the fake back end with its analysis service, and the generated films.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/limits.h"
#include "analysis/run.h"
#include "core/events.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "tests/fakes/backend/analysis_routes.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/shell/test_support.h"

namespace q::testing {

using namespace std::chrono_literals;

inline std::string film(const std::string& name) {
  return (std::filesystem::path(QUIMBREL_ANALYSIS_FIXTURES) / name).string();
}

// Children of this process that are still alive (zombies count as gone).
inline std::vector<std::string> liveChildren() {
  // Finds children by walking /proc and comparing each process's parent id with this one's. An
  // entry looks like "42 (name) S 7 ...", and a child is returned as "42 (name)", so a failing
  // test can show which program was left.
  std::vector<std::string> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s;
    std::getline(st, s);
    // The name in parentheses may itself hold spaces or a ")", so the fields are counted from the
    // last ")". For "42 (a) b) S 7" the text two past it is "S 7", which gives state S and parent
    // 7.
    const auto close = s.rfind(')');
    // A process may end between the listing and the read; its line is then empty or cut short, and
    // it is passed over.
    if (close == std::string::npos || close + 4 > s.size()) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z") out.push_back(s.substr(0, close + 1));
  }
  return out;
}

class AnalysisTest : public AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    // A failure here ends SetUp and the test body is skipped, but TearDown still runs.
    ASSERT_GT(fb.start(), 0);
    sink = std::make_shared<RecordingSink>();
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
    // Waits take no time in these tests, but the result still tells a cancelled context (false)
    // from a finished wait (true), so cancelling keeps its effect.
    analysisLimits().sleep = [](const ContextPtr& ctx, std::chrono::milliseconds) { return !(ctx && ctx->done()); };
  }
  void TearDown() override {
    // The order matters: runs are waited for first, so that none is still going when the shared
    // limits are put back and the back end stops. EXPECT rather than ASSERT lets the rest of the
    // clean-up happen after a timeout.
    for (const auto& c : codes) EXPECT_TRUE(waitForAnalysisIdle(app, c, 60s)) << c;
    resetAnalysisLimits();
    fb.stop();
    AppDirFixture::TearDown();
  }

  fake::AnalysisService& svc() { return fb.analysis(); }
  // The detector stand-in as bin/scenedetect of the program folder, with its scenario.
  void installScenedetect(const std::string& scenario) {
    const auto dest = appDir / "bin" / "scenedetect";
    std::filesystem::create_directories(dest.parent_path());
    // The program is copied once, while its scenario file is overwritten on each call, so a test
    // may call this again to change the scenario.
    if (!std::filesystem::exists(dest)) {
      std::filesystem::copy_file(QUIMBREL_FAKE_SCENEDETECT, dest);
      std::filesystem::permissions(dest, std::filesystem::perms(0755));
    }
    std::ofstream(appDir / "bin" / "scenedetect.scenario") << scenario << "\n";
  }
  // Files of a project's chunk folder, by name.
  std::vector<std::string> chunkFiles(const std::string& code) const {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec a missing chunk folder gives an empty list instead of an exception. Directory order
    // is not fixed, hence the sort before returning.
    for (const auto& e : std::filesystem::directory_iterator(appDir / "projects" / code / "chunk", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Names that only a re-run's temporary files carry.
  static bool isTemporary(const std::string& name) {
    for (const char* mark : {"_sd_", "_mosaic", "_scene_", "export_tmp", ".part"})
      if (name.find(mark) != std::string::npos) return true;
    return false;
  }
  std::vector<json> progress() const { return sink->dataOf("chunked-analysis-progress"); }
  std::vector<json> withStatus(const std::string& status) const {
    std::vector<json> out;
    for (const auto& e : progress())
      if (e.value("status", "") == status) out.push_back(e);
    return out;
  }
  // The run's last event: the first one without "status" that says how it ended.
  bool waitForEnd(const std::string& code, std::chrono::milliseconds d = 120s) {
    // Two waits follow each other, first for the closing event and then for the run to be idle.
    // Each may use the whole of d, so the call can last up to twice that long.
    const bool ended = sink->waitFor(
        "chunked-analysis-progress",
        [&](const json& e) {
          return e.value("code", "") == code && !e.contains("status") &&
                 (e.contains("done") || e.contains("paused") || e.contains("error"));
        },
        d);
    return ended && waitForAnalysisIdle(app, code, d);
  }
  json endEvent(const std::string& code) const {
    // Takes the first event for the code that lacks "status", without looking for "done", "paused"
    // or "error"; call it after waitForEnd. Null means there was none.
    for (const auto& e : progress())
      if (e.value("code", "") == code && !e.contains("status")) return e;
    return nullptr;
  }
  bool waitForStatus(const std::string& status, const std::function<bool(const json&)>& pred = nullptr,
                     std::chrono::milliseconds d = 60s) {
    // The project code is not compared here; with several projects, pred has to tell them apart.
    return sink->waitFor(
        "chunked-analysis-progress",
        [&](const json& e) { return e.value("status", "") == status && (!pred || pred(e)); }, d);
  }
  std::vector<int> committed(const std::string& status = "chunk_done") const {
    std::vector<int> out;
    // Indexes come in event order with repeats kept, so a piece committed twice shows up twice.
    // Each event of this status must carry an integer segmentIndex.
    for (const auto& e : withStatus(status)) out.push_back(e["segmentIndex"].get<int>());
    return out;
  }

  // Members are destroyed in reverse order, so the App goes before the sink and the back end it
  // was set up with.
  fake::FakeBackend fb;
  std::shared_ptr<RecordingSink> sink;
  App app;
  // A test that starts a run adds its project code here; TearDown waits only for the codes in this
  // list.
  std::vector<std::string> codes;
};

}  // namespace q::testing
