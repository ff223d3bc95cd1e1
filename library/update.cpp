/*
 * Takes the program from a release check to a running installer. CheckForUpdate relays the
 * server's answer, DownloadUpdate fetches the installer into a per-user temporary folder and
 * records its path and digest in `app.library.installer`, and ApplyUpdate starts a file only if it
 * matches that record. A download must therefore have succeeded in this same process before an
 * update can be applied. The record is read and written under its mutex, and the `updateDownload`
 * job admits one download at a time.
 */
#include "library/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/http.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/thread_start.h"
#include "library/download_job.h"
#include "library/downloads.h"
#include "library/settings.h"
#include "library/transfer.h"
#include "shell/app.h"
#include "shell/config.h"

#ifndef QUIMBREL_VERSION
#define QUIMBREL_VERSION "0.0.0-dev"
#endif
#ifndef QUIMBREL_VERSION_CODE
// Kept as text like the override in LibrarySettings, so both go through versionCodeOf.
#define QUIMBREL_VERSION_CODE "0"
#endif
#ifndef QUIMBREL_BUILD_AT
#define QUIMBREL_BUILD_AT ""
#endif

namespace q {

namespace {

namespace fs = std::filesystem;

// A folder that is ours: a real folder (not a symlink), owned by us, closed to others.
Status ensureOwnDir(const fs::path& dir) {
  // An existing entry is not an error yet: the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Status(Error(dir.string() + ": " + errnoText(errno)));
  struct stat st {};
  // lstat does not follow links, so a symlink to a folder fails the S_ISDIR test instead of
  // passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return Status(Error(dir.string() + ": " + errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return Status(Error(dir.string() + ": not a folder of our own"));
  if (st.st_uid != ::geteuid()) return Status(Error(dir.string() + ": owned by another user"));
  // Any group or other bit triggers the chmod: 0755 & 077 is 055, so the folder is tightened to
  // 0700, while one already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Status(Error(dir.string() + ": " + errnoText(errno)));
  }
  return Status::OK();
}

}  // namespace

std::string appVersion() {
  const auto& s = librarySettings().version;
  return s.empty() ? QUIMBREL_VERSION : s;
}
std::string appVersionCodeText() {
  const auto& s = librarySettings().versionCode;
  return s.empty() ? QUIMBREL_VERSION_CODE : s;
}
std::string appBuildAt() {
  const auto& s = librarySettings().buildAt;
  return s.empty() ? QUIMBREL_BUILD_AT : s;
}

