#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <random>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "platform/secret_seal.h"
#include "shell/auth_store.h"
#include "tests/shell/test_support.h"
#include "tests/support/in_processes.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.TOKEN-SECRET-4711";
const std::string kPassword = "hunter2-PASSWORD-0815";

std::string storedValue(const fs::path& db, const std::string& table, const std::string& key) {
  auto d = SqliteDb::open(db);
  EXPECT_TRUE(d.ok());
  auto st = d->prepare("SELECT value FROM " + table + " WHERE key = ?");
  EXPECT_TRUE(st.ok());
  st->bind(1, key);
  auto row = st->step();
  return row.ok() && *row ? st->text(0) : "<none>";
}

void putRaw(const fs::path& db, const std::string& table, const std::string& key, const std::string& value) {
  auto d = SqliteDb::open(db);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->exec("CREATE TABLE IF NOT EXISTS " + table + " (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '')").ok());
  auto st = d->prepare("INSERT OR REPLACE INTO " + table + " (key, value) VALUES (?, ?)");
  ASSERT_TRUE(st.ok());
  st->bind(1, key).bind(2, value);
  ASSERT_TRUE(st->run().ok());
}

// Every byte SQLite left in the folder for this database.
std::string allBytes(const fs::path& db) {
  std::string out;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    auto b = readFile(placeOf(db.string() + suffix), kStoreMaxBytes);
    if (b.ok()) out += *b;
  }
  return out;
}

// The remembered pair; a failure fails the test.
json remembered() {
  auto r = GetRememberedCredentials();
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : json();
}

}  // namespace

class AuthStoreTest : public q::testing::ShellFixture {};

// A read where nothing is stored yet answers "nothing stored" and makes no store (on a full disk
// or a read-only folder it would fail); the first write makes it.
TEST_F(AuthStoreTest, NothingSavedGivesEmptyTextsAndMakesNoStore) {
  json c = remembered();
  EXPECT_EQ(c, json({{"account", ""}, {"password", ""}}));
  EXPECT_EQ(json::parse(LoadAuthData()), json({{"data", nullptr}, {"error", ""}, {"success", true}}));
  EXPECT_FALSE(fs::exists(cfgDir / "app.db"));
  EXPECT_FALSE(fs::exists(cfgDir / "auth.db"));
  ASSERT_TRUE(SaveRememberedCredentials("acc", "pw").ok());
  ASSERT_TRUE(fs::exists(cfgDir / "app.db"));
  EXPECT_EQ(q::testing::modeOf(cfgDir / "app.db"), 0600u);
  EXPECT_EQ(q::testing::modeOf(cfgDir), 0700u);
}

TEST_F(AuthStoreTest, CredentialsRoundTripSealedAndClear) {
  ASSERT_TRUE(SaveRememberedCredentials("user@example.com", kPassword).ok());
  EXPECT_EQ(remembered(), json({{"account", "user@example.com"}, {"password", kPassword}}));
  const std::string sealed = storedValue(cfgDir / "app.db", "app_settings", "remember_password");
  EXPECT_TRUE(isSealedValue(sealed)) << sealed;
  EXPECT_EQ(allBytes(cfgDir / "app.db").find(kPassword), std::string::npos);
  EXPECT_EQ(q::testing::modeOf(cfgDir / "seal.key"), 0600u);
  EXPECT_EQ(fs::file_size(cfgDir / "seal.key"), 32u);

  ASSERT_TRUE(SaveRememberedCredentials("u", "").ok());  // an empty password is a row that reads ""
  EXPECT_NE(storedValue(cfgDir / "app.db", "app_settings", "remember_password"), "<none>");
  EXPECT_EQ(remembered()["password"], "");

  ASSERT_TRUE(ClearRememberedCredentials().ok());
  EXPECT_EQ(remembered(), json({{"account", ""}, {"password", ""}}));
}

