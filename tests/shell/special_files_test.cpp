// What stands where a stored file is expected may be no file at all: a FIFO (which a plain open
// waits on for ever), an endless device, a socket, a folder. Every call that reads such a place
// answers at once with an error naming it, through the operations as the page calls them, many
// at once, and a call of GetTheme meanwhile answers too.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/registry.h"
#include "shell/app.h"
#include "shell/operations.h"
#include "shell/paths.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::kWorkBound;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

namespace {

enum class Kind { Fifo, Device, Socket, Folder };

const char* nameOf(Kind k) {
  switch (k) {
    case Kind::Fifo: return "a FIFO";
    case Kind::Device: return "an endless device";
    case Kind::Socket: return "a socket";
    case Kind::Folder: return "a folder";
  }
  return "";
}

// Puts `kind` at `p`. False when this machine does not let the test make it (a device node needs
// the right to make one); a socket's descriptor goes to `sockets`.
bool makeSpecial(Kind kind, const fs::path& p, std::vector<int>& sockets) {
  switch (kind) {
    case Kind::Fifo:
      return ::mkfifo(p.c_str(), 0600) == 0;
    case Kind::Device:
      // The same device as /dev/zero: read from, it never ends.
      return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    case Kind::Socket: {
      // Bound at a short name (a socket's address is at most 107 bytes), then moved into place.
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return false;
      sockets.push_back(s);
      const fs::path bound = fs::temp_directory_path() /
                             ("q-sock-" + std::to_string(::getpid()) + "-" + std::to_string(sockets.size()));
      fs::remove(bound);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, bound.c_str(), sizeof a.sun_path - 1);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      ::listen(s, 1);
      return ::rename(bound.c_str(), p.c_str()) == 0;
    }
    case Kind::Folder:
      return ::mkdir(p.c_str(), 0700) == 0;
  }
  return false;
}

struct Call {
  const char* name;
  json args;
};

// The answer as the page reads it: "" for a success, else the error text (of a failed call, or
// of a JSON answer whose "success" is false).
std::string failureOf(const CallOutcome& out) {
  if (!out.ok) return out.error;
  if (!out.value.is_string()) return "";
  auto j = parseJson(out.value.get<std::string>());
  if (!j || !j->is_object() || !j->contains("success") || (*j)["success"] == true) return "";
  return (*j)["error"].is_string() ? (*j)["error"].get<std::string>() : "<no error text>";
}

class SpecialFilesTest : public q::testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    registerAllOperations(reg, app);
    ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
  }
  void TearDown() override {
    for (int s : sockets) ::close(s);
    ShellFixture::TearDown();
  }
  App app;
  OperationRegistry reg;
  std::vector<int> sockets;
};

}  // namespace

// Each store's calls with each kind of special file at the store's name: every call answers an
// error naming the file and saying it is no regular file, and nothing is made in its place.
TEST_F(SpecialFilesTest, EveryCallOnAStoreThatIsNoFileAnswersAtOnceAndGetThemeStillAnswers) {
  struct Store {
    const char* file;
    std::vector<Call> calls;
  };
  const Store stores[] = {
      {"settings.json",
       {{"LoadSettings", json::array()},
        {"SaveSettings", json::array({"{}"})},
        {"SetTheme", json::array({"light"})},
        {"ClearPageState", json::array()},
        {"GetTheme", json::array()}}},
      {"auth.db",
       {{"SaveAuthData", json::array({R"({"token":"t"})"})},
        {"LoadAuthData", json::array()},
        {"ClearAuthData", json::array()}}},
      {"app.db",
       {{"SaveRememberedCredentials", json::array({"acc", "pw"})},
        {"GetRememberedCredentials", json::array()},
        {"ClearRememberedCredentials", json::array()}}},
  };
  // Many calls at once, as a page may send them: more than the bridge has threads for.
  constexpr int kCopies = 16;
  int made = 0;
  for (const Store& store : stores) {
    for (Kind kind : {Kind::Fifo, Kind::Device, Kind::Socket, Kind::Folder}) {
      SCOPED_TRACE(std::string(store.file) + " as " + nameOf(kind));
      const fs::path file = cfgDir / store.file;
      fs::remove_all(file);
      if (!makeSpecial(kind, file, sockets)) {
        ASSERT_EQ(kind, Kind::Device) << std::strerror(errno);
        continue;  // no device nodes here
      }
      ++made;
      std::vector<std::future<std::string>> answers;
      for (int i = 0; i < kCopies; ++i)
        for (const Call& c : store.calls)
          answers.push_back(std::async(std::launch::async, [this, c] { return failureOf(reg.call(c.name, c.args)); }));
      auto theme = std::async(std::launch::async, [this] { return reg.call("GetTheme", json::array()); });
      ASSERT_EQ(theme.wait_for(kWorkBound), std::future_status::ready);
      const CallOutcome themed = theme.get();
      if (std::string(store.file) == "settings.json") {
        EXPECT_NE(failureOf(themed).find(file.string()), std::string::npos) << failureOf(themed);
      } else {
        EXPECT_TRUE(themed.ok) << themed.error;
        EXPECT_EQ(themed.value, "dark");
      }
      for (std::size_t i = 0; i < answers.size(); ++i) {
        const char* call = store.calls[i % store.calls.size()].name;
        ASSERT_EQ(answers[i].wait_for(kWorkBound), std::future_status::ready) << call;
        const std::string error = answers[i].get();
        EXPECT_NE(error.find(file.string()), std::string::npos) << call << ": " << error;
        EXPECT_NE(error.find("不是普通文件"), std::string::npos) << call << ": " << error;
        EXPECT_EQ(error.find("/proc/"), std::string::npos) << call << ": " << error;
      }
      struct stat st {};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode)) << "replaced";
      for (const auto& e : fs::directory_iterator(cfgDir))
        EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
      fs::remove_all(file);
    }
  }
  EXPECT_GE(made, 9);
}