// Reads digits only: "120" goes 1, 12, 120, while "1.2" and empty text give 0. The bound is tested
// before multiplying, so `v` cannot overflow; a number too large also gives 0.
std::int64_t versionCodeOf(const std::string& text) {
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One leading "v" and then one "V" are dropped, so "v1.4.0" gives "Quimbrel-Setup-1.4.0-x64.exe";
// an empty version becomes "unknown".
Result<std::string> installerFileName(const std::string& version) {
  std::string v = version;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  if (!v.empty() && v[0] == 'V') v.erase(0, 1);
  if (v.empty()) v = "unknown";
  // A separator would move the file out of the update folder, and ApplyUpdate requires that folder
  // to be its direct parent.
  if (v.find_first_of("/\\") != std::string::npos || v.find('\0') != std::string::npos) {
    return Error("版本号无效：" + version);
  }
  return "Quimbrel-Setup-" + v + "-x64.exe";
}

// Both levels are checked, outer first, since whoever controls the outer folder could replace the
// inner one. The base itself must exist: mkdir makes one level at a time.
Result<std::string> updateDir() {
  const auto& set = librarySettings();
  std::error_code ec;
  fs::path base = set.updateTempBase.empty() ? fs::temp_directory_path(ec) : fs::path(set.updateTempBase);
  if (base.empty()) base = "/tmp";
  const fs::path mine = base / ("quimbrel-" + std::to_string(::geteuid()));
  if (auto st = ensureOwnDir(mine); !st.ok()) return st.error();
  const fs::path dir = mine / "Quimbrel-update";
  if (auto st = ensureOwnDir(dir); !st.ok()) return st.error();
  return dir.string();
}

std::string GetAppVersion() {
  return dumpJson(json{{"version", appVersion()}, {"versionCode", versionCodeOf(appVersionCodeText())},
                       {"buildAt", appBuildAt()}});
}

std::string CheckForUpdate() {
  // Starts as "no update"; the three result fields are replaced only after the whole answer has
  // been accepted.
  OpResult res({{"latest", nullptr}, {"hasUpdate", false}, {"isForce", false},
                {"current", {{"version", appVersion()}, {"versionCode", versionCodeOf(appVersionCodeText())}}}});
  auto base = releaseBase();
  if (!base.ok()) return res.fail("构造请求失败：" + base.error().message());
  HttpRequest req;
  req.url = *base + "/desktop/release/check?version=" + appVersion() + "&channel=stable";
  req.timeout = librarySettings().manifestLimit;
  req.allowUrl = isAllowedDownloadUrl;
  // 4 << 20 is 4194304 bytes, the most a release answer may take.
  req.maxBodyBytes = 4u << 20;
  if (auto t = tenantHeaderValue(); !t.empty()) req.headers.emplace_back("X-Tenant-Code", t);
  req.headers.emplace_back("Accept", "application/json");
  auto r = httpSend(req);
  if (!r.ok()) return res.fail("请求失败：" + r.error().message());
  if (r->status != 200) return res.fail("HTTP " + std::to_string(r->status) + ": " + r->body);
  std::string why;
  auto env = parseJson(r->body, &why);
  // Valid JSON that is not an object, such as an array, fails here too; `why` has a parser message
  // only when parsing itself failed.
  if (!env || !env->is_object()) {
    return res.fail("解析响应失败：" + (env ? std::string("not an object") : why) + " | body: " + r->body);
  }
  if (!jsonBool(*env, "success")) return res.fail(jsonString(*env, "message"));
  // A missing or non-object "data" becomes an empty object, so `latest` ends up null.
  const json data = env->contains("data") && (*env)["data"].is_object() ? (*env)["data"] : json::object();
  res.set("hasUpdate", jsonBool(data, "hasUpdate"));
  res.set("isForce", jsonBool(data, "isForce"));
  res.set("latest", data.contains("latest") ? data["latest"] : json(nullptr));
  return res.succeed();
}

namespace {

// Makes one attempt. The start time is taken anew on each call, so a retry's speed does not
// include the time spent on the first try.
Status doDownload(App& app, const std::string& url, const std::string& target, const std::string& sha256,
                  const ContextPtr& cancel) {
  auto& set = librarySettings();
  const auto started = set.clock();
  auto lastEvent = started;
  TransferRequest tr;
  tr.url = url;
  tr.target = target;
  tr.sha256 = sha256;
  tr.cancel = cancel;
  tr.onProgress = [&](std::int64_t bytes, std::int64_t declared) {
    const std::int64_t expected = declared > 0 ? declared : 0;
    const auto now = set.clock();
    // The interval limits events only when the length is known; without one, each piece is
    // reported.
    if (now - lastEvent < set.progressInterval && expected != 0) return;
    lastEvent = now;
    const double secs = std::chrono::duration<double>(now - started).count();
    app.emit("update:progress",
             {{"stage", "downloading"},
              {"percent", expected > 0 ? static_cast<int>(std::min<std::int64_t>(bytes * 100 / expected, 99)) : 0},
              {"speed", secs > 0 ? static_cast<std::int64_t>(bytes / secs) : 0},
              {"downloaded", bytes},
              {"total", expected}});
  };
  auto r = transferFile(tr);
  if (!r.ok()) return Status(r.error());
  app.emit("update:progress", {{"stage", "completed"}, {"percent", 100}, {"speed", 0}, {"downloaded", r->bytes},
                               {"total", r->declared > 0 ? r->declared : 0}});
  return Status::OK();
}

}  // namespace

std::string DownloadUpdate(App& app, const std::string& downloadUrl, const std::string& sha256,
                           const std::string& version) {
  OpResult res(json{{"installerPath", ""}});
  if (downloadUrl.empty()) return res.fail("下载 URL 不能为空");
  // The installer is started later: without a digest it could be anything.
  if (!isSha256Hex(sha256)) return res.fail("缺少有效的 SHA256 校验值");
  auto name = installerFileName(version);
  if (!name.ok()) return res.fail(name.error().message());
  auto dir = updateDir();
  if (!dir.ok()) return res.fail("创建临时目录失败：" + dir.error().message());
  const std::string target = (fs::path(*dir) / *name).string();

  // Taken after the argument and folder checks, and in scope until the return, so it spans both
  // tries and the recording of the result.
  JobHold hold(app.library.updateDownload);
  if (!hold.take()) return res.fail("已有下载任务在进行中");
  const ContextPtr cancel = hold.ctx();
  Status s = doDownload(app, downloadUrl, target, sha256, cancel);
  if (!s.ok() && s.error().is(ErrorKind::Cancelled)) return res.fail("用户取消下载");
  // Any failure but a cancel gets one more try, from byte zero because no partial file is kept.
  // Both tries share `cancel`, so a cancel during either one ends the operation.
  if (!s.ok()) {
    app.emit("update:progress", {{"stage", "retry"}, {"percent", 0}, {"speed", 0}, {"downloaded", 0}, {"total", 0}});
    s = doDownload(app, downloadUrl, target, sha256, cancel);
    if (!s.ok() && s.error().is(ErrorKind::Cancelled)) return res.fail("用户取消下载");
    if (!s.ok()) return res.fail("下载失败（已重试）：" + s.error().message());
  }
  {
    // Path and digest change together under the lock, so a reader cannot pair one download's path
    // with another's digest. The digest is lower-cased because ApplyUpdate compares it as exact
    // text.
    std::lock_guard<std::mutex> lk(app.library.installer.mu);
    app.library.installer.path = target;
    app.library.installer.sha256 = lowerAscii(sha256);
  }
  res.set("installerPath", target);
  return res.succeed();
}

std::string CancelUpdate(App& app) { return cancelDownloadJob(app.library.updateDownload); }

// Returns once the installer has started and the delayed quit is arranged; it does not wait for
// either to finish.
Status ApplyUpdate(App& app, const std::string& installerPath) {
  if (installerPath.empty()) return Status(Error("安装包路径不能为空"));
  if (installerPath.find('\0') != std::string::npos) {
    return Status(Error("路径编码失败：invalid argument"));
  }
  std::error_code ec;
  if (!fs::exists(installerPath, ec)) return Status(Error("安装包文件不存在：" + installerPath));
  std::string wantPath, wantSha;
  {
    // Copied out so that the mutex is not held while the file is hashed.
    std::lock_guard<std::mutex> lk(app.library.installer.mu);
    wantPath = app.library.installer.path;
    wantSha = app.library.installer.sha256;
  }
  // Only what this process verified is started, and only while it still is that file.
  if (wantPath.empty() || fs::path(installerPath).lexically_normal() != fs::path(wantPath).lexically_normal()) {
    return Status(Error("启动安装程序失败：不是本次下载并校验的安装包"));
  }
  // Runs the folder checks again, since owner or mode may have changed since the download.
  auto dir = updateDir();
  if (!dir.ok() || fs::path(wantPath).parent_path() != fs::path(*dir)) {
    return Status(Error("启动安装程序失败：安装包目录不可信"));
  }
  auto sum = sha256File(wantPath);
  if (!sum.ok()) return Status(Error("启动安装程序失败：" + sum.error().message()));
  if (*sum != wantSha) return Status(Error("启动安装程序失败：安装包校验失败"));
  // transferFile sets execute bits only on files that begin with the ELF mark or "#!"; the ".exe"
  // in the name plays no part.
  if (!isExecutableFile(wantPath)) return Status(Error("启动安装程序失败：安装包不能在此系统上运行"));
  if (auto st = spawnDetached({wantPath}); !st.ok()) {
    return Status(Error("启动安装程序失败：" + st.error().message()));
  }
  auto wc = app.windowContext();
  const auto delay = librarySettings().quitDelay;
  // Waiting on another thread lets the caller get its result before the program quits. `wc` and
  // `delay` are captured by value because the thread outlives this call.
  Status quitting = startThread("quit after installer", [wc, delay] {
    std::this_thread::sleep_for(delay);
    if (wc && wc->quit) wc->quit();
  });
  // The installer is already running at this point, so the message asks the user to close the
  // program by hand.
  if (!quitting.ok())
    return Status(Error("安装程序已启动，但程序无法自行退出（" + quitting.error().message() + "），请关闭程序以完成安装"));
  return Status::OK();
}

}  // namespace q