TEST_F(AuthStoreTest, SessionRoundTripAndTheFileHoldsNoSecretInTheClear) {
  const std::string session = R"({"token":")" + kToken + R"(","refreshToken":"R-)" + kToken +
                              R"(","expireTime":1700000000,"userInfo":{"id":5,"points":10}})";
  EXPECT_EQ(SaveAuthData(session), R"({"error":"","success":true})");
  json loaded = json::parse(LoadAuthData());
  EXPECT_EQ(loaded["success"], true);
  EXPECT_EQ(loaded["error"], "");
  EXPECT_EQ(loaded["data"], json::parse(session));
  const std::string bytes = allBytes(cfgDir / "auth.db");
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  EXPECT_EQ(bytes.find("TOKEN-SECRET"), std::string::npos);
  EXPECT_EQ(q::testing::modeOf(cfgDir / "auth.db"), 0600u);

  EXPECT_EQ(ClearAuthData(), R"({"error":"","success":true})");
  EXPECT_EQ(LoadAuthData(), R"({"data":null,"error":"","success":true})");
  EXPECT_EQ(ClearAuthData(), R"({"error":"","success":true})");  // nothing there: still a success
}

// What LoadAuthData would refuse at every start is never stored; what was stored stays.
TEST_F(AuthStoreTest, ASessionThatWouldNotLoadIsRefusedAndTheStoredOneKept) {
  ASSERT_EQ(json::parse(SaveAuthData(R"({"token":"kept"})"))["success"], true);
  for (const char* bad : {"not json", "[1,2]", "\"text\"", "42", "", "{\"token\":"}) {
    const json r = json::parse(SaveAuthData(bad));
    EXPECT_EQ(r["success"], false) << bad;
    EXPECT_EQ(r["error"], "保存认证数据失败: 认证数据不是JSON对象") << bad;
  }
  EXPECT_EQ(json::parse(LoadAuthData())["data"], json({{"token", "kept"}}));
  EXPECT_EQ(SaveAuthData("null"), R"({"error":"","success":true})");  // loads as no session
  EXPECT_EQ(LoadAuthData(), R"({"data":null,"error":"","success":true})");
}

TEST_F(AuthStoreTest, ValuesSealedWithAnotherKeyReadAsNoValue) {
  ASSERT_TRUE(SaveRememberedCredentials("acc", kPassword).ok());
  SaveAuthData(R"({"token":"t"})");
  // Another user's (or another machine's) key.
  std::string other(32, '\x5a');
  ASSERT_TRUE(atomicWriteFile(placeOf(cfgDir / "seal.key"), other, 0600).ok());
  EXPECT_EQ(LoadAuthData(), R"({"data":null,"error":"","success":true})");
  EXPECT_EQ(remembered(), json({{"account", "acc"}, {"password", ""}}));
}

TEST_F(AuthStoreTest, ASealedValueOpensOnlyForItsOwnUse) {
  ASSERT_TRUE(SaveRememberedCredentials("acc", R"({"token":"x"})").ok());
  const std::string sealedPassword = storedValue(cfgDir / "app.db", "app_settings", "remember_password");
  putRaw(cfgDir / "auth.db", "auth", "auth_data", sealedPassword);
  EXPECT_EQ(LoadAuthData(), R"({"data":null,"error":"","success":true})");
}

TEST_F(AuthStoreTest, LegacyPlainRowsAreReadAndSealedAgain) {
  ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
  putRaw(cfgDir / "auth.db", "auth", "auth_data", R"({"token":")" + kToken + R"("})");
  putRaw(cfgDir / "app.db", "app_settings", "remember_account", "acc");
  putRaw(cfgDir / "app.db", "app_settings", "remember_password", kPassword);

  json loaded = json::parse(LoadAuthData());
  EXPECT_EQ(loaded["success"], true);
  EXPECT_EQ(loaded["data"]["token"], kToken);
  EXPECT_EQ(remembered(), json({{"account", "acc"}, {"password", kPassword}}));

  EXPECT_TRUE(isSealedValue(storedValue(cfgDir / "auth.db", "auth", "auth_data")));
  EXPECT_TRUE(isSealedValue(storedValue(cfgDir / "app.db", "app_settings", "remember_password")));
  // The old plain bytes are wiped from the file, not just unlinked from the table.
  EXPECT_EQ(allBytes(cfgDir / "auth.db").find(kToken), std::string::npos);
  EXPECT_EQ(allBytes(cfgDir / "app.db").find(kPassword), std::string::npos);
  EXPECT_EQ(json::parse(LoadAuthData())["data"]["token"], kToken);
}

