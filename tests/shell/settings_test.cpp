#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "core/files.h"
#include "shell/settings.h"
#include "tests/shell/test_support.h"

using namespace q;
namespace fs = std::filesystem;

class SettingsTest : public q::testing::ShellFixture {
 protected:
  fs::path file() const { return cfgDir / "settings.json"; }
  void store(const std::string& text) {
    ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
    ASSERT_TRUE(writeFile(file(), text, 0600).ok());
  }
  std::string stored() const { return readFile(file()).ok() ? *readFile(file()) : "<missing>"; }
};

TEST_F(SettingsTest, LoadGivesTheTextUncheckedOrAnEmptyObject) {
  EXPECT_EQ(LoadSettings(), "{}");
  store("not json at all");
  EXPECT_EQ(LoadSettings(), "not json at all");
  EXPECT_TRUE(settingsMap().empty());
  EXPECT_EQ(GetTheme(), "dark");
}

TEST_F(SettingsTest, StoredThemeWinsOverThePageAndOtherKeysAreKept) {
  ASSERT_TRUE(SetTheme("light").ok());
  ASSERT_TRUE(SaveSettings(R"({"theme":"dark","currentPage":"home","isAutoMode":true,"z":[1,2]})").ok());
  EXPECT_EQ(stored(), R"({"currentPage":"home","isAutoMode":true,"theme":"light","z":[1,2]})");
  EXPECT_EQ(GetTheme(), "light");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cfgDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsTest, WithoutAStoredThemeThePageTextIsWrittenAsSent) {
  const std::string text = "{ \"theme\": \"dark\",  \"b\": 1, \"a\": 2 }";
  ASSERT_TRUE(SaveSettings(text).ok());
  EXPECT_EQ(stored(), text);
  EXPECT_EQ(GetTheme(), "dark");
}

TEST_F(SettingsTest, TextThatIsNotAJsonObjectIsRefusedAndTheFileKept) {
  ASSERT_TRUE(SetTheme("light").ok());
  const std::string before = stored();
  for (const char* bad : {"not json", "", "[1,2]", "\"text\"", "null", "{\"a\":"}) {
    EXPECT_FALSE(SaveSettings(bad).ok()) << bad;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(GetTheme(), "light");
}

TEST_F(SettingsTest, SetThemeNormalisesAndReplacesAnUnreadableFile) {
  ASSERT_TRUE(SetTheme("blue").ok());
  EXPECT_EQ(stored(), R"({"theme":"dark"})");
  // An unreadable file is replaced, but kept beside it first for recovery by hand; so is one the
  // page's next save replaces.
  for (const char* damaged : {R"({"recentProjectIds":[3,1],"theme":"light",)", "garbage"}) {
    store(damaged);
    ASSERT_TRUE(SetTheme("light").ok());
    EXPECT_EQ(stored(), R"({"theme":"light"})");
  }
  store("{half");
  ASSERT_TRUE(SaveSettings(R"({"currentPage":"home"})").ok());
  EXPECT_EQ(stored(), R"({"currentPage":"home"})");
  std::multiset<std::string> kept;
  for (auto& e : fs::directory_iterator(cfgDir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("settings.json.damaged-", 0) == 0) kept.insert(*readFile(e.path()));
  }
  EXPECT_EQ(kept, (std::multiset<std::string>{R"({"recentProjectIds":[3,1],"theme":"light",)", "garbage", "{half"}));
  store(R"({"theme":42})");
  EXPECT_EQ(GetTheme(), "dark");
}

TEST_F(SettingsTest, ClearPageStateWithNoFileCreatesNothing) {
  EXPECT_TRUE(ClearPageState().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(cfgDir));
}

TEST_F(SettingsTest, ClearPageStateRemovesOnlyThePagePositionKeys) {
  store(R"({"theme":"light","isAutoMode":true,"recentProjectIds":[3,1],"extra":"x",
           "currentPage":"workspace","activeRailItem":"home","currentProjectId":7,
           "currentProjectCode":"p7","currentProjectDir":"/d","flowKind":"movie","projectLabel":"L",
           "isExpanded":true,"workspaceActiveKey":"Project Home","selectedProject":{"id":7}})");
  ASSERT_TRUE(ClearPageState().ok());
  EXPECT_EQ(stored(), R"({"extra":"x","isAutoMode":true,"recentProjectIds":[3,1],"theme":"light"})");
}

TEST_F(SettingsTest, ClearPageStateReportsAnUnreadableFileAndLeavesIt) {
  store("{broken");
  EXPECT_FALSE(ClearPageState().ok());
  EXPECT_EQ(stored(), "{broken");
}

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
  ASSERT_TRUE(SaveSettings(R"({"theme":"dark","n":-1})").ok());
  EXPECT_EQ(GetTheme(), "light");
  EXPECT_EQ(settingsMap()["n"], -1);
}
