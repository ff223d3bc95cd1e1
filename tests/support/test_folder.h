// A folder of one's own for each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace q::testing_support {

// <temp>/<prefix>-<pid>-<suite>-<test>, emptied and not made: tests run side by side in processes
// of their own, and a folder left by a killed run must not carry over.
inline std::filesystem::path freshTestFolder(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace q::testing_support