// A sealing key that is no file is no key: it is never read, the next save keeps it aside as it is
// and seals with a new key, and the calls answer meanwhile.
TEST_F(SpecialFilesTest, ASealingKeyThatIsNoFileIsKeptAsideAndNeverRead) {
  for (Kind kind : {Kind::Fifo, Kind::Device, Kind::Socket, Kind::Folder}) {
    SCOPED_TRACE(nameOf(kind));
    fs::remove_all(cfgDir);
    ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
    if (!makeSpecial(kind, cfgDir / "seal.key", sockets)) {
      ASSERT_EQ(kind, Kind::Device) << std::strerror(errno);
      continue;
    }
    auto load = std::async(std::launch::async, [this] { return reg.call("LoadAuthData", json::array()); });
    auto save = std::async(std::launch::async,
                           [this] { return reg.call("SaveAuthData", json::array({R"({"token":"t1"})"})); });
    ASSERT_EQ(load.wait_for(kWorkBound), std::future_status::ready);
    ASSERT_EQ(save.wait_for(kWorkBound), std::future_status::ready);
    EXPECT_EQ(failureOf(load.get()), "");
    EXPECT_EQ(failureOf(save.get()), "");
    EXPECT_EQ(json::parse(reg.call("LoadAuthData", json::array()).value.get<std::string>())["data"],
              json({{"token", "t1"}}));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(cfgDir)) {
      if (e.path().filename().string().rfind("seal.key.damaged-", 0) != 0) continue;
      ++aside;
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(e.path()))) << e.path();
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(fs::file_size(cfgDir / "seal.key"), 32u);
  }
}

// config.json beside the program: the configuration answers why it could not be read.
TEST_F(SpecialFilesTest, AConfigurationThatIsNoFileIsReportedAtOnce) {
  for (Kind kind : {Kind::Fifo, Kind::Device, Kind::Socket, Kind::Folder}) {
    SCOPED_TRACE(nameOf(kind));
    const fs::path file = appDir / "config.json";
    fs::remove_all(file);
    if (!makeSpecial(kind, file, sockets)) {
      ASSERT_EQ(kind, Kind::Device) << std::strerror(errno);
      continue;
    }
    resetTenantConfigForTesting();
    auto code = std::async(std::launch::async, [this] { return reg.call("GetTenantCode", json::array()); });
    ASSERT_EQ(code.wait_for(kWorkBound), std::future_status::ready);
    const CallOutcome out = code.get();
    ASSERT_TRUE(out.ok) << out.error;
    const json j = json::parse(out.value.get<std::string>());
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["error"], "配置文件 config.json 读取失败（路径: " + file.string() + "）：不是普通文件: " + file.string());
    fs::remove_all(file);
  }
}

// The shared files handed to the first account: one that is no file is skipped, never read, and
// the account's folder is made with the others.
TEST_F(SpecialFilesTest, LegacyFilesThatAreNoFilesAreSkipped) {
  for (Kind kind : {Kind::Fifo, Kind::Device, Kind::Socket, Kind::Folder}) {
    SCOPED_TRACE(nameOf(kind));
    fs::remove_all(cfgDir);
    ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
    ASSERT_TRUE(writeFile(placeOf(cfgDir / "inspiration_conversations.json"), R"({"c":[]})", 0644).ok());
    if (!makeSpecial(kind, cfgDir / "platform_accounts.json", sockets) ||
        !makeSpecial(kind, cfgDir / "image_materials.db", sockets)) {
      ASSERT_EQ(kind, Kind::Device) << std::strerror(errno);
      continue;
    }
    auto moved = std::async(std::launch::async, [] { return migrateLegacyUserDataIfNeeded("u1"); });
    ASSERT_EQ(moved.wait_for(kWorkBound), std::future_status::ready);
    const Status s = moved.get();
    ASSERT_TRUE(s.ok()) << s.error().message();
    const fs::path account = cfgDir / "users" / "u1";
    EXPECT_EQ(*readFile(placeOf(account / "inspiration_conversations.json"), 1024), R"({"c":[]})");
    EXPECT_FALSE(fs::exists(fs::symlink_status(account / "platform_accounts.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(account / "image_materials.db")));
  }
}
