// Per-test program folder: points appDir at a fresh temporary folder and forgets the kept
// configuration, so each test reads its own config.json.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "shell/config.h"
#include "shell/paths.h"

namespace q::testing {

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

}  // namespace q::testing