// A store that cannot be opened (a folder in its place) is a failure of every operation, never an
// empty answer that looks like nothing was stored; nothing is set aside.
TEST_F(AuthStoreTest, OpenFailureIsReportedInTheResult) {
  ASSERT_TRUE(makeDirs(cfgDir / "auth.db", 0700).ok());
  ASSERT_TRUE(makeDirs(cfgDir / "app.db", 0700).ok());
  json r = json::parse(LoadAuthData());
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["data"], nullptr);
  EXPECT_NE(r["error"], "");
  EXPECT_EQ(json::parse(SaveAuthData("{}"))["success"], false);
  EXPECT_EQ(json::parse(ClearAuthData())["success"], false);
  auto pair = GetRememberedCredentials();
  ASSERT_FALSE(pair.ok());
  EXPECT_NE(pair.error().message(), "");
  EXPECT_FALSE(SaveRememberedCredentials("a", "p").ok());
  EXPECT_FALSE(ClearRememberedCredentials().ok());
  EXPECT_TRUE(fs::is_directory(cfgDir / "auth.db"));
  EXPECT_TRUE(fs::is_directory(cfgDir / "app.db"));
  for (const auto& e : fs::directory_iterator(cfgDir))
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
}

// Stores left by another program with other columns go aside, and the next save and load work.
TEST_F(AuthStoreTest, StoresOfAnotherShapeAreSetAsideAndWorkAfter) {
  ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
  for (const char* file : {"auth.db", "app.db"}) {
    auto d = SqliteDb::open(cfgDir / file);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->exec("CREATE TABLE auth (zz INTEGER); CREATE TABLE app_settings (zz INTEGER)").ok());
  }
  EXPECT_EQ(json::parse(SaveAuthData(R"({"token":"t1"})"))["success"], true);
  EXPECT_EQ(json::parse(LoadAuthData())["data"]["token"], "t1");
  ASSERT_TRUE(SaveRememberedCredentials("acc", "pw").ok());
  EXPECT_EQ(remembered(), json({{"account", "acc"}, {"password", "pw"}}));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(cfgDir))
    aside += e.path().filename().string().find(".damaged-") != std::string::npos ? 1 : 0;
  EXPECT_EQ(aside, 2);
}

// A key that is there but cannot be read: the stored session and password may be good, so the
// answers are failures, never a signed-out user or an empty password; nothing is overwritten.
TEST_F(AuthStoreTest, AKeyThatCannotBeReadIsAFailureNotNothingStored) {
  ASSERT_EQ(json::parse(SaveAuthData(R"({"token":"t1"})"))["success"], true);
  ASSERT_TRUE(SaveRememberedCredentials("acc", "pw").ok());
  const std::string before = storedValue(cfgDir / "auth.db", "auth", "auth_data");
  EXPECT_TRUE(q::testing_support::withUnreadable(appDir, {cfgDir / "seal.key"}, [] {
    const json r = json::parse(LoadAuthData());
    const auto pair = GetRememberedCredentials();
    return r["success"] == false && r["data"].is_null() &&
           r["error"].get<std::string>().rfind("读取密钥失败: ", 0) == 0 && !pair.ok() &&
           pair.error().message().rfind("读取密钥失败: ", 0) == 0 &&
           json::parse(SaveAuthData(R"({"token":"t2"})"))["success"] == false;
  }));
  EXPECT_EQ(storedValue(cfgDir / "auth.db", "auth", "auth_data"), before);
  EXPECT_EQ(json::parse(LoadAuthData())["data"]["token"], "t1");
  EXPECT_EQ(remembered(), json({{"account", "acc"}, {"password", "pw"}}));
}

// Two copies of the program writing both stores at once: every write lands, and both files stay
// whole databases.
TEST_F(AuthStoreTest, TwoProcessesWritingBothStoresLoseNothing) {
  ASSERT_TRUE(SaveRememberedCredentials("a", "p").ok());  // the key and the files exist first
  constexpr int kWrites = 60;
  ASSERT_TRUE(q::testing_support::inProcesses(2, [](int i) {
    for (int n = 0; n < kWrites; ++n) {
      const std::string tag = std::to_string(i) + "-" + std::to_string(n);
      if (json::parse(SaveAuthData(R"({"token":")" + tag + R"("})"))["success"] != true) return false;
      if (!SaveRememberedCredentials("a" + tag, "p" + tag).ok()) return false;
      // Each process reads back a whole pair and a session, its own or the other's.
      auto pair = GetRememberedCredentials();
      if (!pair.ok() || (*pair)["password"] != "p" + (*pair)["account"].get<std::string>().substr(1)) return false;
      const json session = json::parse(LoadAuthData())["data"];
      if (!session.is_object() || !session.contains("token")) return false;
    }
    return true;
  }));
  const json pair = remembered();
  const std::string account = pair["account"];
  EXPECT_TRUE(account == "a0-" + std::to_string(kWrites - 1) || account == "a1-" + std::to_string(kWrites - 1)) << account;
  for (const char* name : {"auth.db", "app.db"}) {
    auto db = SqliteDb::open(cfgDir / name);
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "ok") << name;
  }
}

