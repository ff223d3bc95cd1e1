/*
 * Checks how the settings store reads, merges and replaces settings.json, while the fixture
 * touches the file directly so that exact bytes can be compared. Three states are kept apart: a
 * missing file is an empty store, a file with unusable text is moved aside, and a file that cannot
 * be read makes reads and writes fail and stays in place. A stored theme wins over the one in a
 * page's save. The last tests run saves and theme changes together, in threads and then in two
 * processes.
 */
#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "core/files.h"
#include "shell/settings.h"
#include "tests/shell/test_support.h"
#include "tests/support/in_processes.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

class SettingsTest : public q::testing::ShellFixture {
 protected:
  fs::path file() const { return cfgDir / "settings.json"; }
  // Writes past SaveSettings and its checks, which is how damaged text gets into the store.
  void store(const std::string& text) {
    ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
    ASSERT_TRUE(writeFile(placeOf(file()), text, 0600).ok());
  }
  std::string stored() const {
    auto text = readFile(placeOf(file()), kStoreMaxBytes);
    return text.ok() ? *text : "<missing>";
  }
  // The contents of the copies set aside, whatever their numbers.
  std::multiset<std::string> asideCopies() const {
    // A multiset, because two copies may hold the same text and both must be counted. The folder
    // must exist, or the iterator throws.
    std::multiset<std::string> kept;
    for (auto& e : fs::directory_iterator(cfgDir)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("settings.json.damaged-", 0) == 0) kept.insert(*readFile(placeOf(e.path()), kStoreMaxBytes));
    }
    return kept;
  }
};

TEST_F(SettingsTest, LoadGivesTheStoredTextOrAnEmptyObject) {
  EXPECT_EQ(*LoadSettings(), "{}");
  store("{ \"b\": 1,  \"a\": 2 }");
  // The text comes back byte for byte, with its own spacing and key order.
  EXPECT_EQ(*LoadSettings(), "{ \"b\": 1,  \"a\": 2 }");
  // What no reader can use is set aside: a new store begins.
  for (const char* damaged : {"not json at all", "[1,2]", "{\"a\":"}) {
    store(damaged);
    EXPECT_EQ(*LoadSettings(), "{}") << damaged;
    EXPECT_FALSE(fs::exists(file())) << damaged;
    EXPECT_TRUE(settingsMap()->empty());
    EXPECT_EQ(*GetTheme(), "dark");
  }
  // One copy for each damaged text: a later one must not overwrite an earlier one.
  EXPECT_EQ(asideCopies().size(), 3u);
}

TEST_F(SettingsTest, StoredThemeWinsOverThePageAndOtherKeysAreKept) {
  ASSERT_TRUE(SetTheme("light").ok());
  ASSERT_TRUE(SaveSettings(R"({"theme":"dark","currentPage":"home","isAutoMode":true,"z":[1,2]})").ok());
  // The page sent "dark", but the stored "light" replaces it. The merged object is written anew,
  // so its keys come out sorted and without spaces.
  EXPECT_EQ(stored(), R"({"currentPage":"home","isAutoMode":true,"theme":"light","z":[1,2]})");
  EXPECT_EQ(*GetTheme(), "light");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cfgDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With no stored theme there is nothing to merge, so the text is not rewritten: spacing and key
// order survive, and the page's theme becomes the stored one.
TEST_F(SettingsTest, WithoutAStoredThemeThePageTextIsWrittenAsSent) {
  const std::string text = "{ \"theme\": \"dark\",  \"b\": 1, \"a\": 2 }";
  ASSERT_TRUE(SaveSettings(text).ok());
  EXPECT_EQ(stored(), text);
  EXPECT_EQ(*GetTheme(), "dark");
}

TEST_F(SettingsTest, TextThatIsNotAJsonObjectIsRefusedAndTheFileKept) {
  ASSERT_TRUE(SetTheme("light").ok());
  const std::string before = stored();
  for (const char* bad : {"not json", "", "[1,2]", "\"text\"", "null", "{\"a\":"}) {
    EXPECT_FALSE(SaveSettings(bad).ok()) << bad;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(*GetTheme(), "light");
}

TEST_F(SettingsTest, ATextLargerThanItsReaderTakesIsRefusedAndTheFileKept) {
  ASSERT_TRUE(SetTheme("light").ok());
  const std::string before = stored();
  // The wrapping adds 8 characters to a value of kSettingsMaxBytes, so the text is just over the
  // limit. Were it written, the next load could not take it back.
  const std::string big = R"({"k":")" + std::string(kSettingsMaxBytes, 'x') + R"("})";
  const Status s = SaveSettings(big);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "保存设置失败: 设置内容过大（上限 64 MB）");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(*GetTheme(), "light");
}

TEST_F(SettingsTest, SetThemeNormalisesAndADamagedFileIsSetAsideBeforeAWrite) {
  // An unknown theme name is stored as "dark".
  ASSERT_TRUE(SetTheme("blue").ok());
  EXPECT_EQ(stored(), R"({"theme":"dark"})");
  // Nothing is salvaged from a damaged file: its project ids are not carried into the new store
  // and survive only in the copy set aside.
  for (const char* damaged : {R"({"recentProjectIds":[3,1],"theme":"light",)", "garbage"}) {
    store(damaged);
    ASSERT_TRUE(SetTheme("light").ok());
    EXPECT_EQ(stored(), R"({"theme":"light"})");
  }
  store("{half");
  ASSERT_TRUE(SaveSettings(R"({"currentPage":"home"})").ok());
  EXPECT_EQ(stored(), R"({"currentPage":"home"})");
  EXPECT_EQ(asideCopies(), (std::multiset<std::string>{R"({"recentProjectIds":[3,1],"theme":"light",)", "garbage", "{half"}));
  // A valid object whose theme is not text reads as the default.
  store(R"({"theme":42})");
  EXPECT_EQ(*GetTheme(), "dark");
}

// A file that cannot be read (here a folder in its place) is never taken for an empty store:
// every write refuses with the reason and nothing replaces or moves it.
TEST_F(SettingsTest, AFileThatCannotBeReadRefusesEveryWrite) {
  ASSERT_TRUE(makeDirs(file(), 0700).ok());
  auto loaded = LoadSettings();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(q::testing::startsWith(loaded.error().message(), "读取设置失败: ")) << loaded.error().message();
  // The calls differ in what they would write, yet all three must give the same reason as the
  // load.
  const Status writes[] = {SaveSettings(R"({"currentPage":"home"})"), SetTheme("light"), ClearPageState()};
  for (const Status& w : writes) {
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), loaded.error().message());
  }
  EXPECT_FALSE(settingsMap().ok());
  EXPECT_FALSE(GetTheme().ok());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(asideCopies().empty());
}

