// Shared setup of the media tests: a fresh program folder, an App whose events are recorded,
// the generated fixture films and the PySceneDetect stand-in.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/files.h"
#include "media/limits.h"
#include "shell/app.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

namespace q::testing {

// Only joins the name to the fixture folder and doesn't check that the file exists. An absolute
// name would replace the folder, as path's operator/ does.
inline std::string fixture(const std::string& name) {
  return (std::filesystem::path(QUIMBREL_MEDIA_FIXTURES) / name).string();
}

class MediaTest : public AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    // mediaLimits() hands out shared state that outlives a test, so the copy has to be taken
    // before the next two lines change it.
    saved = mediaLimits();
    mediaLimits().cancelWait = std::chrono::milliseconds(20);
    mediaLimits().monitorInterval = std::chrono::milliseconds(50);
    // Shared with the window context, so a test can read the recorded events here after the app
    // has sent them.
    sink = std::make_shared<RecordingSink>();
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
    // copy_file in installScenedetect doesn't create parent folders, so bin must exist before it
    // runs.
    std::filesystem::create_directories(appDir / "bin");
  }
  void TearDown() override {
    mediaLimits() = saved;
    AppDirFixture::TearDown();
  }

  // The stand-in as bin/scenedetect of the program folder, with its scenario.
  void installScenedetect(const std::string& scenario) {
    const auto dest = appDir / "bin" / "scenedetect";
    // copy_file fails on an existing target, so a second call in one test only replaces the
    // scenario.
    if (!std::filesystem::exists(dest)) {
      std::filesystem::copy_file(QUIMBREL_FAKE_SCENEDETECT, dest);
      std::filesystem::permissions(dest, std::filesystem::perms(0755));
    }
    setScenario(scenario);
  }
  void setScenario(const std::string& scenario) {
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(appDir / "bin" / "scenedetect.scenario"), scenario + "\n", 0644).ok());
  }
  // A small executable script at `path`.
  static void writeScript(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(path), "#!/bin/sh\n" + body + "\n", 0755).ok());
    ::chmod(path.c_str(), 0755);
  }
  // Falls back to the bare name, which leaves the lookup to whoever runs it.
  static std::string realFFmpeg() {
    for (const char* p : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "ffmpeg";
  }
  std::vector<json> events(const std::string& name) const { return sink->dataOf(name); }

  MediaLimits saved;
  // Built with the fixture object, hence before SetUp runs, and destroyed after TearDown.
  App app;
  std::shared_ptr<RecordingSink> sink;
};

}  // namespace q::testing
