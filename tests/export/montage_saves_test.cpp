// Montage documents on a temporary program folder: auto-saves by key, the list, deletion,
// export and import through scripted dialogs, and the export screens' file checks.
#include "export/montage_saves.h"

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/file_recovery.h"
#include "core/files.h"
#include "platform/scripted_dialogs.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "tests/export/test_files.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

namespace q::testing {
namespace {

namespace fs = std::filesystem;

// Gives the tests an App whose window context holds scripted dialogs and a recording event sink. A
// test queues dialog answers, calls the montage functions, then reads back what the dialogs were
// asked, what lies on disk and which damaged files were reported as set aside.
class MontageSavesTest : public AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    dialogs = std::make_shared<ScriptedDialogs>();
    auto wc = std::make_shared<WindowContext>();
    // The context shares these pointers with the fixture, so a test can go on queueing answers and
    // reading requests after the App has taken the context.
    wc->dialogs = dialogs;
    wc->events = events;
    app.setWindowContext(wc);
    // The listener captures this fixture, so it must not outlive it; TearDown clears it.
    setSetAsideListener([this](const fs::path& file, const fs::path& keptAs) { setAside.emplace_back(file, keptAs); });
  }
  void TearDown() override {
    // Cleared before the base teardown, so that nothing done from there on can reach a fixture
    // that is going away.
    setSetAsideListener(nullptr);
    AppDirFixture::TearDown();
  }
  // Sets access and modification time to the same whole second, which lets a test make exact ties.
  // The ASSERT leaves only this helper on failure; the calling test records the failure and runs
  // on.
  void setTime(const std::string& name, time_t t) {
    struct utimbuf u {t, t};
    ASSERT_EQ(::utime((appDir / "montage-saves" / name).c_str(), &u), 0);
  }
  fs::path saveFile(const std::string& name) const { return appDir / "montage-saves" / name; }
  std::shared_ptr<ScriptedDialogs> dialogs;
  // Built in place because SetUp hands it to the window context.
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  App app;
  std::vector<std::pair<fs::path, fs::path>> setAside;  // as the set-aside listener was told
};

