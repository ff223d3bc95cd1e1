// Platform accounts with the stand-in browser, and once with Debian's Chromium.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "library/accounts.h"
#include "tests/library/library_support.h"
#include "tests/support/places.h"

namespace q::testing {
namespace {

class AccountsTest : public LibraryFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first, so that nothing it sets can replace the browser settings below.
    LibraryFixture::SetUp();
    librarySettings().browserPath = QUIMBREL_FAKE_BROWSER;
    librarySettings().browserStartWait = std::chrono::milliseconds(300);
    ::unsetenv("FAKE_BROWSER_MODE");
  }
  void TearDown() override {
    // Leave no browser behind: remove every account of the users used here.
    for (const char* u : {"u1", "u2"}) {
      // The ids come from the stored list and not from the test body, so accounts are found even
      // when an ASSERT ended the test early. The removals use app, so they come before the base
      // class's teardown.
      auto list = loadPlatformAccounts(u);
      if (list.ok())
        for (const auto& a : *list) RemovePlatformAccount(app, u, a.id);
    }
    ::unsetenv("FAKE_BROWSER_MODE");
    LibraryFixture::TearDown();
  }
  json add(const std::string& user, const std::string& name, const std::string& key) {
    return parsed(AddPlatformAccount(user, name, key));
  }
  fs::path profile(const std::string& id) const { return appDir / "data" / "platform-accounts" / id; }
  // pid of the browser started last on this profile (0 while none has written it).
  long browserPid(const std::string& id) const {
    // A missing or unreadable file gives 0, and so does an empty one, because a failed extraction
    // leaves 0. The file holds more numbers after the pid; only the first is taken.
    auto t = readRegularFile(profile(id) / "pid", std::size_t{1} << 30);
    if (!t.ok()) return 0;
    std::istringstream in(*t);
    long pid = 0;
    in >> pid;
    return pid;
  }
  // Polls every 20 ms: the default 5000 ms makes 250 rounds, with one last check after the final
  // sleep. Below 20 ms there are no rounds and only that last check is left. The time cond itself
  // takes comes on top, so ms is not an upper limit.
  bool waitFor(const std::function<bool()>& cond, int ms = 5000) const {
    for (int i = 0; i < ms / 20; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }
  // An id that is not in the list counts as not running, so a false here does not prove that the
  // account exists.
  bool running(const std::string& user, const std::string& id) {
    const json list = parsed(ListPlatformAccounts(app, user));
    for (const auto& a : list["data"])
      if (a["id"] == id) return a["running"];
    return false;
  }
};

// Signal 0 only asks whether the process exists. The guard matters because kill with 0 addresses
// the caller's own group and would succeed, making a browserPid of 0 look alive. A process that
// has ended but was not yet reaped still counts as alive.
bool alive(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST_F(AccountsTest, PlatformsAndAdding) {
  json p = parsed(ListSupportedPlatforms());
  ASSERT_TRUE(p["success"]);
  ASSERT_EQ(p["data"].size(), 7u);
  EXPECT_EQ(p["data"][0]["key"], "douyin");
  EXPECT_EQ(p["data"][6]["key"], "youtube");
  // rfind with position 0 can only match at the very start, which makes it a prefix test.
  for (const auto& row : p["data"]) EXPECT_EQ(row["loginUrl"].get<std::string>().rfind("https://", 0), 0u);
  // The raw text is searched because the order of the fields is the point here: key has to be
  // written before loginUrl.
  EXPECT_LT(ListSupportedPlatforms().find("\"key\""), ListSupportedPlatforms().find("\"loginUrl\""));

  json empty = parsed(ListPlatformAccounts(app, "u1"));
  EXPECT_TRUE(empty["success"]);
  EXPECT_EQ(empty["data"], json::array());

  // The padding and the capitals are deliberate: the name must come back trimmed and the platform
  // as "youtube".
  json a = add("u1", "  频道一 ", "  YouTube ");
  ASSERT_TRUE(a["success"]) << a;
  const std::string id = a["data"]["id"];
  EXPECT_EQ(id.size(), 6u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  EXPECT_EQ(a["data"]["platform"], "youtube");
  EXPECT_EQ(a["data"]["platformCn"], "YouTube Studio");
  EXPECT_EQ(a["data"]["name"], "频道一");
  EXPECT_EQ(a["data"]["lastOpenAt"], "");
  EXPECT_EQ(a["data"]["dataDir"], profile(id).string());
  EXPECT_EQ(entryModeOf(profile(id)), 0700u);
  const fs::path file = cfgDir / "users" / "u1" / "platform_accounts.json";
  EXPECT_EQ(entryModeOf(file), 0600u);
  EXPECT_EQ(entryModeOf(file.parent_path()), 0700u);
  // The line break and two spaces show that the file is written indented, not on one line.
  EXPECT_NE(readRegularFile(file, std::size_t{1} << 30)->find("\n  \"accounts\""), std::string::npos);

  // The message quotes the normalised key, so "TikTok" is reported as "tiktok".
  EXPECT_EQ(add("u1", "x", "TikTok")["error"], "不支持的平台：tiktok");
  EXPECT_EQ(add("u1", "   ", "douyin")["error"], "账号名称不能为空");
  // One folder, that of the first account: the two refused adds must not leave a profile behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(appDir / "data" / "platform-accounts"), fs::directory_iterator()), 1);
  // The user name becomes part of a path, so one that climbs out of the users folder has to be
  // refused.
  EXPECT_FALSE(add("../x", "n", "douyin")["success"]);

  // Rename
  EXPECT_EQ(parsed(UpdatePlatformAccount("u1", id, " 新名 "))["data"]["name"], "新名");
  EXPECT_EQ(parsed(UpdatePlatformAccount("u1", id, " "))["error"], "账号名称不能为空");
  EXPECT_EQ(parsed(UpdatePlatformAccount("u1", "", "n"))["error"], "账号ID不能为空");
  EXPECT_EQ(parsed(UpdatePlatformAccount("u1", "NOPE00", "n"))["error"], "账号不存在");
  EXPECT_EQ(parsed(OpenPlatformAccount(app, "u1", " "))["error"], "账号ID不能为空");
  EXPECT_EQ(parsed(RemovePlatformAccount(app, "u1", "NOPE00"))["error"], "账号不存在");
}

TEST_F(AccountsTest, OpenRunsOneBrowserUntilItEnds) {
  const std::string id = add("u1", "a", "bilibili")["data"]["id"];
  json r = parsed(OpenPlatformAccount(app, "u1", id));
  ASSERT_TRUE(r["success"]) << r;
  ASSERT_TRUE(waitFor([&] { return browserPid(id) > 0; }));
  // The result is dereferenced unchecked, so this relies on argv being in place once the pid can
  // be read.
  auto argv = *readRegularFile(profile(id) / "argv", std::size_t{1} << 30);
  // The file has one argument per line with the program first. The whole text is compared, so an
  // added, dropped or reordered switch fails the test.
  EXPECT_EQ(argv, std::string(QUIMBREL_FAKE_BROWSER) + "\n--user-data-dir=" + profile(id).string() +
                      "\n--app=https://member.bilibili.com/platform/upload/frame\n--no-first-run\n"
                      "--no-default-browser-check\n--disable-features=Translate\n--window-size=1280,860\n");
  std::istringstream ids(*readRegularFile(profile(id) / "pid", std::size_t{1} << 30));
  long pid = 0, pgid = 0, sid = 0;
  // The pid file holds the pid, the process group and the session, in that order. All three being
  // equal means the browser leads its own group, which is why the negative pid below reaches its
  // children too.
  ids >> pid >> pgid >> sid;
  EXPECT_EQ(sid, pid);  // a session and group of its own
  EXPECT_EQ(pgid, pid);
  EXPECT_TRUE(running("u1", id));
  EXPECT_FALSE(parsed(ListPlatformAccounts(app, "u1"))["data"][0]["lastOpenAt"].get<std::string>().empty());
  EXPECT_EQ(parsed(OpenPlatformAccount(app, "u1", id))["error"], "该账号浏览器已在运行，请切换到已打开的窗口");

  // The user closes the window.
  ::kill(-static_cast<pid_t>(pid), SIGTERM);
  // The end of the browser is noticed with some delay, hence the poll. Only then can the same
  // account be opened again.
  EXPECT_TRUE(waitFor([&] { return !running("u1", id); }));
  EXPECT_TRUE(parsed(OpenPlatformAccount(app, "u1", id))["success"]);
  EXPECT_TRUE(running("u1", id));
}

TEST_F(AccountsTest, TwoConcurrentOpensStartOneBrowser) {
  const std::string id = add("u1", "a", "douyin")["data"]["id"];
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] { ok += parsed(OpenPlatformAccount(app, "u1", id))["success"].get<bool>() ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  ASSERT_TRUE(waitFor([&] { return browserPid(id) > 0; }));
  // Each launch adds a line to starts. A single line equal to the current pid shows that one
  // process was launched, which the count of successful answers alone would not prove.
  EXPECT_EQ(*readRegularFile(profile(id) / "starts", std::size_t{1} << 30), std::to_string(browserPid(id)) + "\n");
}

TEST_F(AccountsTest, RefreshStopsWipesAndStartsAgain) {
  const std::string id = add("u1", "a", "kuaishou")["data"]["id"];
  ASSERT_TRUE(parsed(OpenPlatformAccount(app, "u1", id))["success"]);
  // The child's file is awaited, so that the whole group is up before the refresh has to end it.
  ASSERT_TRUE(waitFor([&] { return fs::exists(profile(id) / "child.pid"); }));
  const long first = browserPid(id);
  const long child = std::stol(*readRegularFile(profile(id) / "child.pid", std::size_t{1} << 30));
  std::ofstream(profile(id) / "Cookies") << "old sign-in";
  json r = parsed(RefreshAccountLogin(app, "u1", id));
  ASSERT_TRUE(r["success"]) << r;
  // Checked without waiting: the old browser must be gone by the time the refresh returns. The
  // child is polled instead, since it may linger briefly until it is reaped.
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(waitFor([&] { return !alive(child); }));  // the whole group was ended
  // The refresh wiped the old pid file with the rest of the profile, so a pid above 0 was written
  // by the new browser.
  ASSERT_TRUE(waitFor([&] { return browserPid(id) > 0; }));
  EXPECT_NE(browserPid(id), first);
  EXPECT_FALSE(fs::exists(profile(id) / "Cookies"));
  // Had the wipe missed this log, it would hold two lines, the old pid and the new one.
  EXPECT_EQ(*readRegularFile(profile(id) / "starts", std::size_t{1} << 30), std::to_string(browserPid(id)) + "\n");
  EXPECT_TRUE(running("u1", id));
}

TEST_F(AccountsTest, RemoveKeepsOrderAndIgnoresATamperedDataDir) {
  std::vector<std::string> ids;
  // The middle one of three is opened and removed, so that the order of the remaining two can be
  // checked.
  for (const char* n : {"a", "b", "c"}) ids.push_back(add("u1", n, "xigua")["data"]["id"]);
  ASSERT_TRUE(parsed(OpenPlatformAccount(app, "u1", ids[1]))["success"]);
  ASSERT_TRUE(waitFor([&] { return fs::exists(profile(ids[1]) / "child.pid"); }));
  const long pid = browserPid(ids[1]);
  const long child = std::stol(*readRegularFile(profile(ids[1]) / "child.pid", std::size_t{1} << 30));

  // An edited file names a precious folder as the profile of every account.
  const fs::path precious = appDir / "precious";
  fs::create_directories(precious);
  std::ofstream(precious / "keep.txt") << "mine";
  const fs::path file = cfgDir / "users" / "u1" / "platform_accounts.json";
  auto doc = *parseJson(*readRegularFile(file, std::size_t{1} << 30));
  // The removal must work out the folder from the account id. If it followed dataDir, it would
  // delete precious and leave the real profile in place.
  for (auto& a : doc["accounts"]) a["dataDir"] = precious.string();
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(file), doc.dump(2), 0600).ok());

  ASSERT_TRUE(parsed(RemovePlatformAccount(app, "u1", ids[1]))["success"]);
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(waitFor([&] { return !alive(child); }));
  EXPECT_FALSE(fs::exists(profile(ids[1])));
  EXPECT_TRUE(fs::exists(precious / "keep.txt"));
  json list = parsed(ListPlatformAccounts(app, "u1"));
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], ids[0]);
  EXPECT_EQ(list["data"][1]["id"], ids[2]);

  // A refresh wipes a profile as well, so the same edited record is tried on that path. The pid
  // awaited below shows that the new browser also started in the folder named by the id.
  ASSERT_TRUE(parsed(RefreshAccountLogin(app, "u1", ids[0]))["success"]);
  EXPECT_TRUE(fs::exists(precious / "keep.txt"));
  EXPECT_TRUE(waitFor([&] { return browserPid(ids[0]) > 0; }));
}

