// Self-update: version, release check, installer download and starting the verified installer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "library/update.h"
#include "tests/library/library_support.h"

namespace q::testing {
namespace {

// Drives the self-update calls against the fake back end fb and checks their answers, the requests
// it received and the files on disk. DownloadUpdate fetches into updateFolder(), checks the bytes
// against the given SHA-256 and answers with the installer's path, while its progress arrives as
// update:progress events read through stage(). ApplyUpdate then starts that path only while it
// still holds the verified bytes, and asks the program to quit. DownloadUpdate returns only when
// its job has ended, so the cancel test runs it on a second thread.
class UpdateTest : public LibraryFixture {
 protected:
  std::string installerBytes() {
    auto b = readRegularFile(QUIMBREL_FAKE_INSTALLER, std::size_t{1} << 30);
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : "";
  }
  fs::path updateFolder() const {
    // The user's id is part of the name, as in quimbrel-1000, so two users sharing a temporary
    // folder get separate ones.
    return appDir / "tmp" / ("quimbrel-" + std::to_string(::geteuid())) / "Quimbrel-update";
  }
};

TEST_F(UpdateTest, VersionFromTheBuildOrTheTestSetting) {
  // Before the settings are filled in the values are those of the build, so only the presence of
  // the fields can be checked.
  json v = parsed(GetAppVersion());
  EXPECT_TRUE(v.contains("version") && v.contains("versionCode") && v.contains("buildAt"));
  librarySettings().version = "1.4.1";
  librarySettings().versionCode = "10401";
  librarySettings().buildAt = "2026-08-25T12:12:08Z";
  // The code is set as the text 10401 and has to come back as a number.
  EXPECT_EQ(parsed(GetAppVersion()),
            json({{"version", "1.4.1"}, {"versionCode", 10401}, {"buildAt", "2026-08-25T12:12:08Z"}}));
}

TEST_F(UpdateTest, ReleaseCheck) {
  librarySettings().version = "1.4.1";
  librarySettings().versionCode = "10401";
  fb.on("GET", "/desktop/release/check",
        fake::Reply::envelope({{"hasUpdate", false}, {"isForce", false}, {"current", "x"}, {"latest", nullptr}}));
  json r = parsed(CheckForUpdate());
  EXPECT_TRUE(r["success"]) << r;
  EXPECT_FALSE(r["hasUpdate"]);
  EXPECT_TRUE(r["latest"].is_null());
  // The reply said x for current; the answer has to hold this program's own version instead.
  EXPECT_EQ(r["current"], json({{"version", "1.4.1"}, {"versionCode", 10401}}));
  auto reqs = fb.requestsTo("/desktop/release/check");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].queryValue("version"), "1.4.1");
  EXPECT_EQ(reqs[0].queryValue("channel"), "stable");
  // The check is made without the user's sign-in.
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));

  json latest = {{"version", "1.5.0"}, {"sha256", std::string(64, 'a')}};
  fb.on("GET", "/desktop/release/check", fake::Reply::envelope({{"hasUpdate", true}, {"isForce", true}, {"latest", latest}}));
  r = parsed(CheckForUpdate());
  EXPECT_TRUE(r["hasUpdate"]);
  EXPECT_TRUE(r["isForce"]);
  EXPECT_EQ(r["latest"], latest);

  fb.on("GET", "/desktop/release/check", fake::Reply::fail("维护中"));
  r = parsed(CheckForUpdate());
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["error"], "维护中");
  // Also on failure latest is there, as null, so a reader of the answer need not test for the
  // field.
  EXPECT_TRUE(r["latest"].is_null());

  // The fake back end is reached over plain HTTP on this machine. Without the permission the check
  // fails before anything is sent, so the count stays at the three requests made above.
  librarySettings().allowLoopbackHttp = false;
  r = parsed(CheckForUpdate());
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(fb.requestsTo("/desktop/release/check").size(), 3u);
}

