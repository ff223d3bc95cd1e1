// Tool and model downloads against the fake back end's manifest and file routes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <thread>

#include "library/downloads.h"
#include "tests/library/library_support.h"

namespace q::testing {
namespace {

// Runs the asset check and the download job against a fake back end that serves a manifest and
// files, with a query string choosing how a file route behaves. Tests build entries whose size and
// digest fit given bytes, then change a field or the query to provoke one kind of failure. The
// outcome is judged by the JSON answer, by the progress events gathered in the sink and by what
// lies under bin. Settings have to be changed before the call that reads them, and loops over
// cases clear the sink and the back end before each case.
class DownloadsTest : public LibraryFixture {
 public:
  fs::path bin() const { return appDir / "bin"; }
  void serveManifest(const json& files, const std::string& version = "2.0") {
    fb.on("GET", "/desktop/assets/manifest",
          fake::Reply::envelope({{"version", version}, {"title", "tools"}, {"totalSize", 1}, {"fileCount", 1},
                                 {"publishedAt", "x"}, {"files", files}}));
  }
  // Size and digest are taken from bytes, while the route sends what the query says. A test of a
  // good transfer must therefore pass exactly the bytes the route will send, and a test of a bad
  // one lets the two differ.
  json entry(const std::string& name, const std::string& bytes, const std::string& query = "",
             const std::string& type = "") {
    return {{"filename", name}, {"fileSize", bytes.size()}, {"sha256", sha256Of(bytes)},
            {"downloadUrl", fileUrl(name, query)}, {"sortOrder", 1}, {"componentType", type}};
  }
  void put(const std::string& rel, const std::string& bytes) {
    // Opening an ofstream does not create folders, so the parents of a name such as sub/ok.bin are
    // made first.
    fs::create_directories((bin() / rel).parent_path());
    std::ofstream(bin() / rel, std::ios::binary) << bytes;
  }
  json download(const json& files) { return parsed(DownloadBinFiles(app, files.dump())); }
};

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  // An entry without a filename shows up as an empty string instead of throwing.
  for (const auto& f : list) out.push_back(f.value("filename", ""));
  return out;
}

TEST_F(DownloadsTest, CheckComparesSizeDigestAndTypeAndDropsBadNames) {
  const std::string a = "tool a", b = "tool b", c = "style", d = "model";
  json upper = entry("a.bin", a);
  std::string up = upper["sha256"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper["sha256"] = up;
  json noSha = entry("nosha.bin", d);
  noSha["sha256"] = "";
  // Of the eleven entries, five have names that must be dropped: a parent step at the front or in
  // the middle, an absolute path, a drive letter and an empty name. A backslash counts as a
  // separator, so sub\ok.bin is looked for at sub/ok.bin.
  json files = json::array({upper, entry("b.bin", b), entry("style.bin", c, "", "style_clone"),
                            entry("dir.bin", d), noSha, entry("..\\evil", d), entry("/abs", d),
                            entry("x\\..\\y", d), entry("C:\\win", d), entry("", d), entry("sub\\ok.bin", d)});
  serveManifest(files);
  put("a.bin", a);                 // up to date, digest in upper case in the manifest
  put("a.bin.part", "leftover");   // removed because a.bin is up to date
  put("b.bin", "tool X");          // right size, other digest
  // A folder that bears the file's name must not pass for the file.
  fs::create_directories(bin() / "dir.bin");
  put("nosha.bin", d);             // right bytes, but no digest to prove it
  put("sub/ok.bin", d);

  json r = parsed(CheckBinAssets(""));
  EXPECT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["version"], "2.0");
  EXPECT_EQ(r["title"], "tools");
  EXPECT_EQ(names(r["missingFiles"]), (std::vector<std::string>{"b.bin", "dir.bin", "nosha.bin"}));
  EXPECT_EQ(names(r["allFiles"]), (std::vector<std::string>{"a.bin", "b.bin", "dir.bin", "nosha.bin", "sub\\ok.bin"}));
  // Count and size describe the missing files and not the manifest, which announces 1 for both.
  // Here that is b.bin with 6 bytes plus dir.bin and nosha.bin with 5 each, 16 in total.
  EXPECT_EQ(r["fileCount"], 3);
  EXPECT_EQ(r["totalSize"], b.size() + 2 * d.size());
  EXPECT_FALSE(fs::exists(bin() / "a.bin.part"));
  EXPECT_TRUE(r["missingFiles"][0].contains("downloadUrl"));
  // exists is false even for a.bin, which is on disk and matches, so what has to be fetched is
  // read from missingFiles.
  EXPECT_FALSE(r["allFiles"][0]["exists"]);

  // Entries without a component type are listed for every type tried here, while style.bin appears
  // only when its own type is asked for. The manifest's order is kept.
  json style = parsed(CheckBinAssets("style_clone"));
  EXPECT_EQ(names(style["allFiles"]),
            (std::vector<std::string>{"a.bin", "b.bin", "style.bin", "dir.bin", "nosha.bin", "sub\\ok.bin"}));
}

TEST_F(DownloadsTest, CheckErrorsAndEmptyManifest) {
  fb.on("GET", "/desktop/assets/manifest", fake::Reply::envelope({{"version", ""}, {"files", json::array()}}));
  json r = parsed(CheckBinAssets("main"));
  EXPECT_TRUE(r["success"]);
  // With nothing missing the field is still an empty array, not null.
  EXPECT_EQ(r["missingFiles"], json::array());

  fb.on("GET", "/desktop/assets/manifest", fake::Reply::fail("清单不可用"));
  EXPECT_EQ(parsed(CheckBinAssets(""))["error"], "清单不可用");

  fake::Reply bad;
  bad.body = "not json";
  fb.on("GET", "/desktop/assets/manifest", bad);
  // Only the start of the message is compared, because the parser's own wording follows it.
  EXPECT_EQ(parsed(CheckBinAssets(""))["error"].get<std::string>().rfind("解析响应失败：", 0), 0u);

  fake::Reply status;
  status.status = 503;
  status.body = "down";
  fb.on("GET", "/desktop/assets/manifest", status);
  EXPECT_EQ(parsed(CheckBinAssets(""))["error"], "HTTP 503: down");

  // The manifest is asked for only from an https base once loopback is not allowed.
  librarySettings().allowLoopbackHttp = false;
  // The earlier requests of this test are still in the log, so an unchanged count shows that the
  // refused call sent nothing.
  const auto before = fb.requestsTo("/desktop/assets/manifest").size();
  json plain = parsed(CheckBinAssets(""));
  EXPECT_FALSE(plain["success"]);
  EXPECT_EQ(plain["error"].get<std::string>().rfind("构造请求失败：", 0), 0u);
  EXPECT_EQ(fb.requestsTo("/desktop/assets/manifest").size(), before);
}

TEST_F(DownloadsTest, DownloadsIntoBinWithModesAndEvents) {
  // The literal is split because a hex escape takes as many hex digits as follow, and the E of ELF
  // is one.
  const std::string elf = std::string("\x7f" "ELF") + std::string(5000, 'x');
  const std::string model = fake::fakeFileBytes("model.onnx", 300000);
  const std::string script = "#!/bin/sh\necho hi\n";
  fake::setFakeFile("ffmpeg", elf);
  fake::setFakeFile("run.sh", script);
  put("model.onnx", "old");
  json files = json::array({entry("ffmpeg", elf), entry("models\\model.onnx", model, "size=300000"),
                            entry("run.sh", script)});
  // entry built the address from the name with its backslash, so it is replaced by the plain
  // route. The file still lands in models, since the place comes from filename and not from the
  // address.
  files[1]["downloadUrl"] = fileUrl("model.onnx", "size=300000");
  json r = download(files);
  EXPECT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["downloaded"], 3);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(*readRegularFile(bin() / "ffmpeg", std::size_t{1} << 30), elf);
  EXPECT_EQ(*readRegularFile(bin() / "models" / "model.onnx", std::size_t{1} << 30), model);
  // The file with the ELF header and the script with the #! line end up executable, the model does
  // not.
  EXPECT_EQ(entryModeOf(bin() / "ffmpeg"), 0755u);
  EXPECT_EQ(entryModeOf(bin() / "run.sh"), 0755u);
  EXPECT_EQ(entryModeOf(bin() / "models" / "model.onnx"), 0644u);
  EXPECT_FALSE(fs::exists(bin() / "models" / "model.onnx.part"));