TEST_F(MontageSavesTest, AutoSaveKeys) {
  struct Case {
    std::string key, file;
  };
  // A byte that may not stand in the name becomes ":" and two hex digits: the space gives ":20",
  // the colon ":3A", the slash ":2F" and the backslash ":5C". The empty key has the fixed name
  // montage.json.
  const std::vector<Case> cases = {{"My Film: part 1/2", "My:20Film:3A:20part:201:2F2.json"},
                                   {"", "montage.json"},
                                   {"a\\b", "a:5Cb.json"}};
  for (const auto& c : cases) {
    // The content carries the case's own file name, so a load that opened another case's file
    // would return visibly different text.
    const json saved = SaveMontageAutoJSON(app, c.key, "{\"k\":\"" + c.file + "\"}");
    ASSERT_EQ(saved["success"], true) << saved.dump();
    EXPECT_EQ(saved["path"], (appDir / "montage-saves" / c.file).string());
    const json loaded = LoadMontageAutoJSON(app, c.key);
    EXPECT_EQ(loaded["content"], "{\"k\":\"" + c.file + "\"}");
    struct stat st {};
    ASSERT_EQ(::stat((appDir / "montage-saves" / c.file).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner may write, others may
    // read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // The empty key can be saved and loaded, as the loop has just shown, but deletion refuses it, so
  // montage.json stays.
  EXPECT_EQ(DeleteMontageSave(app, ""), json({{"success", false}, {"error", "工程标识为空"}}));
  EXPECT_EQ(DeleteMontageSave(app, "a\\b")["success"], true);
  EXPECT_FALSE(fs::exists(appDir / "montage-saves" / "a:5Cb.json"));
  // Deleting what was never saved succeeds, since the wanted state already holds.
  EXPECT_EQ(DeleteMontageSave(app, "never saved")["success"], true);
  // An absent save answers success false with an empty error, which lets a caller tell "nothing
  // saved yet" from a read that failed.
  EXPECT_EQ(LoadMontageAutoJSON(app, "never saved"), json({{"success", false}, {"content", ""}, {"error", ""}}));
  // Nothing left of the writes but the files themselves and the locks beside them.
  for (const auto& e : fs::directory_iterator(appDir / "montage-saves")) {
    const std::string name = e.path().filename().string();
    // ".json.lock" is 10 characters long. Requiring more than 10 asks for a name in front of it
    // and keeps the subtraction in compare from wrapping round.
    EXPECT_TRUE(e.path().extension() == ".json" || (name[0] == '.' && name.size() > 10 &&
                                                    name.compare(name.size() - 10, 10, ".json.lock") == 0))
        << name;
  }
}

// Keys that differ keep saves of their own; a save named before keeps its key where that name
// could only have come from one key.
TEST_F(MontageSavesTest, EveryKeyHasASaveOfItsOwn) {
  struct Case {
    std::string key, file;
  };
  // The mark itself is escaped, so the key "a:3Ab" becomes "a:3A3Ab.json" and cannot meet
  // "a:3Ab.json", the file of "a:b". With the suffix, ".." is an ordinary file name and no longer
  // the parent folder. The key with a NUL is built with its length, 4, because a plain literal
  // would end at the NUL. Letters outside ASCII stay as they are.
  const std::vector<Case> cases = {
      {"a:b", "a:3Ab.json"},     {"a\\b", "a:5Cb.json"},     {"a b", "a:20b.json"}, {"a/b", "a:2Fb.json"},
      {"a_b", "a_b.json"},       {"a:3Ab", "a:3A3Ab.json"},   {":", ":3A.json"},     {"..", "...json"},
      {"50%", "50%.json"},       {std::string("n\0ul", 4), "n:00ul.json"}, {"影片 1", "影片:201.json"},
  };
  // Everything is saved before anything is loaded. If two keys shared a file, the later save would
  // overwrite the earlier one and the second loop would read the wrong key back.
  for (const auto& c : cases) {
    const json saved = SaveMontageAutoJSON(app, c.key, json({{"key", c.key}}).dump());
    ASSERT_EQ(saved["success"], true) << c.key << saved.dump();
    EXPECT_EQ(saved["path"], saveFile(c.file).string());
  }
  std::vector<std::string> listed;
  for (const auto& c : cases) {
    EXPECT_EQ(LoadMontageAutoJSON(app, c.key)["content"], json({{"key", c.key}}).dump()) << c.key;
    EXPECT_TRUE(fs::is_regular_file(saveFile(c.file))) << c.file;
  }
  // Copied into a variable of its own: a range-for straight over the ["list"] of the returned
  // temporary would walk through a reference to a destroyed object.
  const json list = ListMontageSaves(app)["list"];
  for (const auto& e : list) listed.push_back(e["key"]);
  std::vector<std::string> keys;
  for (const auto& c : cases) keys.push_back(c.key);
  // The list is ordered by time and these saves come close together, so both sides are sorted and
  // only the set of keys is compared.
  std::sort(keys.begin(), keys.end());
  std::sort(listed.begin(), listed.end());
  // Comparing whole vectors also catches a key listed twice or a name decoded to the wrong key.
  EXPECT_EQ(listed, keys);
  for (const auto& c : cases) ASSERT_EQ(DeleteMontageSave(app, c.key)["success"], true) << c.key;
  EXPECT_EQ(ListMontageSaves(app)["list"], json::array());

  // Saves of the earlier names: one whose key kept every character is read by that key, listed
  // with it and replaced in place.
  ASSERT_TRUE(writeFile(placeOf(saveFile("a_b.json")), R"({"old":1})", 0644).ok());
  // Written straight to the file, past the key code, as a save already lying there would be.
  ASSERT_TRUE(writeFile(placeOf(saveFile("50%.json")), R"({"old":2})", 0644).ok());
  EXPECT_EQ(LoadMontageAutoJSON(app, "a_b")["content"], R"({"old":1})");
  EXPECT_EQ(LoadMontageAutoJSON(app, "50%")["content"], R"({"old":2})");
  // The save of "a:b" was deleted above. The file a_b.json next to it belongs to the key "a_b" and
  // must not answer for "a:b".
  EXPECT_EQ(LoadMontageAutoJSON(app, "a:b")["content"], "");
  ASSERT_EQ(SaveMontageAutoJSON(app, "a_b", "{}")["path"], saveFile("a_b.json").string());
  listed.clear();
  const json relisted = ListMontageSaves(app)["list"];
  for (const auto& e : relisted) listed.push_back(e["key"]);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"50%", "a_b"}));
  // A name no key maps to (made by hand) is not listed: its key would open another file.
  ASSERT_TRUE(writeFile(placeOf(saveFile("x:41.json")), "{}", 0644).ok());
  // ":41" would decode to "A", but the key "xA" is saved as xA.json because letters are not
  // escaped. Listing x:41.json would offer a key that opens a different file, so the count stays
  // at two.
  EXPECT_EQ(ListMontageSaves(app)["list"].size(), 2u);
}

