// Hostile nesting and damaged stored files, through the operations as the page calls them: each is
// refused or read as damaged, the process lives on, and a new start reads what is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/events.h"
#include "core/registry.h"
#include "core/sqlite.h"
#include "shell/app.h"
#include "shell/operations.h"
#include "shell/own_folders.h"
#include "tests/shell/test_support.h"
#include "tests/support/in_processes.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

namespace {

std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// One start of the program: its App and operations over the folders on disk.
struct Start {
  App app;
  OperationRegistry reg;
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  Start() {
    registerAllOperations(reg, app);
    auto wc = std::make_shared<WindowContext>();
    wc->events = events;
    app.setWindowContext(wc);
  }
  // The call's whole answer as text: its value, or its error; then the events it sent, if any.
  std::string call(const std::string& name, const std::string& body) {
    events->clear();
    const CallOutcome out = reg.callWithBody(name, body);
    std::string text =
        out.ok ? (out.value.is_string() ? out.value.get<std::string>() : dumpJson(out.value)) : "error: " + out.error;
    for (const auto& e : events->events()) text += " | " + e.name + " " + dumpJson(e.data);
    return text;
  }
};

std::string arg(const std::string& text) { return dumpJson(json(text)); }

class DamagedStateTest : public q::testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    project = appDir / "projects" / "P1";
    ASSERT_TRUE(makeDirs(project, 0755).ok());
    dir = arg(project.string());
  }
  fs::path project;
  std::string dir;
};

bool refusedForDepth(const std::string& answer) {
  return answer.find("嵌套超过 256 层") != std::string::npos && answer.find(R"("success":true)") == std::string::npos;
}

}  // namespace

TEST_F(DamagedStateTest, DeepValuesAreRefusedAndNothingStoredEndsALaterStart) {
  const std::string deep = nested(10000);
  const std::string chat3000 = R"({"chatMessages":)" + nested(3000) + "}";
  const std::string request = R"({"inputPath":)" + nested(10000) + "}";
  {
    Start s;
    ASSERT_EQ(s.call("SetTheme", R"(["light"])"), "null");
    ASSERT_NE(s.call("SaveCopywritingVersion", "[" + dir + R"(,"first","{}","zh"])").find(R"("success":true)"),
              std::string::npos);
    ASSERT_NE(s.call("SaveAuthData", "[" + arg(R"({"token":"t1"})") + "]").find(R"("success":true)"), std::string::npos);
    struct Case {
      const char* name;
      std::string body;
    } cases[] = {
        {"SaveSettings", "[" + arg(R"({"a":)" + deep + "}") + "]"},
        {"SaveAuthData", "[" + arg(R"({"a":)" + deep + "}") + "]"},
        {"SaveCopywritingChat", "[" + dir + "," + arg(R"({"chatMessages":)" + deep + "}") + "]"},
        {"SaveFaceEmbeddings", "[" + dir + "," + deep + "]"},  // the argument itself, not a text
        {"SaveFaceEmbeddings", "[" + dir + "," + nested(5000) + "]"},
        {"SaveCopywritingVersion", "[" + dir + R"(,"c",)" + arg(chat3000) + R"(,"zh"])"},
        {"UpdateCopywritingVersionChat", "[" + dir + ",0," + arg(chat3000) + "]"},
        {"StartCropVideo", "[" + arg(request) + "]"},
        {"ExportMontageVideo", "[" + arg(request) + "]"},
        {"ExportClipVideo", "[" + arg(request) + "]"},
        {"SaveInspirationConversations", R"(["u1",)" + arg(deep) + "]"},
        {"SaveMontageAutoJSON", R"(["k1",)" + arg(R"({"segments":)" + deep + "}") + "]"},
    };
    for (const auto& c : cases) {
      const std::string answer = s.call(c.name, c.body);
      EXPECT_TRUE(refusedForDepth(answer)) << c.name << ": " << answer.substr(0, 300);
    }
    // Just under the cap, a chat placed inside the version file would go past it: refused too.
    const std::string near = R"({"chatMessages":)" + nested(255) + "}";
    EXPECT_TRUE(refusedForDepth(s.call("UpdateCopywritingVersionChat", "[" + dir + ",0," + arg(near) + "]")));
    EXPECT_NE(s.call("UpdateCopywritingVersionChat", "[" + dir + ",0," + arg(R"({"chatMessages":)" + nested(200) + "}") + "]")
                  .find(R"("success":true)"),
              std::string::npos);
  }
  Start next;  // what the page and the shut-down read at every start
  EXPECT_EQ(next.call("GetTheme", "[]"), "light");
  EXPECT_EQ(next.call("ClearPageState", "[]"), "null");
  EXPECT_EQ(json::parse(next.call("LoadAuthData", "[]"))["data"], json::parse(R"({"token":"t1"})"));
  EXPECT_EQ(json::parse(next.call("LoadCopywritingChat", "[" + dir + "]"))["success"], true);
  const json versions = json::parse(next.call("LoadCopywritingVersions", "[" + dir + "]"));
  ASSERT_EQ(versions["versions"].size(), 1u);
  EXPECT_EQ(versions["versions"][0]["content"], "first");
  EXPECT_EQ(next.call("LoadInspirationConversations", R"(["u1"])"), "[]");
}