// The remembered pair is written in one transaction: a save killed at any moment leaves the old
// pair or the new one. The child saves "a<n>"/"p<n>" pairs in a loop until it is killed.
TEST_F(AuthStoreTest, ASaveKilledAtAnyMomentLeavesAWholePair) {
  ASSERT_TRUE(SaveRememberedCredentials("a0", "p0").ok());  // the key exists before the kills
  // Kills are spread over about two saves' time on this machine, so they land anywhere in one.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SaveRememberedCredentials("a0", "p0").ok());
  const auto saveUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 3;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> pauseUs(0, 2 * std::max<long>(saveUs.count(), 1000));
  long lowest = 0;
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const long first = round * 1000000L;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (long n = first;; ++n) {
        const std::string tail = std::to_string(n);
        if (!SaveRememberedCredentials("a" + tail, "p" + tail).ok()) _exit(1);
        if (n == first) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    const bool saved = ::read(ready[0], &c, 1) == 1;  // the first pair is in: kills land mid-loop
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(pauseUs(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(saved && WIFSIGNALED(status)) << "the child's save failed";

    const json pair = remembered();
    const std::string account = pair["account"], password = pair["password"];
    ASSERT_EQ(account.rfind('a', 0), 0u) << account;
    ASSERT_EQ(password, "p" + account.substr(1)) << "a mixed pair: " << account << " / " << password;
    const long n = std::stol(account.substr(1));
    EXPECT_GE(n, std::max(first, lowest));
    lowest = n;
  }
}

// A sealing key that is no key (a short file, a folder) hides what it sealed, and the next save
// keeps it aside and makes a new key instead of failing from then on.
TEST_F(AuthStoreTest, ADamagedKeyIsSetAsideAndTheNextSaveWorks) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      {"7 bytes", [](const fs::path& k) { ASSERT_TRUE(writeFile(placeOf(k), "7-bytes", 0600).ok()); }},
      {"a folder", [](const fs::path& k) { ASSERT_TRUE(makeDirs(k, 0700).ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfgDir);
    ASSERT_TRUE(SaveRememberedCredentials("acc", kPassword).ok());
    ASSERT_EQ(json::parse(SaveAuthData(R"({"token":"old"})"))["success"], true);
    fs::remove(cfgDir / "seal.key");
    c.damage(cfgDir / "seal.key");

    EXPECT_EQ(LoadAuthData(), R"({"data":null,"error":"","success":true})");
    ::testing::internal::CaptureStdout();
    const std::string saved = SaveAuthData(R"({"token":"new"})");
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(saved, R"({"error":"","success":true})");

    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(cfgDir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("seal.key.", 0) == 0) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    // seal.key.damaged-YYYYMMDD-hhmmss
    const std::string& name = aside[0];
    ASSERT_EQ(name.size(), std::string("seal.key.damaged-").size() + 15) << name;
    EXPECT_EQ(name.rfind("seal.key.damaged-", 0), 0u) << name;
    const std::string stamp = name.substr(name.size() - 15);
    for (std::size_t i = 0; i < stamp.size(); ++i)
      EXPECT_TRUE(i == 8 ? stamp[i] == '-' : std::isdigit(static_cast<unsigned char>(stamp[i]))) << name;
    if (fs::is_regular_file(cfgDir / name)) {
      EXPECT_EQ(*readFile(placeOf(cfgDir / name), kStoreMaxBytes), "7-bytes");
    } else {
      EXPECT_TRUE(fs::is_directory(cfgDir / name));
    }

    EXPECT_NE(log.find("[SealKey]"), std::string::npos) << log;
    EXPECT_NE(log.find(name), std::string::npos) << log;
    EXPECT_EQ(log.find("7-bytes"), std::string::npos) << log;

    struct stat st {};
    ASSERT_EQ(::lstat((cfgDir / "seal.key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(json::parse(LoadAuthData())["data"], json({{"token", "new"}}));
    EXPECT_EQ(remembered(), json({{"account", "acc"}, {"password", ""}}));
  }
}

// A settings folder that is itself a link (moved to another disk), or one below a linked folder (a
// dotfile manager's ~/.config): the sign-in stores and the key work through it like the JSON
// stores there, and land in the real folder.
TEST_F(AuthStoreTest, ALinkedSettingsFolderKeepsTheSignIn) {
  struct Case {
    const char* what;
    fs::path settings;  // the settings folder as configured
    fs::path real;      // where its files are
    std::function<void()> make;
  };
  const fs::path disk = appDir / "disk2" / "Quimbrel";
  const fs::path dotfiles = appDir / "dotfiles" / "config";
  const Case cases[] = {
      {"the settings folder a link", appDir / "config-home" / "Quimbrel", disk,
       [&] {
         ASSERT_TRUE(makeDirs(disk, 0700).ok());
         ASSERT_TRUE(makeDirs(appDir / "config-home", 0700).ok());
         fs::create_directory_symlink(disk, appDir / "config-home" / "Quimbrel");
       }},
      {"a folder above it a link", appDir / "home" / ".config" / "Quimbrel", dotfiles / "Quimbrel",
       [&] {
         ASSERT_TRUE(makeDirs(dotfiles, 0700).ok());
         ASSERT_TRUE(makeDirs(appDir / "home", 0700).ok());
         fs::create_directory_symlink(dotfiles, appDir / "home" / ".config");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    cfgDir = c.settings;
    setConfigDirOverride(cfgDir);
    ASSERT_EQ(SaveAuthData(R"({"token":"t1"})"), R"({"error":"","success":true})");
    EXPECT_EQ(json::parse(LoadAuthData())["data"], json({{"token", "t1"}}));
    ASSERT_TRUE(SaveRememberedCredentials("acc", kPassword).ok());
    EXPECT_EQ(remembered(), json({{"account", "acc"}, {"password", kPassword}}));
    for (const char* file : {"auth.db", "app.db", "seal.key"})
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.real / file))) << file;
    EXPECT_EQ(q::testing::modeOf(c.real / "seal.key"), 0600u);
    EXPECT_EQ(ClearAuthData(), R"({"error":"","success":true})");
    EXPECT_EQ(LoadAuthData(), R"({"data":null,"error":"","success":true})");
  }
}

// A store with a second name, which may lie anywhere outside the program's folders, is never
// written through: every call says which file and why, and the outside file stays as it was.
TEST_F(AuthStoreTest, AStoreWithASecondNameIsRefusedAndTheOtherFileKept) {
  ASSERT_EQ(json::parse(SaveAuthData(R"({"token":"t1"})"))["success"], true);
  const fs::path outside = appDir / "outside.db";
  putRaw(outside, "auth", "auth_data", "OUTSIDE");  // the store's shape: a write would land
  const std::string before = allBytes(outside);
  fs::remove(cfgDir / "auth.db");
  ASSERT_EQ(::link(outside.c_str(), (cfgDir / "auth.db").c_str()), 0);
  const std::string expected = "数据库文件有多个硬链接，不能使用: " + (cfgDir / "auth.db").string();
  for (const auto& [name, call] : std::vector<std::pair<const char*, std::function<std::string()>>>{
           {"SaveAuthData", [] { return SaveAuthData(R"({"token":"t2"})"); }},
           {"ClearAuthData", [] { return ClearAuthData(); }},
           {"LoadAuthData", [] { return LoadAuthData(); }}}) {
    const json r = json::parse(call());
    EXPECT_EQ(r["success"], false) << name;
    EXPECT_EQ(r["error"], expected) << name;
  }
  EXPECT_EQ(allBytes(outside), before);
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(outside.string() + suffix)) << suffix;
}

// A store that cannot be written for what the file is (made immutable) says so, naming it, not
// SQLite's bare "attempt to write a readonly database"; what it holds stays.
TEST_F(AuthStoreTest, AnImmutableStoreIsNamedWithWhatItIs) {
  ASSERT_EQ(json::parse(SaveAuthData(R"({"token":"t1"})"))["success"], true);
  const fs::path file = cfgDir / "auth.db";
  auto setImmutable = [&file](bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  if (!setImmutable(true)) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  const std::string save = json::parse(SaveAuthData(R"({"token":"t2"})"))["error"];
  const std::string clear = json::parse(ClearAuthData())["error"];
  ASSERT_TRUE(setImmutable(false));
  for (const std::string& error : {save, clear}) {
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find("被设为不可更改"), std::string::npos) << error;
  }
  EXPECT_EQ(json::parse(LoadAuthData())["data"], json({{"token", "t1"}}));
}