TEST_F(MontageSavesTest, ListNewestFirstTiesByName) {
  // Before the first save the answer is a success with an empty list, not an error.
  EXPECT_EQ(ListMontageSaves(app), json({{"success", true}, {"list", json::array()}, {"error", ""}}));
  // Two entries in videoFiles and three in segments give the counts 2 and 3 checked below.
  SaveMontageAutoJSON(app, "b", R"({"sourceFile":"/f/film.mp4","videoFiles":[1,2],"segments":[1,2,3]})");
  SaveMontageAutoJSON(app, "a", R"({"sourceFile":null})");
  ASSERT_TRUE(writeText(saveFile("c.json"), "not json", 0644).ok());  // by hand: damaged, listed as it is
  SaveMontageAutoJSON(app, "d", R"({"sourceFile":3,"segments":[]})");
  SaveMontageAutoJSON(app, "old", "{}");
  // Neither a folder whose name ends in .json nor a file with an upper-case suffix counts as a
  // save; the expected keys below leave out both.
  fs::create_directories(appDir / "montage-saves" / "folder.json");
  ASSERT_TRUE(writeText(appDir / "montage-saves" / "upper.JSON", "{}", 0644).ok());
  // "a" and "b" get the same second although "b" was saved first, so only the name can put "a"
  // ahead. The other times are far apart and differ from the order of saving.
  setTime("a.json", 2000000000);
  setTime("b.json", 2000000000);
  setTime("c.json", 1900000000);
  setTime("d.json", 2100000000);
  setTime("old.json", 1000000000);
  const json list = ListMontageSaves(app)["list"];
  std::vector<std::string> keys;
  for (const auto& e : list) keys.push_back(e["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"d", "a", "b", "c", "old"}));
  // A listing changes nothing: the damaged save is listed by its key, name and time, and stays.
  EXPECT_TRUE(setAside.empty());
  // The "modified" text is taken from the answer itself, so the comparison pins the other fields
  // and the absence of further ones. The shape of the time is checked at the end.
  EXPECT_EQ(list[3], json({{"key", "c"}, {"name", "c.json"}, {"modified", list[3]["modified"]}}));
  EXPECT_EQ(*readText(saveFile("c.json")), "not json");
  // A null sourceFile is listed as an empty string, and absent arrays count as 0.
  EXPECT_EQ(list[1], json({{"key", "a"}, {"name", "a.json"}, {"modified", list[1]["modified"]}, {"sourceFile", ""},
                           {"videoCount", 0}, {"segCount", 0}}));
  EXPECT_EQ(list[2]["sourceFile"], "/f/film.mp4");
  EXPECT_EQ(list[2]["videoCount"], 2);
  EXPECT_EQ(list[2]["segCount"], 3);
  EXPECT_FALSE(list[0].contains("segCount"));    // "sourceFile" of the wrong type
  const std::string m = list[1]["modified"];
  // The 16 characters have the shape "YYYY-MM-DD HH:MM". Only the length and three separators are
  // checked, not the time itself.
  ASSERT_EQ(m.size(), 16u);
  EXPECT_EQ(m[4], '-');
  EXPECT_EQ(m[10], ' ');
  EXPECT_EQ(m[13], ':');
}

TEST_F(MontageSavesTest, ExportAndImportThroughDialogs) {
  struct Case {
    std::string defaultName, proposed;
  };
  // A name gets ".json" unless it already ends so in either case: "film.JSON" is proposed
  // unchanged. An empty name becomes montage.json.
  const std::vector<Case> cases = {{"film_montage", "film_montage.json"}, {"film.JSON", "film.JSON"}, {"", "montage.json"}};
  for (const auto& c : cases) {
    // The chosen path differs from the proposed name, which shows that the dialog's answer decides
    // where the document goes.
    const fs::path target = appDir / ("out-" + c.proposed);
    dialogs->pushSave(target.string());
    EXPECT_EQ(SaveMontageJSON(app, c.defaultName, "{\"v\":3}"),
              json({{"success", true}, {"path", target.string()}, {"error", ""}}));
    EXPECT_EQ(dialogs->saved().back().defaultName, c.proposed);
    EXPECT_EQ(*readText(target), "{\"v\":3}");
  }
  // Kept as a copy, because the later dialogs of this test add to the record.
  const auto opts = dialogs->saved().back();
  EXPECT_EQ(opts.title, "保存新素材剪辑数据");
  ASSERT_EQ(opts.filters.size(), 1u);
  EXPECT_EQ(opts.filters[0].name, "JSON 文件 (*.json)");
  // A cancel and a failed dialog both answer no path and no error.
  const json none = {{"success", false}, {"path", ""}, {"error", ""}};
  dialogs->pushSave(std::string());
  dialogs->pushSave(std::nullopt);
  // The two calls use up the two queued answers in turn, and the results must be the same.
  EXPECT_EQ(SaveMontageJSON(app, "x", "{}"), none);
  EXPECT_EQ(SaveMontageJSON(app, "x", "{}"), none);

  // Picks the file written by the last export case, whose empty default name led to
  // out-montage.json.
  dialogs->push(std::vector<std::string>{(appDir / "out-montage.json").string()});
  EXPECT_EQ(LoadMontageJSON(app), json({{"success", true}, {"content", "{\"v\":3}"}, {"error", ""}}));
  EXPECT_EQ(dialogs->opened().back().title, "导入新素材剪辑数据");
  dialogs->push(std::vector<std::string>{(appDir / "missing.json").string()});
  // rfind with position 0 tests for a prefix. Only the fixed part is compared; the reason that
  // follows it is left open.
  EXPECT_EQ(LoadMontageJSON(app)["error"].get<std::string>().rfind("读取文件失败: ", 0), 0u);
  // No answer is queued any more, and the import treats that like a cancel.
  EXPECT_EQ(LoadMontageJSON(app), json({{"success", false}, {"content", ""}, {"error", ""}}));

  dialogs->pushSave("/films/cut.mkv");
  // This function returns the bare path instead of a JSON answer, and keeps the chosen .mkv
  // although the proposed name ends in .mp4.
  EXPECT_EQ(SelectVideoSavePath(app, ""), "/films/cut.mkv");
  const auto v = dialogs->saved().back();
  EXPECT_EQ(v.title, "保存裁剪后的视频");
  EXPECT_EQ(v.defaultName, "cropped.mp4");
  ASSERT_EQ(v.filters.size(), 3u);
  EXPECT_EQ(v.filters[1].name, "MKV 视频 (*.mkv)");
  // With the queue empty the answer is the empty string.
  EXPECT_EQ(SelectVideoSavePath(app, "a.mp4"), "");
}

TEST_F(MontageSavesTest, DocumentsThePageCouldNotOpenAreRefused) {
  // A good document goes in first, so the end of the test can show that no refused one replaced
  // it.
  ASSERT_EQ(SaveMontageAutoJSON(app, "k", R"({"segments":[]})")["success"], true);
  // The root must be an object, and "segments", where present, must be an array: an object and
  // null are both refused. Leaving it out is fine, as the "{}" saved in other tests shows.
  for (const std::string bad : {"not json", "", "[]", R"({"segments":{}})", R"({"segments":null})", "{\"a\":"}) {
    const json r = SaveMontageAutoJSON(app, "k", bad);
    EXPECT_EQ(r["success"], false) << bad;
    EXPECT_TRUE(q::testing::startsWith(r["error"], "自动保存 JSON 失败: ")) << r;
    EXPECT_EQ(r["path"], "");
    // The export writes nothing and says why, without a dialog.
    const json exported = SaveMontageJSON(app, "x", bad);
    EXPECT_EQ(exported["success"], false);
    EXPECT_TRUE(q::testing::startsWith(exported["error"], "写入 JSON 失败: ")) << exported;
    EXPECT_EQ(exported["path"], "");
  }
  // The export checks the document before it asks for a place, so the user is not made to choose a
  // file for nothing.
  EXPECT_TRUE(dialogs->saved().empty());
  EXPECT_EQ(*readText(saveFile("k.json")), R"({"segments":[]})");
}

TEST_F(MontageSavesTest, ADamagedAutoSaveIsSetAsideAndTheKeyStartsAgain) {
  // The folder is made by hand because the damaged files below are written past the save code.
  ASSERT_TRUE(makeDirs(appDir / "montage-saves", 0755).ok());
  for (const std::string bad : {"{\"segments\":[", "[1]", R"({"segments":3})"}) {
    // The counts of 1 and 2 below hold per pass, so reports from the pass before have to go first.
    setAside.clear();
    ASSERT_TRUE(writeText(saveFile("k.json"), bad, 0644).ok());
    // Never read as a document: the answer says where it went.
    const json loaded = LoadMontageAutoJSON(app, "k");
    // An ASSERT, because the expected answer below indexes setAside[0].
    ASSERT_EQ(setAside.size(), 1u) << bad;
    EXPECT_EQ(loaded, json({{"success", false},
                            {"content", ""},
                            {"error", "「" + saveFile("k.json").string() + "」已损坏，无法读取。原文件已另存为「" +
                                          setAside[0].second.string() + "」。"},
                            {"keptAs", setAside[0].second.string()}}))
        << bad;
    // The listener is told the old place first and the new one second; the bytes move unchanged
    // and the key's own file is gone.
    EXPECT_EQ(setAside[0].first, saveFile("k.json"));
    EXPECT_EQ(*readText(setAside[0].second), bad);
    EXPECT_FALSE(fs::exists(saveFile("k.json")));
    // A save over a damaged one keeps it aside too.
    ASSERT_TRUE(writeText(saveFile("k.json"), bad, 0644).ok());
    ASSERT_EQ(SaveMontageAutoJSON(app, "k", "{}")["success"], true);
    ASSERT_EQ(setAside.size(), 2u);
    EXPECT_EQ(*readText(setAside[1].second), bad);
    EXPECT_EQ(LoadMontageAutoJSON(app, "k")["content"], "{}");
    // The list leaves a damaged one where it is, listed without what it holds; the load sets it aside.
    ASSERT_TRUE(writeText(saveFile("k.json"), bad, 0644).ok());
    const json listed = ListMontageSaves(app)["list"];
    // One entry even after several copies were set aside, so the kept copies do not turn up as
    // saves.
    ASSERT_EQ(listed.size(), 1u) << bad;
    EXPECT_FALSE(listed[0].contains("segCount")) << bad;
    // Still 2: listing reported nothing to the listener, in contrast to the load and the save
    // above.
    EXPECT_EQ(setAside.size(), 2u);
    EXPECT_EQ(*readText(saveFile("k.json")), bad);
  }
}

// A write through the dialog that fails answers the reason, never what a cancel answers.
TEST_F(MontageSavesTest, AFailedExportWriteAnswersItsReason) {
  // A plain file that serves below as the parent of m.json, where no folder can be opened.
  ASSERT_TRUE(writeText(appDir / "plain", "x", 0644).ok());
  fs::create_directories(appDir / "folder.json" / "inside");
  // Three ways to fail: the parent folder is absent, the parent is a file, and the target itself
  // is a folder with something in it.
  const std::vector<fs::path> places = {appDir / "missing" / "m.json", appDir / "plain" / "m.json",
                                        appDir / "folder.json"};
  for (const auto& place : places) {
    dialogs->pushSave(place.string());
    const json r = SaveMontageJSON(app, "m", "{}");
    EXPECT_EQ(r["success"], false) << place;
    EXPECT_EQ(r["path"], "") << place;
    EXPECT_TRUE(q::testing::startsWith(r["error"], "写入 JSON 失败: ")) << r;
    // Asks for a regular file and not for mere existence, since folder.json is there before the
    // call and must remain.
    EXPECT_FALSE(fs::is_regular_file(place)) << place;
  }
  EXPECT_TRUE(fs::exists(appDir / "folder.json" / "inside"));
  EXPECT_EQ(*readText(appDir / "plain"), "x");
  // The failure travels in the return value alone; no montage export event is sent.
  EXPECT_TRUE(events->dataOf("montage-export-progress").empty());
}

// What is not a regular file at a key's name answers at once, naming it, and stays; the key
// works again once it is gone.
TEST_F(MontageSavesTest, AnAutoSaveThatCannotBeReadRefusesAndStays) {
  fs::create_directories(appDir / "montage-saves");
  SpecialPlanter planter;
  for (Special kind : allSpecials()) {
    SCOPED_TRACE(specialName(kind));
    const fs::path at = saveFile("k.json");
    if (!planter.plant(kind, at)) {
      // A device is the one kind that may fail to be made, for want of rights. Failing to make
      // another kind ends the test, so the case cannot drop out unnoticed.
      ASSERT_EQ(kind, Special::Device) << "could not make it";
      continue;  // no right to make a device here
    }
    // Something inside lets the checks below notice if the folder were emptied or replaced.
    if (kind == Special::Folder) fs::create_directories(at / "inside");
    // Opening a pipe that has no writer can block for good, so the calls run under a time limit,
    // and an empty result means they did not come back.
    const auto answers = answerWithinBound([&] {
      // A braced list is evaluated from left to right, so the load, the save and the listing run
      // in that order and match the indexes 0, 1 and 2.
      return std::vector<json>{LoadMontageAutoJSON(app, "k"), SaveMontageAutoJSON(app, "k", "{}"),
                               ListMontageSaves(app)};
    });
    ASSERT_TRUE(answers) << "still waiting on it";
    const json& loaded = (*answers)[0];
    EXPECT_EQ(loaded["success"], false);
    EXPECT_EQ(loaded["error"], "读取文件失败: 不是普通文件: " + at.string()) << loaded;
    EXPECT_EQ(loaded["content"], "");
    const json& saved = (*answers)[1];
    EXPECT_EQ(saved["success"], false);
    EXPECT_EQ(saved["error"], "自动保存 JSON 失败: 不是普通文件: " + at.string()) << saved;
    EXPECT_EQ((*answers)[2]["list"], json::array());
    EXPECT_TRUE(kind != Special::Folder || fs::exists(at / "inside"));
    EXPECT_FALSE(fs::is_regular_file(at));
    // Being set aside is for damaged documents; an entry that is not a regular file is neither
    // moved nor reported.
    EXPECT_TRUE(setAside.empty());
    // remove_all, because the folder case has content. After this the same key must save and load
    // normally.
    fs::remove_all(at);
    EXPECT_EQ(SaveMontageAutoJSON(app, "k", "{}")["success"], true);
    EXPECT_EQ(LoadMontageAutoJSON(app, "k")["content"], "{}");
    // Frees the name so that the next kind can be planted there.
    fs::remove(at);
  }
}

// A save whose file has a second name elsewhere is replaced, never written through.
TEST_F(MontageSavesTest, ASaveWithASecondNameIsReplacedNotWrittenThrough) {
  fs::create_directories(appDir / "montage-saves");
  const fs::path outside = appDir / "outside.json";
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // link is made.
  std::ofstream(outside) << R"({"outside":true})";
  // Both names now lead to one file. Opening k.json and writing into it would change outside.json
  // as well; putting a new file under the name breaks the link instead.
  fs::create_hard_link(outside, saveFile("k.json"));
  ASSERT_EQ(SaveMontageAutoJSON(app, "k", "{}")["success"], true);
  EXPECT_EQ(*readFile(placeOf(outside), 1 << 20), R"({"outside":true})");
  EXPECT_EQ(LoadMontageAutoJSON(app, "k")["content"], "{}");
  // So is a file the export dialog names.
  const fs::path exported = appDir / "exported.json";
  fs::create_hard_link(outside, exported);
  dialogs->pushSave(exported.string());
  ASSERT_EQ(SaveMontageJSON(app, "m", "{}")["success"], true);
  EXPECT_EQ(*readFile(placeOf(outside), 1 << 20), R"({"outside":true})");
  EXPECT_EQ(*readFile(placeOf(exported), 1 << 20), "{}");
}

// The import reads only a regular file within the saves' bound: anything else answers at once,
// naming the file the user chose.
TEST_F(MontageSavesTest, TheImportReadsOnlyARegularFileWithinTheBound) {
  SpecialPlanter planter;
  const fs::path fifo = appDir / "pipe.json", device = appDir / "zero.json", folder = appDir / "folder.json",
                 zeroLink = appDir / "zero-link.json", big = appDir / "big.json";
  ASSERT_TRUE(planter.plant(Special::Fifo, fifo));
  // Making a device needs rights the test may lack, so its case is added only on success. The link
  // to /dev/zero covers an endless device in either case.
  const bool madeDevice = planter.plant(Special::Device, device);
  ASSERT_TRUE(planter.plant(Special::Folder, folder));
  fs::create_symlink("/dev/zero", zeroLink);
  { std::ofstream(big) << ""; }
  fs::resize_file(big, kMontageSaveMaxBytes + 1);  // sparse: nothing of it is written
  struct Case {
    fs::path chosen;
    std::string error;
  };
  // The messages name the path the user chose, so for the link it is the link's own path and not
  // /dev/zero.
  std::vector<Case> cases = {
      {fifo, "读取文件失败: 不是普通文件: " + fifo.string()},
      {zeroLink, "读取文件失败: 不是普通文件: " + zeroLink.string()},
      {folder, "读取文件失败: 不是普通文件: " + folder.string()},
      {big, "读取文件失败: 文件过大（上限 64 MB）: " + big.string()},
  };
  if (madeDevice) cases.push_back({device, "读取文件失败: 不是普通文件: " + device.string()});
  for (const auto& c : cases) {
    dialogs->push(std::vector<std::string>{c.chosen.string()});
    // Reading /dev/zero never reaches an end and the pipe has no writer, so a missing check would
    // show up here as a timeout.
    const auto loaded = answerWithinBound([&] { return LoadMontageJSON(app); });
    ASSERT_TRUE(loaded) << c.chosen << ": still reading";
    EXPECT_EQ(*loaded, json({{"success", false}, {"content", ""}, {"error", c.error}})) << c.chosen;
  }
  // Just within the bound is read; a document over it is never written.
  fs::resize_file(big, 0);
  // The JSON around the filler takes 8 bytes: 6 for the opening up to the value's quote and 2 for
  // the closing quote and brace. The whole is therefore exactly at the bound.
  std::string within = "{\"a\":\"" + std::string(kMontageSaveMaxBytes - 8, 'x') + "\"}";
  ASSERT_EQ(within.size(), kMontageSaveMaxBytes);
  { std::ofstream(big, std::ios::binary) << within; }
  dialogs->push(std::vector<std::string>{big.string()});
  EXPECT_EQ(LoadMontageJSON(app)["content"].get<std::string>().size(), kMontageSaveMaxBytes);
  // A space after the brace keeps the JSON valid and makes it one byte too long, so size alone can
  // be the reason for the refusal.
  within.insert(1, " ");
  const json saved = SaveMontageAutoJSON(app, "big", within);
  EXPECT_EQ(saved["error"], "自动保存 JSON 失败: 文件过大（上限 64 MB）") << saved["error"];
  dialogs->pushSave((appDir / "over.json").string());
  EXPECT_EQ(SaveMontageJSON(app, "over", within)["error"], "写入 JSON 失败: 文件过大（上限 64 MB）");
  EXPECT_FALSE(fs::exists(appDir / "over.json"));
  // The queued answer was not used: the size is checked before the dialog opens.
  EXPECT_TRUE(dialogs->saved().empty());
}

TEST_F(MontageSavesTest, NoWindowLeavesAnswersPrefilled) {
  // An App that was never given a window context, unlike the fixture's own.
  App bare;
  // Success is false with an empty error, and the next check shows that not even the saves folder
  // was made.
  EXPECT_EQ(SaveMontageAutoJSON(bare, "k", "{}"), json({{"success", false}, {"path", ""}, {"error", ""}}));
  EXPECT_FALSE(fs::exists(appDir / "montage-saves"));
  EXPECT_EQ(ListMontageSaves(bare)["success"], false);
  EXPECT_EQ(SaveMontageJSON(bare, "k", "{}"), json({{"success", false}, {"path", ""}, {"error", ""}}));
}

TEST_F(MontageSavesTest, FileChecks) {
  const fs::path project = appDir / "projects" / "p1";
  // A folder named like a sound file, to show that a name must lead to a regular file to count as
  // present.
  fs::create_directories(project / "audio" / "dir.mp3");
  ASSERT_TRUE(writeText(project / "audio" / "a.mp3", "x", 0644).ok());
  ASSERT_TRUE(writeText(appDir / "a.mp3", "x", 0644).ok());
  // a folder outside the projects that holds nothing: looking into it would call every name missing
  fs::create_directories(appDir / "elsewhere" / "audio");
  // The link lies under projects but leads out of it, so comparing the path's text alone would let
  // it pass.
  fs::create_directory_symlink(appDir / "elsewhere", appDir / "projects" / "link");
  // links inside a project: its audio folder, and one file in the audio folder
  const fs::path linked = appDir / "projects" / "p2";
  fs::create_directories(linked);
  // This link stays within the projects folder and is refused all the same: being a link is
  // enough.
  fs::create_directory_symlink(project / "audio", linked / "audio");
  fs::create_symlink(appDir / "a.mp3", project / "audio" / "l.mp3");
  struct Case {
    std::string projectDir;
    std::vector<std::string> names, missing;
    std::string error;  // "" when the check may look
  };
  const std::string refused = "非法的项目目录路径";
  // Empty names are skipped. A name holding a path counts as missing even where it would lead to a
  // real file, as "../audio/a.mp3" does. The projects folder itself is no project. A single linked
  // file, l.mp3, refuses the whole check although a.mp3 is there.
  const std::vector<Case> cases = {
      {project.string(), {"a.mp3", "", "b.mp3"}, {"b.mp3"}, ""},
      {project.string(), {"dir.mp3", "../audio/a.mp3", "a.mp3"}, {"dir.mp3", "../audio/a.mp3"}, ""},
      {project.string() + "/../p1", {"a.mp3", "b.mp3"}, {}, refused},  // no spelling with ".." at all
      {project.string(), {}, {}, ""},
      {(appDir / "elsewhere").string(), {"a.mp3", "b.mp3"}, {}, refused},
      {(appDir / "projects" / "link").string(), {"a.mp3"}, {}, "项目目录中的链接不可使用: " + (appDir / "projects" / "link").string()},
      {(appDir / "projects").string(), {"p1/audio/a.mp3"}, {}, refused},
      {project.string() + "/../../elsewhere", {"a.mp3"}, {}, refused},
      {"", {"a.mp3"}, {}, refused},
      {linked.string(), {"a.mp3"}, {}, "项目目录中的链接不可使用: " + (linked / "audio").string()},
      {project.string(), {"a.mp3", "l.mp3"}, {}, "项目目录中的链接不可使用: " + (project / "audio" / "l.mp3").string()},
  };
  for (const auto& c : cases) {
    const json r = CheckAudioFilesExist(c.projectDir, c.names);
    // A refusal carries an empty list and a count of 0, so it cannot be read as "files are
    // missing". The error key exists only on a refusal, which the exact comparison enforces.
    json want = {{"success", c.error.empty()}, {"missing", c.missing}, {"missingCount", c.missing.size()}};
    if (!c.error.empty()) want["error"] = c.error;
    EXPECT_EQ(r, want) << c.projectDir << ": " << r.dump();
  }
  EXPECT_FALSE(FileExists(""));
  // A folder exists on disk but is not a file for this check.
  EXPECT_FALSE(FileExists(project.string()));
  EXPECT_TRUE(FileExists((project / "audio" / "a.mp3").string()));
  EXPECT_FALSE(FileExists((project / "audio" / "none.mp3").string()));
}

}  // namespace
}  // namespace q::testing