TEST_F(DamagedStateTest, StoredFilesNestedTooDeepReadAsDamaged) {
  const std::string deep = nested(100000);
  auto put = [](const fs::path& p, const std::string& text) { ASSERT_TRUE(atomicWriteFile(placeOf(p), text, 0644).ok()); };
  ASSERT_TRUE(makeDirs(cfgDir, 0700).ok());
  put(project / "script_versions.json", "[" + deep + "]");
  put(project / "copywriting_versions.json", deep);
  put(project / "copywriting_chat.json", R"({"chatMessages":)" + deep + "}");
  put(project / "detected_shots.json", R"({"shots":)" + deep + "}");
  put(cfgDir / "settings.json", R"({"theme":"light","a":)" + deep + "}");
  {
    Start s;  // a session stored unsealed by an older build
    ASSERT_NE(s.call("ClearAuthData", "[]").find(R"("success":true)"), std::string::npos);
    auto db = SqliteDb::open(cfgDir / "auth.db");
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("INSERT OR REPLACE INTO auth (key, value) VALUES ('auth_data', ?)");
    ASSERT_TRUE(st.ok());
    st->bind(1, R"({"token":)" + deep + "}");
    ASSERT_TRUE(st->run().ok());
  }
  struct Case {
    const char* name;
    std::string body;
    std::string expect;  // a part of the answer
  } cases[] = {
      // set aside at the first read: new stores begin
      {"LoadScriptVersions", "[" + dir + "]", R"("success":true)"},
      {"SaveScriptVersion", "[" + dir + R"(,"new","zh"])", R"("success":true)"},
      {"LoadCopywritingVersions", "[" + dir + "]", R"("success":true)"},
      {"UpdateCopywritingVersionContent", "[" + dir + R"(,0,"x"])", "读取 copywriting_versions.json 失败"},
      {"LoadCopywritingChat", "[" + dir + "]", R"("success":true)"},
      {"GetDetectedShots", "[" + dir + "]", "嵌套超过 256 层"},
      {"GetTheme", "[]", "dark"},
      {"ClearPageState", "[]", "null"},  // set aside by GetTheme before: nothing left to clear
      {"LoadAuthData", "[]", "解析认证数据失败"},
  };
  for (int round = 0; round < 2; ++round) {  // and again after a restart: nothing changed them
    Start s;
    for (const auto& c : cases) {
      const std::string answer = s.call(c.name, c.body);
      EXPECT_NE(answer.find(c.expect), std::string::npos) << c.name << ": " << answer.substr(0, 300);
    }
  }
  for (const std::string name : {"script_versions.json", "copywriting_versions.json", "copywriting_chat.json"}) {
    int kept = 0;
    for (auto& e : fs::directory_iterator(project))
      kept += e.path().filename().string().rfind(name + ".damaged-", 0) == 0 && e.file_size() >= deep.size();
    EXPECT_EQ(kept, 1) << name;
  }
  // The theme can still be set; the damaged settings are kept beside the new file.
  Start s;
  EXPECT_EQ(s.call("SetTheme", R"(["light"])"), "null");
  EXPECT_EQ(s.call("GetTheme", "[]"), "light");
  int kept = 0;
  for (auto& e : fs::directory_iterator(cfgDir))
    kept += e.path().filename().string().rfind("settings.json.damaged-", 0) == 0 && e.file_size() > deep.size();
  EXPECT_EQ(kept, 1);
}

