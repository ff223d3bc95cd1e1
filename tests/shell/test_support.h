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
#include "tests/support/places.h"
#include "tests/support/waits.h"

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
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(appDir / "config.json"), text, 0644).ok());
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

// True once `pid` has ended, waiting within the work bound.
using q::testing_support::processGone;

}  // namespace q::testing
