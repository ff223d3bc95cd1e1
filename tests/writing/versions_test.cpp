/*
 * Exercises the saving, loading, changing and deleting of copywriting and script versions, two
 * lists kept as JSON arrays in separate files of a project folder. Tests that apply to the whole
 * set of operations walk one table, where an operation's kind selects the answer expected of it. A
 * call normally goes through the registry by name and comes back as JSON text, after which the
 * file on disk is read back and compared with that answer. The tests share the fixture's project
 * folder, its record of files set aside and the version clock, which teardown resets.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/in_processes.h"
#include "tests/writing/writing_support.h"
#include "writing/version_file.h"
#include "writing/versions.h"

using namespace q;
using q::testing::startsWith;
namespace fs = std::filesystem;

namespace {

enum class Kind { Append, Change, Load };

// One row of the operation table. The kind picks the expectation, the file name goes into the
// expected message, and the callable hides how the argument lists differ, so one loop can drive
// operations of unlike signatures.
struct Op {
  std::string name;
  const char* file;
  Kind kind;
  // Append and Load rows ignore the index. The callables capture the fixture by pointer, so a row
  // must not outlive the test that built it.
  std::function<std::string(const std::string& dir, std::int64_t index)> run;
};

const char* kCopy = "copywriting_versions.json";
const char* kScript = "script_versions.json";

class VersionsTest : public q::testing::WritingTest {
 protected:
  // The clock goes first: a fixed clock left in place would carry over into the next test, as the
  // setter is a free function and not tied to this fixture.
  void TearDown() override {
    setVersionClockForTesting({});
    WritingTest::TearDown();
  }

  // Every version operation, called with a folder and (where it takes one) an index.
  std::vector<Op> ops() {
    // The fixed arguments are well formed, for example "{}" for a chat and "[1]" for a script. A
    // refusal seen in a table loop therefore comes from the folder, the file or the index, not
    // from the content.
    return {
        {"SaveCopywritingVersion", kCopy, Kind::Append,
         [this](const std::string& d, std::int64_t) { return call("SaveCopywritingVersion", d, "文案", "{}", "中文"); }},
        {"UpdateCopywritingVersionChat", kCopy, Kind::Change,
         [this](const std::string& d, std::int64_t i) { return call("UpdateCopywritingVersionChat", d, i, "{}"); }},
        {"UpdateCopywritingVersionContent", kCopy, Kind::Change,
         [this](const std::string& d, std::int64_t i) { return call("UpdateCopywritingVersionContent", d, i, "新"); }},
        {"LoadCopywritingVersions", kCopy, Kind::Load,
         [this](const std::string& d, std::int64_t) { return call("LoadCopywritingVersions", d); }},
        {"DeleteCopywritingVersion", kCopy, Kind::Change,
         [this](const std::string& d, std::int64_t i) { return call("DeleteCopywritingVersion", d, i); }},
        {"SaveScriptVersion", kScript, Kind::Append,
         [this](const std::string& d, std::int64_t) { return call("SaveScriptVersion", d, "[]", "中文"); }},
        {"LoadScriptVersions", kScript, Kind::Load,
         [this](const std::string& d, std::int64_t) { return call("LoadScriptVersions", d); }},
        {"DeleteScriptVersion", kScript, Kind::Change,
         [this](const std::string& d, std::int64_t i) { return call("DeleteScriptVersion", d, i); }},
        {"SetScriptVersionVoice", kScript, Kind::Change,
         [this](const std::string& d, std::int64_t i) { return call("SetScriptVersionVoice", d, i, "v1"); }},
        {"UpdateScriptVersion", kScript, Kind::Change,
         [this](const std::string& d, std::int64_t i) { return call("UpdateScriptVersion", d, i, "[1]", "英语"); }},
    };
  }

  std::string dir() const { return project.string(); }
  fs::path file(const char* name) const { return project / name; }
  // An unreadable file reads as "<missing>", which is not JSON, so the parse throws and the test
  // fails instead of comparing against an empty value.
  json stored(const char* name) const { return json::parse(read(file(name))); }

  // A fixed clock, moved on by `step` seconds at every reading.
  void fixClock(int stepSeconds = 0) {
    // The time is held by a shared pointer because the callback outlives this function, and copies
    // of the callback must advance the same clock.
    auto t = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::from_time_t(1772690829));
    setVersionClockForTesting([t, stepSeconds] {
      // The value before the step is returned: with a step of 61 the readings are the start, start
      // + 61 and start + 122 seconds. With the default of 0 the clock stands still, so stamps can
      // be compared exactly.
      const auto now = *t;
      *t += std::chrono::seconds(stepSeconds);
      return now;
    });
  }
};

// Fills the first %s with the file name; a pattern without one comes back unchanged.
std::string withFile(const std::string& pattern, const char* file) {
  std::string s = pattern;
  const auto at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, file);
  return s;
}

}  // namespace

TEST_F(VersionsTest, EveryOperationIsRegisteredWithItsArgumentCount) {
  for (const auto& op : ops()) EXPECT_TRUE(reg.has(op.name)) << op.name;
  // The operation takes folder, content and language, so two arguments are one too few. The
  // registry is called directly here because the fixture's call helper would fail the test on a
  // refused call.
  EXPECT_FALSE(reg.call("SaveScriptVersion", json::array({dir(), "x"})).ok);
  EXPECT_FALSE(reg.call("DeleteScriptVersion", json::array({dir(), "0"})).ok);  // the index is a number
}

TEST_F(VersionsTest, EdgeCasesOfEveryOperation) {
  // Empty folder: the same answer everywhere, the loads with their empty list.
  for (const auto& op : ops()) {
    // The answer is compared as text, which also pins the key order: error, success, versions.
    const std::string want = op.kind == Kind::Load ? R"({"error":"缺少项目目录","success":false,"versions":[]})"
                                                   : R"({"error":"缺少项目目录","success":false})";
    EXPECT_EQ(op.run("", 0), want) << op.name;
  }

  // No file yet: loads answer an empty list, changes the reading message; nothing is created.
  for (const auto& op : ops()) {
    // An append would create the folder and the file, and the operations after it in the table
    // would no longer meet a missing file.
    if (op.kind == Kind::Append) continue;
    json r = json::parse(op.run(dir(), 0));
    if (op.kind == Kind::Load) {
      EXPECT_EQ(r, json({{"success", true}, {"versions", json::array()}})) << op.name;
    } else {
      EXPECT_EQ(r["success"], false) << op.name;
      EXPECT_TRUE(startsWith(r["error"], withFile("读取 %s 失败: ", op.file))) << op.name << r;
      // The longer prefix shows that the cause after the fixed message starts with the failed
      // open.
      EXPECT_TRUE(startsWith(r["error"], withFile("读取 %s 失败: open ", op.file))) << r;
    }
    EXPECT_FALSE(fs::exists(project)) << op.name;
  }

  // A save makes the folder (0755) and a file of one element (0644).
  fixClock();
  json v = callJson("SaveScriptVersion", dir(), "[{\"chapter_index\":1}]", "中文");
  EXPECT_EQ(v, json({{"success", true},
                     {"version", {{"content", "[{\"chapter_index\":1}]"}, {"language", "中文"},
                                  {"timestamp", versionTimestamp(std::chrono::system_clock::from_time_t(1772690829))}}}}));
  EXPECT_EQ(modeOf(project), 0755u);
  EXPECT_EQ(modeOf(file(kScript)), 0644u);
  // The version in the answer must be the very element stored, so the page can use it without
  // loading again.
  EXPECT_EQ(stored(kScript), json::array({v["version"]}));

  // Index -1 and N: out of range, file unchanged.
  call("SaveCopywritingVersion", dir(), "一", "", "");
  // Both files hold exactly one version by now, the script from the save further up and the copy
  // from the one just made. Index 1 is therefore the first place past the end.
  for (const auto& op : ops()) {
    if (op.kind != Kind::Change) continue;
    const std::string before = read(file(op.file));
    // 1 << 40 has its low 32 bits all zero. Cut down to 32 bits it would become 0, a valid index,
    // and the change would hit the first version.
    for (std::int64_t i : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{1} << 40}) {
      EXPECT_EQ(op.run(dir(), i), R"({"error":"版本索引越界","success":false})") << op.name << " " << i;
    }
    EXPECT_EQ(read(file(op.file)), before) << op.name;
  }

  // Deleting the only version leaves an empty array.
  EXPECT_EQ(call("DeleteScriptVersion", dir(), 0), R"({"success":true})");
  // The file stays, holding an empty list. The next delete therefore answers that the index is out
  // of range, not that the file could not be read.
  EXPECT_EQ(read(file(kScript)), "[]");
  EXPECT_EQ(call("LoadScriptVersions", dir()), R"({"success":true,"versions":[]})");
  EXPECT_EQ(call("DeleteScriptVersion", dir(), 0), R"({"error":"版本索引越界","success":false})");
}

TEST_F(VersionsTest, TheFileFormIsIndentedSortedAndHtmlSafe) {
  fixClock();
  const std::string ts = versionTimestamp(std::chrono::system_clock::from_time_t(1772690829));
  call("SaveCopywritingVersion", dir(), "a<b>&c \"引\"\n", R"({"chatMessages":[{"role":"user","text":"<i>"}]})", "中文");
  EXPECT_EQ(read(file(kCopy)),
            "[\n"
            "  {\n"
            "    \"chatMessages\": [\n"
            "      {\n"
            "        \"role\": \"user\",\n"
            "        \"text\": \"\\u003ci\\u003e\"\n"
            "      }\n"
            "    ],\n"
            "    \"content\": \"a\\u003cb\\u003e\\u0026c \\\"引\\\"\\n\",\n"
            "    \"conversationHistory\": [],\n"
            "    \"language\": \"中文\",\n"
            "    \"timestamp\": \"" + ts + "\"\n"
            "  }\n"
            "]");
  // The answer is plain JSON; the load gives back what was stored.
  json loaded = callJson("LoadCopywritingVersions", dir());
  EXPECT_EQ(loaded["versions"][0]["content"], "a<b>&c \"引\"\n");
}

// A chat that parses to an object gives both chat keys, with an empty list for one it lacks. Any
// other text tried here leaves both keys out, and the save still succeeds.
TEST_F(VersionsTest, ChatKeysOfASavedCopy) {
  struct Case {
    std::string chat;
    json want;  // the chat keys stored, null: neither
  };
  const std::vector<Case> cases = {
      {"{}", {{"chatMessages", json::array()}, {"conversationHistory", json::array()}}},
      {"", nullptr},
      {"[1,2]", nullptr},
      {"not json", nullptr},
      {"\"text\"", nullptr},
      {R"({"chatMessages":{"a":1},"other":2})", {{"chatMessages", {{"a", 1}}}, {"conversationHistory", json::array()}}},
      {R"({"conversationHistory":[{"role":"user","content":"hi"}]})",
       {{"chatMessages", json::array()}, {"conversationHistory", {{{"role", "user"}, {"content", "hi"}}}}}},
  };
  // Each case appends one version to the same file, so case i is found at index i. That holds only
  // if every earlier save succeeded, hence the ASSERT inside the loop.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json r = callJson("SaveCopywritingVersion", dir(), "c", cases[i].chat, "");
    ASSERT_EQ(r["success"], true) << cases[i].chat;
    json el = stored(kCopy)[i];
    EXPECT_EQ(r["version"], el);
    // Only the chat keys are gathered, so the comparison is not disturbed by content, language or
    // timestamp.
    json keys = json::object();
    for (const char* k : {"chatMessages", "conversationHistory"})
      if (el.contains(k)) keys[k] = el[k];
    EXPECT_EQ(keys, cases[i].want.is_null() ? json::object() : cases[i].want) << cases[i].chat;
    EXPECT_FALSE(el.contains("other"));
  }

  // Replacing the chat of one version: after the index test, the chat must be an object.
  EXPECT_EQ(call("UpdateCopywritingVersionChat", dir(), 9, "oops"), R"({"error":"版本索引越界","success":false})");
  // Seven versions are stored, so index 9 above was out of range while its chat was also bad.
  // Getting the index message shows which test comes first.
  const std::string before = read(file(kCopy));
  for (const std::string bad : {"", "oops", "[]"}) {
    json r = callJson("UpdateCopywritingVersionChat", dir(), 1, bad);
    EXPECT_TRUE(startsWith(r["error"], "解析对话记录 JSON 失败: ")) << bad << r;
    EXPECT_FALSE(r.contains("version"));
  }
  EXPECT_EQ(read(file(kCopy)), before);
  // Version 1 was saved from an empty chat and so has neither key. The replacement adds both, and
  // the list not given becomes empty.
  EXPECT_EQ(call("UpdateCopywritingVersionChat", dir(), 1, R"({"chatMessages":[1]})"), R"({"success":true})");
  EXPECT_EQ(stored(kCopy)[1]["chatMessages"], json::array({1}));
  EXPECT_EQ(stored(kCopy)[1]["conversationHistory"], json::array());
}

TEST_F(VersionsTest, TimestampsAreKeptByContentChangesAndRenewedByScriptUpdates) {
  // Each reading is 61 seconds after the last, so a stamp taken anew cannot equal an earlier one.
  fixClock(61);
  call("SaveCopywritingVersion", dir(), "旧", "", "日语");
  call("SaveScriptVersion", dir(), "旧", "日语");
  const json copy = stored(kCopy)[0], script = stored(kScript)[0];

  json c = callJson("UpdateCopywritingVersionContent", dir(), 0, "新");
  // The copy was saved with an empty chat, so these three keys are the whole element. The stamp
  // must be the one from the save although the clock has moved on.
  EXPECT_EQ(c["version"], json({{"content", "新"}, {"language", "日语"}, {"timestamp", copy["timestamp"]}}));
  EXPECT_EQ(stored(kCopy)[0], c["version"]);

  json s = callJson("UpdateScriptVersion", dir(), 0, "新", "英语");
  EXPECT_EQ(s["version"]["content"], "新");
  EXPECT_EQ(s["version"]["language"], "英语");
  // Only a difference is asked for, so the test does not depend on how often an operation reads
  // the clock.
  EXPECT_NE(s["version"]["timestamp"], script["timestamp"]);
  EXPECT_EQ(stored(kScript)[0], s["version"]);
  EXPECT_EQ(versionTimestamp(std::chrono::system_clock::from_time_t(0)).size(), 19u);
}

TEST_F(VersionsTest, UnknownKeysAndNumbersSurviveEveryRewrite) {
  // Written straight to disk, as the save operations would not produce these keys. 12345678901
  // does not fit in 32 bits, and 2.5 and -0.125 are exact in binary, so plain equality shows any
  // loss through rounding or narrowing.
  put(file(kScript), R"([{"content":"a","extra":{"deep":[1,2.5,true,null]},"n":12345678901,"timestamp":"t","x":-0.125}])");
  EXPECT_EQ(call("SetScriptVersionVoice", dir(), 0, "voice-9"), R"({"success":true})");
  json el = stored(kScript)[0];
  EXPECT_EQ(el["voice_id"], "voice-9");
  EXPECT_EQ(el["extra"], json::parse(R"({"deep":[1,2.5,true,null]})"));
  EXPECT_EQ(el["n"], 12345678901);
  EXPECT_EQ(el["x"], -0.125);
  // The voice set by the call before is itself a key that the update is not given, so it must
  // survive along with the foreign ones.
  json u = callJson("UpdateScriptVersion", dir(), 0, "b", "");
  EXPECT_EQ(u["version"]["extra"], el["extra"]);
  EXPECT_EQ(u["version"]["voice_id"], "voice-9");
  EXPECT_EQ(stored(kScript)[0]["n"], 12345678901);
  // An append keeps the old element as it was.
  call("SaveScriptVersion", dir(), "c", "");
  EXPECT_EQ(stored(kScript)[0], u["version"]);
}

TEST_F(VersionsTest, ADamagedFileIsSetAsideAndEveryOperationAnswersForANewOne) {
  const std::vector<std::string> bads = {
      "[{\"content\":\"a\"",  // cut short
      "",
      "{\"content\":\"a\"}",
      "[{\"content\":\"a\"},\"stray\"]",  // a hand edit: not every element an object
  };
  for (const auto& bad : bads) {
    for (const auto& op : ops()) {
      // The first operation moves the damaged file away, so each one needs a fresh folder, a fresh
      // copy and an empty record. Without the reset only the first row would meet the damage.
      fs::remove_all(project);
      setAside.clear();
      put(file(op.file), bad);
      json r = json::parse(op.run(dir(), 0));
      // An ASSERT, since the lines below index the first record.
      ASSERT_EQ(setAside.size(), 1u) << op.name << " on " << bad;
      EXPECT_EQ(setAside[0].first, file(op.file));
      EXPECT_EQ(read(setAside[0].second), bad) << op.name;
      switch (op.kind) {
        case Kind::Append:
          EXPECT_EQ(r["success"], true) << op.name << r;
          // The new file holds only the version just saved; nothing is salvaged from the damaged
          // text, not even its well-formed elements.
          EXPECT_EQ(stored(op.file), json::array({r["version"]}));
          break;
        case Kind::Change:  // nothing at that place in the new store, and nothing written
          EXPECT_EQ(r, json({{"success", false}, {"error", "版本索引越界"}})) << op.name;
          // A refused change must not leave an empty store behind.
          EXPECT_FALSE(fs::exists(file(op.file))) << op.name;
          break;
        case Kind::Load:
          EXPECT_EQ(r, json({{"success", true}, {"versions", json::array()}})) << op.name;
          break;
      }
    }
  }
}

TEST_F(VersionsTest, AFileThatCannotBeReadRefusesEveryOperationAndStays) {
  // A folder in the file's place: it exists but cannot be read.
  fs::create_directories(file(kCopy) / "inside");
  // The inner folder serves as a marker: if the operation had moved or replaced the outer one, it
  // would be gone from this path.
  fs::create_directories(file(kScript) / "inside");
  for (const auto& op : ops()) {
    json r = json::parse(op.run(dir(), 0));
    EXPECT_EQ(r["success"], false) << op.name;
    EXPECT_TRUE(startsWith(r.value("error", ""), withFile("读取 %s 失败: ", op.file))) << op.name << r;
    if (op.kind == Kind::Load) {
      EXPECT_EQ(r["versions"], json::array());
    }
    EXPECT_TRUE(fs::exists(file(op.file) / "inside")) << op.name;
  }
  // Being unreadable is not the same as being damaged: setting aside is for content that was read
  // and found unusable.
  EXPECT_TRUE(setAside.empty());
}

TEST_F(VersionsTest, TwoProcessesSavingAtOnceLoseNothing) {
  constexpr int kEach = 40;
  // Gives the script list an index 0 for the voice changes below. Appends go to the end and
  // nothing is deleted, so that index keeps meaning the seed.
  call("SaveScriptVersion", dir(), "seed", "");
  // The operations are called directly and success is handed back as a return value, because a
  // gtest failure recorded in a child process would not reach this one.
  ASSERT_TRUE(q::testing_support::inProcesses(2, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = std::to_string(p) + "-" + std::to_string(i);
      if (json::parse(SaveCopywritingVersion(dir(), tag, "{}", ""))["success"] != true) return false;
      if (json::parse(SaveScriptVersion(dir(), tag, ""))["success"] != true) return false;
      // Runs for i = 0, 8, 16, 24 and 32, five times in each process, so rewrites of an old
      // element compete with the appends and could drop one if reading and writing were not a
      // single step.
      if (i % 8 == 0 && json::parse(SetScriptVersionVoice(dir(), 0, tag))["success"] != true) return false;
    }
    return true;
  }));
  for (const char* name : {kCopy, kScript}) {
    std::set<std::string> contents;
    for (const auto& v : stored(name)) contents.insert(v["content"].get<std::string>());
    // Tags run from 0-0 to 1-39, 80 in all and no two alike, so a lost save shows as a missing
    // entry.
    std::set<std::string> want;
    for (int p = 0; p < 2; ++p)
      for (int i = 0; i < kEach; ++i) want.insert(std::to_string(p) + "-" + std::to_string(i));
    // Comparing pointers is enough here, since the loop takes its names from these same two
    // constants.
    if (name == kScript) want.insert("seed");
    EXPECT_EQ(contents, want) << name;
  }
  // 2 * 40 + 1 = 81. The set comparison above would hide a version stored twice; the count does
  // not.
  EXPECT_EQ(stored(kScript).size(), 2 * kEach + 1u);
}

TEST_F(VersionsTest, FoldersOutsideTheProjectsFolderAreRefused) {
  const fs::path outside = appDir / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(appDir / "projects" / "real");
  fs::create_directory_symlink(outside, appDir / "projects" / "link");
  // A link in the folder's own parts is refused too, even one that stays inside.
  fs::create_directory_symlink(appDir / "projects" / "real", appDir / "projects" / "alias");
  const std::string bad = "非法的项目目录路径";
  const std::string linked = "项目目录中的链接不可使用: ";
  // The message names the link itself and not the folder asked for: for link/sub it ends in link.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {outside.string(), bad},
      {(appDir / "projects").string(), bad},
      {(appDir / "projects" / ".." / "elsewhere").string(), bad},
      {(appDir / "projects" / "link").string(), linked + (appDir / "projects" / "link").string()},
      {(appDir / "projects" / "link" / "sub").string(), linked + (appDir / "projects" / "link").string()},
      {(appDir / "projects" / "alias").string(), linked + (appDir / "projects" / "alias").string()},
      {"relative/dir", bad}};
  for (const auto& [d, message] : refused) {
    for (const auto& op : ops()) {
      json want = {{"error", message}, {"success", false}};
      if (op.kind == Kind::Load) want["versions"] = json::array();
      EXPECT_EQ(op.run(d, 0), want.dump()) << op.name << " " << d;
    }
  }
  // The refusal must come before anything is created, so neither link target may have gained a
  // file or a folder.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(appDir / "projects" / "real"));
  EXPECT_FALSE(fs::exists(appDir / "projects" / "copywriting_versions.json"));
  // A relative path would have been made under the test's working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(VersionsTest, ALinkedVersionFileIsRefusedAndWhatItPointsAtKept) {
  // Each file a link to a readable list outside the program folder.
  const fs::path outside = appDir / "elsewhere";
  // A valid list with one element: if the link were followed, the loads would succeed and index 0
  // would exist for the changes. Only the link can be the reason for a refusal.
  const std::string list = R"([{"content":"外","language":"","timestamp":"t"}])";
  ASSERT_TRUE(makeDirs(project, 0755).ok());
  for (const char* name : {kCopy, kScript}) {
    put(outside / name, list);
    fs::create_symlink(outside / name, file(name));
  }
  for (const auto& op : ops()) {
    const std::string error = "项目目录中的链接不可使用: " + file(op.file).string();
    json want = {{"error", error}, {"success", false}};
    if (op.kind == Kind::Load) want["versions"] = json::array();
    EXPECT_EQ(json::parse(op.run(dir(), 0)), want) << op.name;
    // A write that renames a new file over the name would turn the link into a regular file while
    // leaving its target intact, so the link is checked here and the target after the loop.
    EXPECT_TRUE(fs::is_symlink(file(op.file))) << op.name;
  }
  for (const char* name : {kCopy, kScript}) EXPECT_EQ(read(outside / name), list) << name;
}

TEST_F(VersionsTest, ConcurrentAppendsAllLandWhileLoadsAlwaysParse) {
  constexpr int kWriters = 32;
  call("SaveCopywritingVersion", dir(), "seed", "", "");
  std::atomic<bool> done{false};
  std::atomic<int> badLoads{0}, loads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Readers loop until the writers are done, so that loads fall between and during the rewrites.
    // A half-written file would show as a failed load.
    readers.emplace_back([&] {
      while (!done) {
        json r = callJson("LoadCopywritingVersions", dir());
        if (r["success"] != true) ++badLoads;
        ++loads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The number is captured by value, as the loop variable changes while the thread runs.
    writers.emplace_back([&, i] {
      json r = callJson("SaveCopywritingVersion", dir(), "w" + std::to_string(i), "", "");
      EXPECT_EQ(r["success"], true) << r;
      // Eight of the 32 writers, 0, 4 and so on to 28, also rewrite version 0, mixing changes of
      // an element with appends.
      if (i % 4 == 0) {
        json c = callJson("UpdateCopywritingVersionContent", dir(), 0, "seed" + std::to_string(i));
        EXPECT_EQ(c["success"], true) << c;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the readers stay active for the whole time of
  // writing.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(badLoads, 0);
  // Without a single load the zero above would prove nothing.
  EXPECT_GT(loads, 0);
  json list = stored(kCopy);
  ASSERT_EQ(list.size(), kWriters + 1u);
  std::set<std::string> contents;
  // Starts at 1 to skip the seed. 32 different contents in the remaining 32 places mean that no
  // append was lost or doubled.
  for (std::size_t i = 1; i < list.size(); ++i) contents.insert(list[i]["content"].get<std::string>());
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kWriters));
  // Which update came last is not fixed, so only the common start of the text is checked.
  EXPECT_TRUE(startsWith(list[0]["content"], "seed"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(project))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// Runs the same edits on two folders that hold equal versions in different spacing and expects
// identical bytes at the end, which ties the two ways of changing a file to each other.
TEST_F(VersionsTest, AFileInTheWrittenFormAndAHandWrittenOneEndTheSame) {
  // The same versions, once as this program writes them and once compact with other spacing:
  // the first is changed in place of its bytes, the second through the whole tree.
  fixClock();
  const fs::path other = appDir / "projects" / "P-2";
  const json list = json::parse(R"([{"content":"a<b>","language":"中文","timestamp":"t1","x":[1,{"y":null}]},
                                    {"content":"第二","language":"","timestamp":"t2"},
                                    {"content":"三","language":"英语","n":-7,"timestamp":"t3"}])");
  std::string written;
  dumpIndentedHtmlSafe(list, written);
  put(file(kScript), written);
  put(other / kScript, list.dump());
  put(file(kCopy), written);
  put(other / kCopy, list.dump(1, '\t'));
  // The script list goes from three versions to two by deleting index 2, to three by the append,
  // then to two by deleting index 0. The version given a voice at index 1 thus ends at 0. The copy
  // given a chat at index 1 ends at 0 as well. The clock stands still, so the stamps renewed on
  // the way match in both folders.
  for (const auto& d : {dir(), other.string()}) {
    EXPECT_EQ(call("SetScriptVersionVoice", d, 1, "v<1>"), R"({"success":true})");
    EXPECT_EQ(callJson("UpdateScriptVersion", d, 0, "新\"内容\"", "日语")["success"], true);
    EXPECT_EQ(call("DeleteScriptVersion", d, 2), R"({"success":true})");
    EXPECT_EQ(callJson("SaveScriptVersion", d, "追加", "")["success"], true);
    EXPECT_EQ(call("DeleteScriptVersion", d, 0), R"({"success":true})");
    EXPECT_EQ(callJson("UpdateCopywritingVersionContent", d, 2, "改")["success"], true);
    EXPECT_EQ(call("UpdateCopywritingVersionChat", d, 1, R"({"chatMessages":[{"t":"<i>"}]})"), R"({"success":true})");
    EXPECT_EQ(call("DeleteCopywritingVersion", d, 0), R"({"success":true})");
  }
  EXPECT_EQ(read(file(kScript)), read(other / kScript));
  EXPECT_EQ(read(file(kCopy)), read(other / kCopy));
  // The result must still be in the written form, so that the next change can again work on the
  // bytes in place.
  EXPECT_TRUE(canonicalElementSpans(read(file(kScript))));
  EXPECT_EQ(stored(kScript).size(), 2u);
  EXPECT_EQ(stored(kScript)[0]["voice_id"], "v<1>");
  EXPECT_EQ(stored(kCopy)[0]["chatMessages"], json::parse(R"([{"t":"<i>"}])"));
  // Deleting down to nothing, and appending to nothing, in the written form.
  call("DeleteCopywritingVersion", dir(), 0);
  // Two copies were left by the edits above, so the second delete empties the list.
  call("DeleteCopywritingVersion", dir(), 0);
  EXPECT_EQ(read(file(kCopy)), "[]");
  call("SaveCopywritingVersion", dir(), "一", "", "");
  EXPECT_EQ(stored(kCopy).size(), 1u);
  // Growing from "[]" has no earlier element to go by, yet must give the same form as any other
  // save.
  EXPECT_TRUE(canonicalElementSpans(read(file(kCopy))));
}