namespace {

// A whole copy of a write's content under a temporary's name, `age` old.
fs::path leftOver(const fs::path& d, const char* name, int age) {
  EXPECT_TRUE(makeDirs(d, 0700).ok());
  const fs::path p = d / name;
  EXPECT_TRUE(writeFile(placeOf(p), "a whole copy of the content", 0600).ok());
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= age;
  t[1] = t[0];
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  return p;
}

}  // namespace

// Alone, a start removes the temporaries of killed writes at any age in every folder of the
// program's own, links not followed; later writes remove old ones where they write.
TEST_F(DamagedStateTest, TemporariesOfKilledWritesGoAtStartAndWhereTheProgramWrites) {
  const std::vector<fs::path> atStart = {
      leftOver(cfgDir, ".settings.json.tmp-a1B2c3", 3600),
      leftOver(cfgDir, ".settings.json.tmp-d4E5f6", 0),
      leftOver(cfgDir / "users" / "u1", ".platform_accounts.json.tmp-Zz9Yy8", 0),
      leftOver(appDir / "montage-saves", ".auto.json.tmp-Qq1Ww2", 3600),
      leftOver(project, ".script_versions.json.tmp-Ee3Rr4", 0),
      leftOver(project / "audio", ".list.txt.tmp-Uu7Ii8", 3600),
  };
  const fs::path outside = leftOver(appDir.parent_path() / (appDir.filename().string() + "-elsewhere"),
                                    ".notes.json.tmp-Tt5Yy6", 3600);
  const fs::path linkedFile = leftOver(outside.parent_path() / "linked", ".x.json.tmp-Oo9Pp0", 3600);
  fs::create_directory_symlink(linkedFile.parent_path(), project / "linked");
  const fs::path deeper = leftOver(project / "audio" / "deeper", ".y.json.tmp-Aa1Ss2", 3600);
  tidyOwnFolders();
  for (const auto& p : atStart) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(linkedFile));  // a link leads outside: never followed
  EXPECT_TRUE(fs::exists(deeper));      // one level below the project folder is enough
  const fs::path later = leftOver(project, ".script_versions.json.tmp-Gg5Hh6", 3600);
  Start s;
  ASSERT_NE(s.call("SaveScriptVersion", "[" + dir + R"(,"s","zh"])").find(R"("success":true)"), std::string::npos);
  EXPECT_FALSE(fs::exists(later));
  ASSERT_TRUE(atomicWriteFile(placeOf(outside.parent_path() / "notes.json"), "{}", 0644).ok());
  EXPECT_TRUE(fs::exists(outside));  // not a folder of the program's
  setTemporarySweepScope(nullptr);
  fs::remove_all(outside.parent_path());
}