TEST_F(AccountsTest, BrowserMissingOrFailingAtOnce) {
  const std::string id = add("u1", "a", "wechat")["data"]["id"];
  librarySettings().browserPath = (appDir / "no-such-browser").string();
  EXPECT_EQ(parsed(OpenPlatformAccount(app, "u1", id))["error"],
            "未找到 Edge 或 Chrome 浏览器，请先安装 Microsoft Edge 或 Google Chrome");
  librarySettings().browserPath = QUIMBREL_FAKE_BROWSER;
  // The wait ends as soon as the browser does: long enough for a loaded machine.
  librarySettings().browserStartWait = std::chrono::seconds(60);
  ::setenv("FAKE_BROWSER_MODE", "exit1", 1);
  EXPECT_EQ(parsed(OpenPlatformAccount(app, "u1", id))["error"], "启动浏览器失败：exit status 1");
  EXPECT_FALSE(running("u1", id));
  ::setenv("FAKE_BROWSER_MODE", "exit0", 1);  // handed over to a running browser
  // Status 0 within the wait counts as success although no process of ours stays, so the account
  // soon stops being listed as running.
  EXPECT_TRUE(parsed(OpenPlatformAccount(app, "u1", id))["success"]);
  EXPECT_TRUE(waitFor([&] { return !running("u1", id); }));
}