  auto all = events("assets:progress");
  // The least possible is one starting event, three fileCompleted and one completed.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all.front()["stage"], "starting");
  EXPECT_EQ(all.front()["fileTotal"], 3);
  auto completed = stage("assets:progress", "fileCompleted");
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[2]["overallPercent"], 100);
  // The overall percentage goes by bytes, not by files, and is rounded down: 5004 * 100 / 305022
  // gives 1 after the first of three files.
  EXPECT_EQ(completed[0]["overallPercent"], static_cast<int>(elf.size() * 100 / (elf.size() + model.size() + script.size())));
  EXPECT_EQ(all.back(), json({{"stage", "completed"}, {"fileIndex", 3}, {"fileTotal", 3}, {"downloaded", 3},
                              {"failed", 0}, {"overallPercent", 100}}));
  for (const auto& e : stage("assets:progress", "downloading")) {
    // While bytes are still arriving the values stop at 99; 100 is left to the completion events.
    EXPECT_LE(e["filePercent"].get<int>(), 99);
    EXPECT_LE(e["overallPercent"].get<int>(), 99);
  }
}

TEST_F(DownloadsTest, BadTransfersNeverReachTheirName) {
  const std::string bytes = fake::fakeFileBytes("f", 100000);
  struct Case {
    const char* what;
    std::function<json(DownloadsTest&)> make;
    // Tells whether the file may be requested at all. It is false where the manifest entry alone
    // is reason enough to refuse.
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"truncated", [&](DownloadsTest& t) { return t.entry("f", bytes, "size=100000&closeAfter=40000"); }, true},
      {"truncated without length",
       [&](DownloadsTest& t) { return t.entry("f", bytes, "size=40000&nolength=1"); }, true},
      {"oversized", [&](DownloadsTest& t) {
         json e = t.entry("f", bytes, "size=100000");
         // The entry admits 60000 bytes while the route sends 100000, so the transfer has to be
         // stopped as too long.
         e["fileSize"] = 60000;
         return e;
       }, true},
      {"oversized without length", [&](DownloadsTest& t) { return t.entry("f", bytes, "size=150000&nolength=1"); }, true},
      {"bad digest", [&](DownloadsTest& t) {
         json e = t.entry("f", bytes, "size=100000");
         // This digest has the right form, 64 hex digits, so the file is fetched and only the
         // comparison fails. The empty and the short digest below are refused before a request is
         // made.
         e["sha256"] = std::string(64, 'a');
         return e;
       }, true},
      {"no digest", [&](DownloadsTest& t) {
         json e = t.entry("f", bytes, "size=100000");
         e["sha256"] = "";
         return e;
       }, false},
      {"short digest", [&](DownloadsTest& t) {
         json e = t.entry("f", bytes, "size=100000");
         e["sha256"] = "abc";
         return e;
       }, false},
      {"redirect to plain http", [&](DownloadsTest& t) {
         // The first request goes to the fake back end, so the file counts as fetched; it is the
         // target of the redirect that is refused.
         return t.entry("f", bytes, "redirect=" + std::string("http://192.0.2.1/files/f"));
       }, true},
      {"status 404", [&](DownloadsTest& t) { return t.entry("f", bytes, "status=404"); }, true},
      {"bad name", [&](DownloadsTest& t) {
         json e = t.entry("f", bytes, "size=100000");
         e["filename"] = "..\\f";
         return e;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without clearing both, events and requests of the case before would be counted again in this
    // one.
    sink->clear();
    fb.reset();
    json e = c.make(*this);
    json r = download(json::array({e}));
    EXPECT_FALSE(r["success"]);
    EXPECT_EQ(r["failed"], 1);
    EXPECT_FALSE(fs::exists(bin() / "f"));
    EXPECT_FALSE(fs::exists(bin() / "f.part"));
    // This is where "..\f" would land if the parent step were followed out of bin.
    EXPECT_FALSE(fs::exists(appDir / "f"));
    const auto failedEvents = stage("assets:progress", "fileFailed");
    ASSERT_EQ(failedEvents.size(), 1u);
    // The answer names the file and why, as its event does.
    EXPECT_EQ(r["error"], "1 个文件下载失败：" + e["filename"].get<std::string>() + "：" +
                              failedEvents[0]["error"].get<std::string>());
    EXPECT_EQ(!fb.requestsTo("/files/f").empty(), c.fetched);
    // Only a transfer that was tried gets its second attempt.
    int retries = 0;
    // The retry is recognised by the flag on its downloading events; an event without the flag
    // counts as a first attempt.
    for (const auto& ev : stage("assets:progress", "downloading")) retries += ev.value("retry", false) ? 1 : 0;
    EXPECT_EQ(retries, c.fetched ? 1 : 0);
  }
}

TEST_F(DownloadsTest, ATextAnswerInPlaceOfTheFileIsRefusedWithItsFirstWords) {
  // The manifest's size and digest are those of the very answer: only its type tells it apart.
  const std::string longText = "<html>\n  <body>\t" + std::string(200, 'x') + "</body></html>";
  // 118 bytes and a first character of three bytes make 121, one over the cap. The character is
  // dropped whole, leaving 118 bytes, so that the message never ends in broken UTF-8.
  const std::string cjk = std::string(118, 'a') + "错误";  // the cap falls inside the first character
  struct Case {
    const char* what;
    std::string type, body, words;
  };
  const std::vector<Case> cases = {
      {"json error", "application/json", R"({"code":404,"message":"文件不存在","data":null})",
       R"({"code":404,"message":"文件不存在","data":null})"},
      {"html page", "text/html; charset=utf-8", longText, "<html> <body> " + std::string(106, 'x')},
      {"plain text", "text/plain", cjk, std::string(118, 'a')},
      {"problem json", "application/problem+json", "  \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink->clear();
    fb.reset();
    fake::Reply answer;
    answer.body = c.body;
    answer.contentType = c.type;
    fb.on("GET", "/files/f", answer);
    json r = download(json::array({entry("f", c.body)}));
    EXPECT_FALSE(r["success"]);
    EXPECT_EQ(r["failed"], 1);
    const auto failed = stage("assets:progress", "fileFailed");
    ASSERT_EQ(failed.size(), 1u);
    const std::string head = "下载内容不是文件（" + c.type + "）";
    // A body of white space only leaves no words, and then the colon goes too. The content type is
    // quoted in full, including its charset.
    EXPECT_EQ(failed[0]["error"], c.words.empty() ? head : head + "：" + c.words);
    EXPECT_FALSE(fs::exists(bin() / "f"));
    EXPECT_FALSE(fs::exists(bin() / "f.part"));
  }
}

TEST_F(DownloadsTest, SizesBeyondTheCapAreRefusedBeforeAnySum) {
  const std::string good = fake::fakeFileBytes("g", 3000);
  // The good file stands between the two refused ones, so the job must carry on after a refusal.
  json files = json::array({entry("huge1", "x"), entry("g", good, "size=3000"), entry("huge2", "y")});
  // Two such sizes would overflow a signed 64-bit sum, so the range check has to come before the
  // adding up.
  files[0]["fileSize"] = INT64_MAX;
  files[2]["fileSize"] = INT64_MAX;
  json r = download(files);
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["downloaded"], 1);
  EXPECT_EQ(r["failed"], 2);
  EXPECT_EQ(*readRegularFile(bin() / "g", std::size_t{1} << 30), good);
  auto failed = stage("assets:progress", "fileFailed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["error"], "文件大小超出范围：huge1: 9223372036854775807");
  EXPECT_EQ(failed[1]["error"], "文件大小超出范围：huge2: 9223372036854775807");
  EXPECT_TRUE(fb.requestsTo("/files/huge1").empty());
  EXPECT_TRUE(fb.requestsTo("/files/huge2").empty());
  // The total is the one good file's: its completion is the whole of the progress.
  auto completed = stage("assets:progress", "fileCompleted");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["overallPercent"], 100);
  for (const auto& e : events("assets:progress")) {
    if (!e.contains("overallPercent")) continue;
    EXPECT_GE(e["overallPercent"].get<int>(), 0) << e;
    EXPECT_LE(e["overallPercent"].get<int>(), 100) << e;
  }

  // The check refuses a manifest that announces such a size, naming the entry.
  json listed = json::array({entry("a.bin", "a"), entry("big.bin", "b")});
  // One byte over the limit is the smallest size to be refused.
  listed[1]["fileSize"] = kMaxBinFileBytes + 1;
  serveManifest(listed);
  json c = parsed(CheckBinAssets(""));
  // Here one bad size fails the entire check, whereas a download job fails only the entry
  // concerned.
  EXPECT_FALSE(c["success"]);
  EXPECT_EQ(c["error"], "文件大小超出范围：big.bin: " + std::to_string(kMaxBinFileBytes + 1));
}

TEST_F(DownloadsTest, PlainHttpIsRefusedWithoutTheTestSetting) {
  librarySettings().allowLoopbackHttp = false;
  const std::string bytes = "abc";
  // The entry itself is in order; only its plain http address is the reason to refuse it. The
  // empty request log shows that this happens before connecting.
  json r = download(json::array({entry("f", bytes)}));
  EXPECT_EQ(r["failed"], 1);
  EXPECT_TRUE(fb.requestsTo("/files/f").empty());
  auto failed = stage("assets:progress", "fileFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("refused address"), std::string::npos);
  EXPECT_FALSE(fs::exists(bin() / "f"));
}

TEST_F(DownloadsTest, RetryAfterServerErrorThenSuccess) {
  const std::string bytes = fake::fakeFileBytes("r", 5000);
  json r = download(json::array({entry("r", bytes, "size=5000&failFirst=1")}));
  EXPECT_TRUE(r["success"]) << r;
  auto dl = stage("assets:progress", "downloading");
  ASSERT_FALSE(dl.empty());
  // The attempt that met the server error sent no downloading event, so the very first one already
  // belongs to the retry.
  EXPECT_TRUE(dl.front().value("retry", false));
  EXPECT_EQ(dl.front()["total"], 5000);
  EXPECT_EQ(stage("assets:progress", "fileCompleted").size(), 1u);
  EXPECT_EQ(fb.requestsTo("/files/r").size(), 2u);
}

TEST_F(DownloadsTest, TwoFailuresOutOfFive) {
  json files = json::array();
  for (int i = 0; i < 5; ++i) {
    const std::string n = "f" + std::to_string(i);
    const std::string bytes = fake::fakeFileBytes(n, 1000);
    // The odd numbers fail, so f1 and f3 alternate with files that succeed and the job has to go
    // on past each failure.
    files.push_back(entry(n, bytes, i % 2 == 1 ? "status=500" : "size=1000"));
  }
  json r = download(files);
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["downloaded"], 3);
  EXPECT_EQ(r["failed"], 2);
  // Failures are joined in the order of the list, each with its file name. The event for a single
  // file carries the bare reason.
  EXPECT_EQ(r["error"], "2 个文件下载失败：f1：HTTP 500；f3：HTTP 500");
  EXPECT_EQ(stage("assets:progress", "completed").at(0)["failed"], 2);
  EXPECT_EQ(stage("assets:progress", "fileFailed").at(0)["error"], "HTTP 500");
}

TEST_F(DownloadsTest, EmptyListBadJsonAndCancelWithNothingRunning) {
  json r = parsed(DownloadBinFiles(app, "[]"));
  EXPECT_TRUE(r["success"]);
  // An empty list is a success with a notice in the error field, so callers must go by success and
  // not by whether error is empty. A cancel with nothing running answers in the same way.
  EXPECT_EQ(r["error"], "无文件需要下载");
  EXPECT_EQ(parsed(DownloadBinFiles(app, "{"))["error"].get<std::string>().rfind("解析文件清单失败：", 0), 0u);
  json c = parsed(CancelBinDownload(app));
  EXPECT_TRUE(c["success"]);
  EXPECT_EQ(c["error"], "无下载任务在进行");
  EXPECT_TRUE(events("assets:progress").empty());
}

TEST_F(DownloadsTest, CancelOnAStalledServerEndsTheJobQuickly) {
  // The first file completes, the second falls silent after 100000 of its 400000 bytes, and the
  // third must never be asked for.
  const std::string a = fake::fakeFileBytes("a", 2000), b = fake::fakeFileBytes("b", 400000),
                    c = fake::fakeFileBytes("c", 2000);
  json files = json::array({entry("a", a, "size=2000"), entry("b", b, "size=400000&stallAfter=100000"),
                            entry("c", c, "size=2000")});
  // Written by the job's thread and read only after join, so it needs no lock.
  std::string answer;
  std::thread job([&] { answer = DownloadBinFiles(app, files.dump()); });
  // Once b has been requested the job is certainly under way, so the second call below must be
  // refused.
  EXPECT_TRUE(fb.waitForRequests("/files/b", 1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // into the silence
  // A second job is refused while this one runs.
  EXPECT_EQ(parsed(DownloadBinFiles(app, files.dump()))["error"], "已有下载任务在进行中");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(parsed(CancelBinDownload(app))["success"]);
  job.join();
  // The limit shows that the cancel breaks off a read that is waiting on a silent server, and does
  // not sit out a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  json r = parsed(answer);
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["error"], "用户取消下载");
  // The file finished before the cancel still counts, but a cancelled job sends no completed
  // event.
  EXPECT_EQ(r["downloaded"], 1);
  EXPECT_TRUE(stage("assets:progress", "completed").empty());
  // A cancel is not a failed transfer, so it must not set off the second attempt.
  for (const auto& e : stage("assets:progress", "downloading")) EXPECT_FALSE(e.value("retry", false));
  EXPECT_FALSE(fs::exists(bin() / "b.part"));
  EXPECT_FALSE(fs::exists(bin() / "b"));
  EXPECT_TRUE(fb.requestsTo("/files/c").empty());
  // The next job starts with no cancel waiting.
  EXPECT_TRUE(parsed(DownloadBinFiles(app, json::array({entry("c", c, "size=2000")}).dump()))["success"]);
}

TEST_F(DownloadsTest, ProgressIsLimitedOnAnInjectedClock) {
  // Every reading of the clock moves it 50 ms on: one event per four pieces.
  auto t = std::make_shared<Clock::time_point>(Clock::now());
  // Shared pointers keep both values valid for as long as the settings hold the clock, and let the
  // test read the count afterwards.
  auto reads = std::make_shared<int>(0);
  librarySettings().clock = [t, reads] {
    ++*reads;
    *t += std::chrono::milliseconds(50);
    return *t;
  };
  const std::string bytes = fake::fakeFileBytes("s", 600000);
  json e = entry("s", bytes, "size=600000&nolength=1&rate=3000000");
  // With no size in the manifest and no length from the route the total is unknown, which is why
  // the events report 0 percent and a total of -1.
  e["fileSize"] = 0;
  json r = download(json::array({e}));
  ASSERT_TRUE(r["success"]) << r;
  auto dl = stage("assets:progress", "downloading");
  // One reading is taken at the start and one for each piece, so the pieces are the readings less
  // one.
  const int pieces = *reads - 1;
  ASSERT_GE(pieces, 8);
  // Four readings of 50 ms make 200 ms between events. Eight pieces give two events, and eleven
  // still give two.
  EXPECT_EQ(static_cast<int>(dl.size()), pieces / 4);
  for (const auto& ev : dl) {
    EXPECT_EQ(ev["filePercent"], 0);
    EXPECT_EQ(ev["total"], -1);
    EXPECT_GT(ev["speed"].get<std::int64_t>(), 0);
  }
}

}  // namespace
}  // namespace q::testing