TEST_F(UpdateTest, DownloadWithoutLengthReportsEveryPieceThenCompletes) {
  const std::string bytes = fake::fakeFileBytes("setup", 200000);
  // With no length in the reply the total is unknown, and each downloading event reports total 0
  // and percent 0 rather than a made-up share.
  json r = parsed(DownloadUpdate(app, fileUrl("setup", "size=200000&nolength=1&rate=2000000"), sha256Of(bytes), "v1.5.0"));
  ASSERT_TRUE(r["success"]) << r;
  // The leading v of v1.5.0 is dropped in the file name.
  const fs::path target = updateFolder() / "Quimbrel-Setup-1.5.0-x64.exe";
  EXPECT_EQ(r["installerPath"], target.string());
  EXPECT_EQ(*readRegularFile(target, std::size_t{1} << 30), bytes);
  EXPECT_EQ(entryModeOf(updateFolder()), 0700u);
  auto dl = stage("update:progress", "downloading");
  ASSERT_GE(dl.size(), 3u);
  for (const auto& e : dl) {
    EXPECT_EQ(e["total"], 0);
    EXPECT_EQ(e["percent"], 0);
  }
  auto done = stage("update:progress", "completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["percent"], 100);
  // Once finished, the size is known from what arrived, although no event before could give a
  // total.
  EXPECT_EQ(done[0]["downloaded"], 200000);
}

TEST_F(UpdateTest, RefusalsBeforeAnyTransfer) {
  EXPECT_EQ(parsed(DownloadUpdate(app, "", std::string(64, 'a'), "1"))["error"], "下载 URL 不能为空");
  EXPECT_EQ(parsed(DownloadUpdate(app, fileUrl("x", "size=10"), "", "1"))["error"], "缺少有效的 SHA256 校验值");
  // A SHA-256 is 32 bytes, so 64 hex digits; 63 are refused like none at all.
  EXPECT_EQ(parsed(DownloadUpdate(app, fileUrl("x", "size=10"), std::string(63, 'a'), "1"))["error"],
            "缺少有效的 SHA256 校验值");
  // The version becomes part of the file name, so slashes and dots like these would lead out of
  // the update folder.
  EXPECT_EQ(parsed(DownloadUpdate(app, fileUrl("x", "size=10"), std::string(64, 'a'), "1/../../x"))["error"],
            "版本号无效：1/../../x");
  EXPECT_TRUE(fb.requestsTo("/files/x").empty());
}

TEST_F(UpdateTest, ForeignUpdateFolderIsRefused) {
  const fs::path mine = updateFolder().parent_path();
  fs::create_directories(mine);
  fs::create_directories(appDir / "elsewhere");
  // Only the parent was made, which leaves the folder's own name free for a link. The download
  // must not write through it into elsewhere.
  fs::create_symlink(appDir / "elsewhere", updateFolder());
  json r = parsed(DownloadUpdate(app, fileUrl("x", "size=10"), std::string(64, 'a'), "1"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("创建临时目录失败：", 0), 0u) << r;
  EXPECT_TRUE(fs::is_empty(appDir / "elsewhere"));
}

TEST_F(UpdateTest, DigestMismatchTwiceIsReportedAfterTheRetry) {
  // 64 times b has the right form and passes the first check, so the mismatch shows only after the
  // bytes have arrived. Both attempts fail, with one retry event between them.
  json r = parsed(DownloadUpdate(app, fileUrl("setup", "size=1000"), std::string(64, 'b'), "2"));
  EXPECT_FALSE(r["success"]);
  const std::string actual = sha256Of(fake::fakeFileBytes("setup", 1000));
  EXPECT_EQ(r["error"], "下载失败（已重试）：SHA256 校验失败：expected=" + std::string(64, 'b') + ", actual=" + actual);
  EXPECT_EQ(stage("update:progress", "retry").size(), 1u);
  EXPECT_TRUE(fs::is_empty(updateFolder()));
}

TEST_F(UpdateTest, FailedAttemptsLeaveNoPartialFile) {
  const std::string bytes = fake::fakeFileBytes("setup", 100000);
  // One reply is an error status, the other breaks off after 40000 of 100000 bytes.
  for (const char* query : {"status=500", "size=100000&closeAfter=40000"}) {
    SCOPED_TRACE(query);
    json r = parsed(DownloadUpdate(app, fileUrl("setup", query), sha256Of(bytes), "4"));
    EXPECT_EQ(r["error"].get<std::string>().rfind("下载失败（已重试）：", 0), 0u) << r;
    EXPECT_TRUE(fs::is_empty(updateFolder()));
  }
}

TEST_F(UpdateTest, CancelDuringTheFirstAttemptAndSecondJobRefused) {
  const std::string bytes = fake::fakeFileBytes("big", 500000);
  std::string answer;
  std::thread job([&] { answer = DownloadUpdate(app, fileUrl("big", "size=500000&stallAfter=50000"), sha256Of(bytes), "3"); });
  // Once the request has arrived the job is certainly running; a cancel sent earlier could find
  // none. EXPECT and not ASSERT, because leaving the test with the thread unjoined would end the
  // whole process.
  EXPECT_TRUE(fb.waitForRequests("/files/big", 1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(parsed(DownloadUpdate(app, fileUrl("big"), sha256Of(bytes), "3"))["error"], "已有下载任务在进行中");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(parsed(CancelUpdate(app))["success"]);
  job.join();
  // The reply has stalled, so the cancel has to break the wait itself; answer may be read only
  // after the join.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  json r = parsed(answer);
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(r["error"], "用户取消下载");
  // A cancel is not a failed attempt and must not start the second one.
  EXPECT_TRUE(stage("update:progress", "retry").empty());
  EXPECT_TRUE(fs::is_empty(updateFolder()));
  // The finished job has given up its place, so there is nothing left to cancel.
  EXPECT_EQ(parsed(CancelUpdate(app))["error"], "无下载任务在进行");
}

TEST_F(UpdateTest, ApplyStartsOnlyTheVerifiedInstaller) {
  const fs::path log = appDir / "installer.log";
  ::setenv("FAKE_INSTALLER_LOG", log.c_str(), 1);
  librarySettings().quitDelay = std::chrono::milliseconds(50);
  EXPECT_EQ(ApplyUpdate(app, "").error().message(), "安装包路径不能为空");
  const std::string missing = (appDir / "nope.exe").string();
  EXPECT_EQ(ApplyUpdate(app, missing).error().message(), "安装包文件不存在：" + missing);

  const std::string bytes = installerBytes();
  // The served bytes are a real program, because the last part of the test runs what was
  // downloaded.
  fake::setFakeFile("setup", bytes);
  json r = parsed(DownloadUpdate(app, fileUrl("setup"), sha256Of(bytes), "v9"));
  ASSERT_TRUE(r["success"]) << r;
  const std::string path = r["installerPath"];
  EXPECT_EQ(entryModeOf(path), 0755u);

  // Another file, even a copy, is not what was verified.
  const fs::path copy = appDir / "copy.exe";
  fs::copy_file(path, copy);
  // The copy has the same bytes, so it is the path that gets it refused.
  auto other = ApplyUpdate(app, copy.string());
  EXPECT_FALSE(other.ok());
  EXPECT_EQ(other.error().message().rfind("启动安装程序失败：", 0), 0u);

  // Changed after verification: refused, nothing started.
  {
    // Appending changes the digest but leaves the program's start intact. The block closes the
    // file before ApplyUpdate, since Linux refuses to run a file still open for writing and that
    // would hide the real reason.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "tampered";
  }
  // Counted before the call, so a quit thread it might start would show as one more.
  const int threadsBefore = q::testing_support::threadsBeforeWork();
  auto tampered = ApplyUpdate(app, path);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message().rfind("启动安装程序失败：", 0), 0u);
  // A start returns once the installer runs, and its quit comes from a thread of its own: with
  // neither running any more (had they been started), the log and the quit tell.
  EXPECT_TRUE(q::testing_support::eventually([&] {
    return !q::testing_support::programRunning(path) && q::testing_support::threadsRunning() <= threadsBefore;
  }));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(quitAsked);

  // The same version gives the same file name, so this replaces the changed file and path is valid
  // again.
  r = parsed(DownloadUpdate(app, fileUrl("setup"), sha256Of(bytes), "v9"));
  ASSERT_TRUE(r["success"]);
  ASSERT_TRUE(ApplyUpdate(app, path).ok());
  EXPECT_TRUE(q::testing_support::eventually([&] { return fs::exists(log) && quitAsked; }));
  EXPECT_TRUE(quitAsked);
  auto text = readRegularFile(log, std::size_t{1} << 30);
  ASSERT_TRUE(text.ok());
  std::istringstream in(*text);
  std::string line, ids;
  while (std::getline(in, line))
    if (line.rfind("ids ", 0) == 0) ids = line.substr(4);
  std::istringstream idsIn(ids);
  long pid = 0, pgid = 0, sid = 0;
  idsIn >> pid >> pgid >> sid;
  EXPECT_GT(pid, 0);
  // A session of its own (made by the intermediate child), detached from ours.
  EXPECT_EQ(pgid, sid);
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
  // The count includes the program's own name, so the installer was started without arguments.
  EXPECT_NE(text->find("argc 1\n"), std::string::npos);
  ::unsetenv("FAKE_INSTALLER_LOG");
}

}  // namespace
}  // namespace q::testing