// A file there that cannot be read: the failure, never the default theme as if nothing were stored.
TEST_F(SettingsTest, AnUnreadableFileIsAFailureForEveryReadAndWrite) {
  store(R"({"theme":"light","currentPage":"home"})");
  // The chain stops at the first call that wrongly succeeds and makes the result false.
  // SaveSettings gets a valid "{}", so its refusal can only come from the unreadable file.
  EXPECT_TRUE(q::testing_support::withUnreadable(appDir, {file()}, [] {
    return !LoadSettings().ok() && !GetTheme().ok() && !settingsMap().ok() && !SetTheme("dark").ok() &&
           !SaveSettings("{}").ok() && !ClearPageState().ok();
  }));
  EXPECT_EQ(stored(), R"({"theme":"light","currentPage":"home"})");
  EXPECT_EQ(*GetTheme(), "light");
}

TEST_F(SettingsTest, ClearPageStateWithNoFileCreatesNothing) {
  EXPECT_TRUE(ClearPageState().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(cfgDir));
}

// Ten position keys go. What is not on that list stays, even a key the program does not know, such
// as "extra".
TEST_F(SettingsTest, ClearPageStateRemovesOnlyThePagePositionKeys) {
  store(R"({"theme":"light","isAutoMode":true,"recentProjectIds":[3,1],"extra":"x",
           "currentPage":"workspace","activeRailItem":"home","currentProjectId":7,
           "currentProjectCode":"p7","currentProjectDir":"/d","flowKind":"movie","projectLabel":"L",
           "isExpanded":true,"workspaceActiveKey":"Project Home","selectedProject":{"id":7}})");
  ASSERT_TRUE(ClearPageState().ok());
  EXPECT_EQ(stored(), R"({"extra":"x","isAutoMode":true,"recentProjectIds":[3,1],"theme":"light"})");
}

// The store is left missing, not replaced by an empty object.
TEST_F(SettingsTest, ClearPageStateSetsADamagedFileAsideAndWritesNothing) {
  store("{broken");
  EXPECT_TRUE(ClearPageState().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(asideCopies(), std::multiset<std::string>{"{broken"});
}

// A save reads the stored theme and then writes the whole file. If SetTheme could slip in between,
// the save would put "dark" back, so the two steps must exclude other writers.
TEST_F(SettingsTest, ConcurrentPageSavesNeverUndoTheNativeTheme) {
  ASSERT_TRUE(SetTheme("dark").ok());
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        (void)SaveSettings(R"({"theme":"dark","n":)" + std::to_string(t * 100 + i) + "}");
    });
  }
  std::thread themer([] { ASSERT_TRUE(SetTheme("light").ok()); });
  for (auto& s : savers) s.join();
  themer.join();
  // Runs after the joins, so the final value of n is known whatever order the threads took.
  ASSERT_TRUE(SaveSettings(R"({"theme":"dark","n":-1})").ok());
  EXPECT_EQ(*GetTheme(), "light");
  EXPECT_EQ((*settingsMap())["n"], -1);
}

// Two copies of the program on one settings folder: a page save of either never undoes the
// other's theme, and the file is whole after every write.
TEST_F(SettingsTest, TwoProcessesSavingAndSettingTheThemeLoseNothing) {
  ASSERT_TRUE(SetTheme("dark").ok());
  constexpr int kRounds = 150;
  // Each process checks, before its next write, that its last one is still there.
  ASSERT_TRUE(q::testing_support::inProcesses(2, [](int i) {
    // Process 0 saves pages and process 1 sets themes. The starting value matches the SetTheme
    // made before they begin.
    std::string theme = "dark";
    for (int n = 0; n < kRounds; ++n) {
      auto m = settingsMap();
      if (!m.ok()) return false;
      if (i == 0) {
        // SetTheme must keep the page's keys, so the n of the previous round has to be there
        // still.
        if (n > 0 && (*m)["n"] != n - 1) return false;
        if (!SaveSettings(R"({"theme":"dark","n":)" + std::to_string(n) + "}").ok()) return false;
      } else {
        if (*GetTheme() != theme) return false;
        // Even rounds set "dark" and odd ones "light". The last round is 149, hence "light" at the
        // end.
        theme = n % 2 == 0 ? "dark" : "light";
        if (!SetTheme(theme).ok()) return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(*GetTheme(), "light");  // the last SetTheme
  EXPECT_EQ((*settingsMap())["n"], kRounds - 1);
  // A copy here would mean that one process read a half-written file and took it for damaged.
  EXPECT_TRUE(asideCopies().empty());
}
