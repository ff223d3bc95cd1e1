// Shared setup of the writing tests: a fresh program and settings folder, every operation
// registered, calls by name the way the page makes them, and the stores set aside.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/registry.h"
#include "shell/app.h"
#include "shell/operations.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

namespace q::testing {

class WritingTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    registerAllOperations(reg, app);
    setSetAsideListener([this](const std::filesystem::path& file, const std::filesystem::path& keptAs) {
      setAside.emplace_back(file, keptAs);
    });
    project = appDir / "projects" / "P-1";
  }
  void TearDown() override {
    setSetAsideListener(nullptr);
    ShellFixture::TearDown();
  }

  // The operation's answer as text; a refused call fails the test.
  template <class... A>
  std::string call(const std::string& name, A&&... args) {
    json a = json::array({json(std::forward<A>(args))...});
    CallOutcome out = reg.call(name, a);
    EXPECT_TRUE(out.ok) << name << ": " << out.error;
    return out.value.is_string() ? out.value.get<std::string>() : out.value.dump();
  }
  template <class... A>
  json callJson(const std::string& name, A&&... args) {
    return json::parse(call(name, std::forward<A>(args)...));
  }

  static std::string read(const std::filesystem::path& p) {
    auto r = readRegularFile(p, std::size_t{1} << 30);
    return r.ok() ? *r : std::string("<missing>");
  }
  static unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  void put(const std::filesystem::path& p, const std::string& text) {
    ASSERT_TRUE(makeDirs(p.parent_path(), 0755).ok());
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(p), text, 0644).ok());
  }

  App app;
  OperationRegistry reg;
  std::filesystem::path project;
  // (file, where it went), as the set-aside listener was told
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> setAside;
};

}  // namespace q::testing