// While another copy runs, a young temporary may be its write under way: only old ones go.
TEST_F(DamagedStateTest, WithAnotherCopyRunningAStartRemovesOnlyOldTemporaries) {
  tidyOwnFolders();  // this process is the copy that runs
  const fs::path young[] = {leftOver(cfgDir, ".settings.json.tmp-a1B2c3", 0),
                            leftOver(project, ".script_versions.json.tmp-Ee3Rr4", 0)};
  const fs::path old[] = {leftOver(cfgDir, ".settings.json.tmp-d4E5f6", 3600),
                          leftOver(project / "audio", ".list.txt.tmp-Uu7Ii8", 3600)};
  ASSERT_TRUE(q::testing_support::inProcesses(1, [](int) {
    tidyOwnFolders();
    return true;
  }));
  for (const auto& p : young) EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& p : old) EXPECT_FALSE(fs::exists(p)) << p;
  setTemporarySweepScope(nullptr);
}

// Two copies on one program folder with settings folders of their own: each sees the other, so
// neither removes the other's writes under way in the projects.
TEST_F(DamagedStateTest, CopiesWithOtherSettingsFoldersOnOneProgramFolderKeepYoungTemporaries) {
  tidyOwnFolders();  // this process is the copy that runs
  const fs::path young = leftOver(project, ".script_versions.json.tmp-Ee3Rr4", 0);
  const fs::path old = leftOver(project / "audio", ".list.txt.tmp-Uu7Ii8", 3600);
  const fs::path otherSettings = appDir / "other-config" / "Quimbrel";
  ASSERT_TRUE(q::testing_support::inProcesses(1, [&](int) {
    setConfigDirOverride(otherSettings);
    tidyOwnFolders();
    return true;
  }));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  setTemporarySweepScope(nullptr);
}

// Each store the shell keeps, found damaged: set aside with its bytes, the page told by the
// event, the answer that of a new store, and the new store works.
TEST_F(DamagedStateTest, ADamagedStoreIsSetAsideTheEventSentAndANewOneWorks) {
  const std::string garbage(1024, 'x');
  struct Case {
    const char* file;
    std::string damage;
    std::string call, body, answer;          // the first call after the damage
    std::string write, writeBody, read, got;  // then a write and a read of the new store
  } cases[] = {
      {"settings.json", "{\"theme\":\"light\",", "LoadSettings", "[]", "{}", "SetTheme", R"(["light"])", "GetTheme",
       "light"},
      {"auth.db", garbage, "LoadAuthData", "[]", R"({"data":null,"error":"","success":true})", "SaveAuthData",
       "[" + arg(R"({"token":"new"})") + "]", "LoadAuthData", R"({"data":{"token":"new"},"error":"","success":true})"},
      {"app.db", garbage, "GetRememberedCredentials", "[]", R"({"account":"","password":""})",
       "SaveRememberedCredentials", R"(["acc","pw"])", "GetRememberedCredentials", R"({"account":"acc","password":"pw"})"},
      {"seal.key", "7-bytes", "SaveAuthData", "[" + arg(R"({"token":"sealed"})") + "]", R"({"error":"","success":true})",
       "SaveRememberedCredentials", R"(["acc","pw"])", "LoadAuthData",
       R"({"data":{"token":"sealed"},"error":"","success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(cfgDir);
    {
      Start before;  // a store in use before the damage
      ASSERT_EQ(before.call("SaveAuthData", "[" + arg(R"({"token":"old"})") + "]"), R"({"error":"","success":true})");
    }
    const fs::path file = cfgDir / c.file;
    fs::remove(file);
    ASSERT_TRUE(writeFile(placeOf(file), c.damage, 0600).ok());
    Start s;
    EXPECT_EQ(s.call(c.call, c.body).substr(0, c.answer.size()), c.answer);
    const auto events = s.events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "store-set-aside");
    EXPECT_EQ(events[0].data["file"], file.string());
    const std::string keptAs = events[0].data["keptAs"];
    EXPECT_TRUE(q::testing::startsWith(keptAs, file.string() + ".damaged-")) << keptAs;
    EXPECT_EQ(*readFile(placeOf(keptAs), kStoreMaxBytes), c.damage);
    EXPECT_EQ(s.call(c.write, c.writeBody).find(R"("success":false)"), std::string::npos);
    EXPECT_EQ(s.call(c.read, "[]"), c.got);
  }
}

