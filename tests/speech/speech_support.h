// Shared setup of the speech tests: a fresh program folder with one project, an App whose events
// are recorded, the generated sound fixtures, the two speech-program stand-ins and a private
// ASCII-cache base.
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
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "speech/ascii_cache.h"
#include "speech/limits.h"
#include "tests/export/test_files.h"
#include "tests/shell/test_support.h"

namespace q::testing {

namespace fs = std::filesystem;

// The folder comes from a macro that the build must define; names are relative to it.
inline std::string speechFixture(const std::string& name) {
  return (fs::path(QUIMBREL_SPEECH_FIXTURES) / name).string();
}

// The default values stand for "nothing found": probeStream returns them unchanged when there is
// no audio stream.
struct StreamInfo {
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  std::string sampleFmt;
  double duration = 0;
};

// ffprobe's view of the first audio stream.
inline StreamInfo probeStream(const std::string& path) {
  ProcessOptions o;
  // a:0 limits the answer to the first audio stream. The duration is asked of the container
  // (format), not of the stream.
  o.argv = {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
            "stream=codec_name,sample_rate,channels,sample_fmt:format=duration", "-of", "json", path};
  auto r = runProcess(o);
  StreamInfo s;
  auto j = parseJson(r.out);
  // Unreadable output or an empty stream list gives the defaults, so a test fails on its own
  // comparison instead of on a bad index.
  if (!j || !j->contains("streams") || (*j)["streams"].empty()) return s;
  const json& st = (*j)["streams"][0];
  s.codec = st.value("codec_name", "");
  // ffprobe writes sample_rate as a JSON string but channels as a number, hence the two ways of
  // reading. Asking value() for the wrong type would throw.
  s.sampleRate = std::atoi(st.value("sample_rate", "0").c_str());
  s.channels = st.value("channels", 0);
  s.sampleFmt = st.value("sample_fmt", "");
  s.duration = parseDouble((*j)["format"].value("duration", "0")).value_or(0);
  return s;
}

// Text that is not JSON becomes a null value, so the caller's expectations fail without
// dereferencing an empty result.
inline json parsed(const std::string& text) {
  auto j = parseJson(text);
  return j ? *j : json();
}

class SpeechTest : public AppDirFixture {
 protected:
  // The base class comes first because the paths below build on appDir. The limits are copied
  // before the first change, so that TearDown can put them back.
  void SetUp() override {
    AppDirFixture::SetUp();
    saved = speechLimits();
    // A short wait keeps the cancelling tests quick.
    speechLimits().transcribeCancelWait = std::chrono::milliseconds(20);
    sink = std::make_shared<RecordingSink>();
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
    project = (appDir / "projects" / "p1").string();
    fs::create_directories(project);
    fs::create_directories(appDir / "bin");
    cacheBase = appDir / "cache-base";
    fs::create_directories(cacheBase);
    setAsciiCacheBasesForTesting(std::vector<std::string>{cacheBase.string()});
  }
  // Limits and cache bases outlive a single test, so both are reset here before the base class
  // finishes.
  void TearDown() override {
    speechLimits() = saved;
    setAsciiCacheBasesForTesting(std::nullopt);
    AppDirFixture::TearDown();
  }

  fs::path audio() const { return fs::path(project) / "audio"; }
  // A fixture copied into the project audio folder under `name`.
  fs::path place(const std::string& fixture, const std::string& name) {
    fs::create_directories(audio());
    const fs::path dest = audio() / name;
    fs::copy_file(speechFixture(fixture), dest, fs::copy_options::overwrite_existing);
    return dest;
  }

  // The stand-ins as bin/<name> of the program folder, with their scenario.
  void installTts(const std::string& scenario = "tone 1") {
    install(QUIMBREL_FAKE_SHERPA_TTS, "sherpa-onnx-offline-tts");
    setScenario("sherpa-onnx-offline-tts", scenario);
  }
  void installAsr(const std::string& scenario = "ok") {
    install(QUIMBREL_FAKE_SHERPA_ASR, "sherpa-onnx-offline");
    setScenario("sherpa-onnx-offline", scenario);
  }
  // The scenario lies beside the program as <program>.scenario. Calling this again between runs
  // changes the behaviour of the next run without a new install.
  void setScenario(const std::string& program, const std::string& scenario) {
    ASSERT_TRUE(writeText(appDir / "bin" / (program + ".scenario"), scenario + "\n", 0644).ok());
  }
  // One argument per line, in order; empty when the program has left no log.
  std::vector<std::string> loggedArgs(const std::string& program) const {
    std::ifstream f(appDir / "bin" / (program + ".args"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }
  // The body runs under /bin/sh. The closing chmod makes the file executable whatever the umask,
  // or the mode of a file already there.
  static void writeScript(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(writeText(path, "#!/bin/sh\n" + body + "\n", 0755).ok());
    ::chmod(path.c_str(), 0755);
  }
  static void touchFile(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(writeText(p, content, 0644).ok());
  }
  std::vector<json> events(const std::string& name) const { return sink->dataOf(name); }

  SpeechLimits saved;
  App app;
  std::shared_ptr<RecordingSink> sink;
  std::string project;
  fs::path cacheBase;

 private:
  // A copy that is already there is kept, so installing twice only changes the scenario.
  void install(const char* from, const std::string& name) {
    const auto dest = appDir / "bin" / name;
    if (!fs::exists(dest)) {
      fs::copy_file(from, dest);
      fs::permissions(dest, fs::perms(0755));
    }
  }
};

}  // namespace q::testing