// The profiles of both users lie side by side under data/platform-accounts with no user in the
// path, so a new id must be free on disk and not just in the user's own list.
TEST_F(AccountsTest, AnIdWhoseFolderExistsIsNotReused) {
  // Ids are unique per user only: another user's folders must never be shared.
  const std::string first = add("u1", "a", "douyin")["data"]["id"];
  for (int i = 0; i < 20; ++i) {
    json r = add("u2", "b" + std::to_string(i), "douyin");
    ASSERT_TRUE(r["success"]);
    EXPECT_NE(r["data"]["id"], first);
  }
}

// Every process whose command line names `dir`.
std::vector<long> processesNaming(const std::string& dir) {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    // Only the all-digit entries of /proc are processes. Others, such as "self", are skipped, and
    // std::stol would throw on them.
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = readRegularFile(e.path() / "cmdline", std::size_t{1} << 30);
    // A process can end between the listing and the read, so a failed read is passed over. The
    // arguments are separated by NUL bytes, but dir lies within a single one, so a plain search
    // finds it.
    if (cmd.ok() && cmd->find(dir) != std::string::npos) out.push_back(std::stol(n));
  }
  return out;
}

TEST_F(AccountsTest, DebianChromiumOnAFakeLoginPage) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  librarySettings().browserPath.clear();  // found by the real search
  librarySettings().browserExtraArgs = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync"};
  // The login page is moved to the fake back end, so its log can show that Chromium really opened
  // the address.
  librarySettings().loginUrls["douyin"] = fb.url() + "/login/douyin";
  fake::Reply page;
  page.contentType = "text/html";
  page.body = "<html><body>sign in</body></html>";
  fb.on("GET", "/login/douyin", page);
  const std::string id = add("u1", "a", "douyin")["data"]["id"];
  json r = parsed(OpenPlatformAccount(app, "u1", id));
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_TRUE(fb.waitForRequests("/login/douyin", 1, std::chrono::seconds(30)));
  // Chromium creates Default inside its user data folder, which proves that it took this profile
  // and not its usual one.
  EXPECT_TRUE(waitFor([&] { return fs::exists(profile(id) / "Default"); }, 20000));
  EXPECT_TRUE(running("u1", id));

  std::ofstream(profile(id) / "marker") << "old";
  ASSERT_TRUE(parsed(RefreshAccountLogin(app, "u1", id))["success"]);
  EXPECT_FALSE(fs::exists(profile(id) / "marker"));
  // The count covers the whole test: one request from the first opening and one from the refresh.
  EXPECT_TRUE(fb.waitForRequests("/login/douyin", 2, std::chrono::seconds(30)));

  ASSERT_TRUE(parsed(RemovePlatformAccount(app, "u1", id))["success"]);
  EXPECT_FALSE(fs::exists(profile(id)));
  // Chromium runs several processes, so /proc is searched for the profile path instead of checking
  // one pid. The helpers get up to 10 seconds to go.
  EXPECT_TRUE(waitFor([&] { return processesNaming(profile(id).string()).empty(); }, 10000))
      << processesNaming(profile(id).string()).size() << " processes left";
}

}  // namespace
}  // namespace q::testing