// Damage that shows only after this process has checked the file (the table's or its key index's
// page overwritten in place) is found at the next open, too.
TEST_F(DamagedStateTest, ADatabaseDamagedWhileInUseIsSetAsideAtItsNextOpen) {
  for (const std::size_t page : {2u, 3u}) {
    SCOPED_TRACE("page " + std::to_string(page));
    fs::remove_all(cfgDir);
    Start s;
    ASSERT_EQ(s.call("SaveAuthData", "[" + arg(R"({"token":"old"})") + "]"), R"({"error":"","success":true})");
    const fs::path file = cfgDir / "auth.db";
    std::string bytes = *readFile(placeOf(file), kStoreMaxBytes);
    ASSERT_GE(bytes.size(), page * 4096);
    for (std::size_t i = (page - 1) * 4096; i < page * 4096; ++i) bytes[i] = static_cast<char>(0xA5);
    ASSERT_TRUE(writeFile(placeOf(file), bytes, 0600).ok());
    const std::string answer = s.call("LoadAuthData", "[]");
    EXPECT_TRUE(q::testing::startsWith(answer, R"({"data":null,"error":"","success":true} | store-set-aside)")) << answer;
    EXPECT_EQ(s.call("SaveAuthData", "[" + arg(R"({"token":"new"})") + "]"), R"({"error":"","success":true})");
    EXPECT_EQ(s.call("LoadAuthData", "[]"), R"({"data":{"token":"new"},"error":"","success":true})");
  }
}

TEST_F(DamagedStateTest, AStoreWhoseLockCannotBeTakenRefusesTheWriteAndKeepsTheFile) {
  // A folder at the lock file's name: it cannot be opened, as a lock on a home without a lock
  // service cannot be taken; the write must not go ahead unguarded.
  struct Case {
    const char* op;
    std::string body;
    fs::path store;
  };
  const fs::path users = cfgDir / "users" / "u1";
  const std::vector<Case> cases = {
      {"SetTheme", R"(["light"])", cfgDir / "settings.json"},
      {"SaveCopywritingVersion", "[" + dir + R"(,"first","{}","zh"])", project / "copywriting_versions.json"},
      {"SaveInspirationConversations", R"(["u1","[]"])", users / "inspiration_conversations.json"},
      {"SaveMontageAutoJSON", R"(["k","{\"segments\":[]}"])", appDir / "montage-saves" / "k.json"},
  };
  Start s;
  for (const auto& c : cases) {
    ASSERT_TRUE(makeDirs(c.store.parent_path(), 0700).ok());
    const fs::path lock = c.store.parent_path() / ("." + c.store.filename().string() + ".lock");
    fs::remove(lock);
    fs::create_directory(lock);
    const bool was = fs::exists(c.store);
    const std::string before = was ? *readFile(placeOf(c.store), kStoreMaxBytes) : "";
    const std::string refused = s.call(c.op, c.body);
    EXPECT_NE(refused.find("无法锁定存储文件"), std::string::npos) << c.op << ": " << refused;
    EXPECT_EQ(refused.find(R"("success":true)"), std::string::npos) << c.op << ": " << refused;
    EXPECT_EQ(fs::exists(c.store), was) << c.op;
    if (was) {
      EXPECT_EQ(*readFile(placeOf(c.store), kStoreMaxBytes), before) << c.op;
    }
    fs::remove(lock);
    const std::string saved = s.call(c.op, c.body);
    EXPECT_EQ(saved.find("无法锁定存储文件"), std::string::npos) << c.op << ": " << saved;
    EXPECT_TRUE(saved == "null" || saved.find(R"("success":true)") != std::string::npos) << c.op << ": " << saved;
  }
}
