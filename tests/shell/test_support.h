// Per-test program folder: points appDir at a fresh temporary folder and forgets the kept
// configuration, so each test reads its own config.json.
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
#include "shell/config.h"
#include "shell/paths.h"

namespace q::testing {

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The permission bits of `p`.
inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AppDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    appDir = std::filesystem::temp_directory_path() /
             ("quimbrel-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(appDir);
    std::filesystem::create_directories(appDir);
    setAppDirOverride(appDir);
    resetTenantConfigForTesting();
  }
  void TearDown() override {
    resetTenantConfigForTesting();
    std::filesystem::remove_all(appDir);
  }
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(writeFile(appDir / "config.json", text, 0644).ok());
    resetTenantConfigForTesting();
  }
  std::filesystem::path appDir;
};

// A fresh program folder and a fresh settings folder (never the user's own ~/.config).
class ShellFixture : public AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    cfgDir = appDir / "config-home" / "Quimbrel";
    setConfigDirOverride(cfgDir);
  }
  void TearDown() override {
    setConfigDirOverride({});
    AppDirFixture::TearDown();
  }
  std::filesystem::path cfgDir;
};

// True once `pid` has ended: gone, or a zombie (an ended child of an exited parent may linger
// until it is reaped). Waits up to 5 s.
inline bool processGone(pid_t pid) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    const auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace q::testing
