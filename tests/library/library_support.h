// Shared setup of the library tests: fresh program, settings and data folders, an App whose
// events are recorded, the fake back end as base address, and loopback downloads allowed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "library/settings.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "shell/config.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/library_routes.h"
#include "tests/shell/test_support.h"

namespace q::testing {

namespace fs = std::filesystem;

// Gives the library tests one fixture and a few helpers for digests, permission bits and JSON
// answers. SetUp resets the process-wide library settings, points them at folders under appDir,
// starts the fake back end and hooks a recording sink into the App through a shared window
// context, from which the events and stage helpers read back. TearDown stops the back end and
// restores the defaults, so settings made by one test do not reach the next.
inline std::string sha256Of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

// The permission bits of the entry itself (a link is not followed); 0 when it is missing.
inline mode_t entryModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class LibraryFixture : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    librarySettings() = LibrarySettings{};
    librarySettings().allowLoopbackHttp = true;
    librarySettings().dataRoot = (appDir / "data").string();
    librarySettings().updateTempBase = (appDir / "tmp").string();
    fs::create_directories(appDir / "tmp");
    fake::clearFakeFiles();
    // The URL is read only after a successful start. On failure the assertion leaves SetUp here,
    // with sink and wc still null.
    ASSERT_GT(fb.start(), 0);
    SetApiBase(fb.url());
    sink = std::make_shared<RecordingSink>();
    wc = std::make_shared<WindowContext>();
    wc->events = sink;
    wc->quit = [this] { quitAsked = true; };
    app.setWindowContext(wc);
  }
  void TearDown() override {
    fb.stop();
    SetApiBase("");
    librarySettings() = LibrarySettings{};
    ShellFixture::TearDown();
  }
  std::string fileUrl(const std::string& name, const std::string& query = "") const {
    return fb.url() + "/files/" + name + (query.empty() ? "" : "?" + query);
  }
  std::vector<json> events(const std::string& name) const { return sink->dataOf(name); }
  std::vector<json> stage(const std::string& name, const std::string& st) const {
    std::vector<json> out;
    // An event without a stage counts as having an empty one, so it is picked only when st is
    // empty.
    for (const auto& e : sink->dataOf(name))
      if (e.value("stage", "") == st) out.push_back(e);
    return out;
  }

  fake::FakeBackend fb;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<WindowContext> wc;
  std::atomic<bool> quitAsked{false};
  App app;
};

inline json parsed(const std::string& text) {
  auto j = parseJson(text);
  // Text that does not parse fails the test without stopping it; the caller goes on with a null
  // value.
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : json();
}

}  // namespace q::testing
