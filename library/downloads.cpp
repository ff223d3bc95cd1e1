/*
 * Finds which manifest files are absent or differ under the "bin" folder, and downloads a given
 * list of them. CheckBinAssets answers with missingFiles entries in the shape DownloadBinFiles
 * parses, so that array can be handed back as filesJson. DownloadBinFiles claims the binDownload
 * record before it touches the disk, works through the list in order and gives a failed transfer
 * one more attempt. BinJobState carries the byte counts from file to file, and the overall
 * percentage comes from them. CancelBinDownload fires the context of that record, which the loop
 * tests between files and the transfer receives as well.
 */
#include "library/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/files.h"
#include "core/http.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/sha256.h"
#include "library/download_job.h"
#include "library/settings.h"
#include "library/transfer.h"
#include "shell/app.h"
#include "shell/config.h"

namespace q {

namespace {

namespace fs = std::filesystem;

// The keys are the ones binFileFromJson reads, so renaming one here breaks the way back into
// DownloadBinFiles.
json fileJson(const binFileManifest& f, bool withUrl) {
  json j = {{"filename", f.filename}, {"fileSize", f.fileSize}, {"sha256", f.sha256},
            {"sortOrder", f.sortOrder}, {"componentType", f.componentType}};
  if (withUrl) j["downloadUrl"] = f.downloadUrl;
  return j;
}

// stat follows links, so a link to a regular file counts. The size is written only when the answer
// is true.
bool isRegularFile(const std::string& p, std::int64_t* size) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  return true;
}

}  // namespace

std::string binDirPath() { return (fs::path(appDirStatic()) / "bin").string(); }

Result<std::string> releaseBase() {
  std::string base = getApiBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!isAllowedDownloadUrl(base + "/")) return Error("后端地址必须使用 https：" + base);
  return base;
}

Result<binManifest> fetchBinManifest() {
  auto base = releaseBase();
  if (!base.ok()) return Error::wrap("构造请求失败：", base.error());
  HttpRequest req;
  req.url = *base + "/desktop/assets/manifest";
  req.timeout = librarySettings().manifestLimit;
  req.allowUrl = isAllowedDownloadUrl;
  // 16 MiB, that is 16 * 1048576 = 16777216 bytes.
  req.maxBodyBytes = 16u << 20;
  if (auto t = tenantHeaderValue(); !t.empty()) req.headers.emplace_back("X-Tenant-Code", t);
  req.headers.emplace_back("Accept", "application/json");
  auto r = httpSend(req);
  if (!r.ok()) return Error::wrap("请求失败：", r.error());
  if (r->status != 200) return Error("HTTP " + std::to_string(r->status) + ": " + r->body);
  return parseBinManifestEnvelope(r->body);
}

Result<std::string> computeFileSha256(const std::string& path) { return sha256File(path); }

std::string CheckBinAssets(const std::string& componentType) {
  OpResult res({{"version", ""}, {"title", ""}, {"totalSize", 0}, {"fileCount", 0},
                {"missingFiles", json::array()}, {"allFiles", json::array()}});
  auto m = fetchBinManifest();
  if (!m.ok()) return res.fail(m.error().message());
  // An empty manifest is a success with the zero totals and empty lists set above, not an error.
  if (m->version.empty() || m->files.empty()) return res.succeed();
  const std::string wanted = componentType.empty() ? "main" : componentType;
  const std::string binDir = binDirPath();
  json missing = json::array(), all = json::array();
  std::int64_t total = 0;
  for (const auto& f : m->files) {
    // An entry without a component type belongs to every component, so it passes whatever was
    // asked for.
    if (!f.componentType.empty() && f.componentType != wanted) continue;
    auto target = binTargetPath(binDir, f.filename);
    if (!target.ok()) continue;  // a name that would leave "bin" is in neither list
    // A size no download can have: the manifest is wrong, and its total would be garbage.
    if (Status s = checkBinFileSize(f); !s.ok()) return res.fail(s.error().message());
    json a = fileJson(f, false);
    a["exists"] = false;
    a["needUpdate"] = true;
    all.push_back(a);
    bool upToDate = false;
    std::int64_t size = 0;
    // Cheap tests come first: the file is hashed only when the manifest has a usable digest and
    // the size on disk already matches, since hashing a large model means reading all of it.
    if (isSha256Hex(f.sha256) && isRegularFile(*target, &size) && size == f.fileSize) {
      auto sum = computeFileSha256(*target);
      // The computed digest is lower-case hex while the manifest may use capitals, hence the
      // folding. A file that cannot be hashed counts as missing.
      upToDate = sum.ok() && *sum == lowerAscii(f.sha256);
    }
    // A good target has no use for a leftover at its partPathOf path. The unlink result is ignored
    // because there is usually nothing to remove.
    if (upToDate) {
      ::unlink(partPathOf(*target).c_str());
    } else {
      missing.push_back(fileJson(f, true));
      total += f.fileSize;
    }
  }
  res.set("version", m->version);
  res.set("title", m->title);
  res.set("totalSize", total);
  res.set("fileCount", missing.size());
  res.set("missingFiles", missing);
  res.set("allFiles", all);
  return res.succeed();
}

namespace {

// State of one DownloadBinFiles call, shared with the progress callback. bytesDone grows only when
// a file is finished, so the bytes of a running or failed attempt are never left in it.
struct BinJobState {
  App& app;
  int total = 0;
  std::int64_t bytesTotal = 0;
  std::int64_t bytesDone = 0;
};

// In floating point: part * 100 in 64 bits could overflow for lengths a server declares.
int percentOf(std::int64_t part, std::int64_t whole, int most = 100) {
  // An unknown or zero length gives 0 percent and also keeps the division below away from zero.
  if (whole < 1 || part < 1) return 0;
  // The fraction is cut off, not rounded: 2 of 3 gives 66. With most = 99, 1000 of 1000 gives 99.
  return static_cast<int>(std::min<double>(static_cast<double>(part) * 100 / static_cast<double>(whole), most));
}

// One attempt at one file.
Status downloadBinFile(BinJobState& st, int fileIndex, const binFileManifest& f, const std::string& target,
                       const ContextPtr& cancel) {
  if (f.downloadUrl.empty()) return Status(Error("下载 URL 为空"));
  auto& set = librarySettings();
  const auto started = set.clock();
  auto lastEvent = started;
  TransferRequest tr;
  tr.url = f.downloadUrl;
  tr.target = target;
  tr.sha256 = f.sha256;
  tr.exactSize = f.fileSize;
  tr.cancel = cancel;
  // The callback refers to locals of this function, so it must not be called after transferFile
  // has returned.
  tr.onProgress = [&](std::int64_t bytes, std::int64_t declared) {
    // A manifest size of 0 means unknown here, and the length declared for the transfer is used
    // instead.
    const std::int64_t expected = f.fileSize >= 1 ? f.fileSize : declared;
    const auto now = set.clock();
    // Events are spaced by progressInterval, counted from the start of the attempt, so a quick
    // file may report no progress at all. When no length is known the spacing does not apply.
    if (now - lastEvent < set.progressInterval && expected != 0) return;
    lastEvent = now;
    // The speed is the average since this attempt began, not the current rate. It is reported as 0
    // while no time has passed.
    const double secs = std::chrono::duration<double>(now - started).count();
    const int filePercent = percentOf(bytes, expected, 99);
    // Finished files plus the running one: with 300 bytes done, 150 of the current file and 600 in
    // total this is 75. The cap of 99 leaves 100 to events sent after a file is complete.
    const int overall = percentOf(st.bytesDone + bytes, st.bytesTotal, 99);
    st.app.emit("assets:progress", {{"stage", "downloading"}, {"fileIndex", fileIndex}, {"fileTotal", st.total},
                                    {"filename", f.filename}, {"filePercent", filePercent},
                                    {"overallPercent", overall},
                                    {"speed", secs > 0 ? static_cast<std::int64_t>(bytes / secs) : 0},
                                    {"downloaded", bytes}, {"total", expected}});
  };
  auto r = transferFile(tr);
  if (!r.ok()) return Status(r.error());
  return Status::OK();
}

}  // namespace

std::string DownloadBinFiles(App& app, const std::string& filesJson) {
  OpResult res(json{{"downloaded", 0}, {"failed", 0}});
  std::string why;
  auto parsed = parseJson(filesJson, &why);
  if (!parsed) return res.fail("解析文件清单失败：" + why);
  if (!parsed->is_array()) return res.fail("解析文件清单失败：not an array");
  std::vector<binFileManifest> files;
  for (const auto& j : *parsed) files.push_back(binFileFromJson(j));
  // Answered before the record is claimed, so an empty list succeeds even while another download
  // runs.
  if (files.empty()) {
    res.set("success", true);
    res.set("error", "无文件需要下载");
    return res.text();
  }
  // Lives until this function returns, so every return below, failures and cancels included, frees
  // the record for the next call.
  JobHold hold(app.library.binDownload);
  if (!hold.take()) return res.fail("已有下载任务在进行中");
  const ContextPtr cancel = hold.ctx();
  const std::string binDir = binDirPath();
  if (auto st = makeDirs(binDir, 0755); !st.ok()) return res.fail("创建 bin 目录失败：" + st.error().message());

  BinJobState st{app, static_cast<int>(files.size())};
  // Only sizes within the cap are summed (the others are refused below): every term is at most
  // 8 GiB, so the total stays far from the 64-bit end for any list that fits in memory.
  for (const auto& f : files)
    if (checkBinFileSize(f).ok()) st.bytesTotal += f.fileSize;
  app.emit("assets:progress", {{"stage", "starting"}, {"fileIndex", 0}, {"fileTotal", st.total}, {"filename", ""},
                               {"filePercent", 0}, {"overallPercent", 0}, {"speed", 0}, {"downloaded", 0},
                               {"total", 0}});
  int done = 0, failed = 0;
  // Reports the counts reached so far. The interrupted file and those after it are in neither
  // count.
  auto cancelled = [&] {
    res.set("downloaded", done);
    res.set("failed", failed);
    return res.fail("用户取消下载");
  };
  std::string causes;  // the first few files' reasons, for the answer
  auto fileFailed = [&](int i, const binFileManifest& f, const std::string& why) {
    // The counter is raised first, so failures 1 to 3 are quoted. With five failures the answer
    // gives the number 5, three reasons and a trailing ellipsis.
    if (++failed <= 3) causes += (causes.empty() ? "" : "；") + f.filename + "：" + why;
    app.emit("assets:progress", {{"stage", "fileFailed"}, {"fileIndex", i}, {"fileTotal", st.total},
                                 {"filename", f.filename}, {"error", why}});
  };
  for (int i = 0; i < st.total; ++i) {
    const binFileManifest& f = files[static_cast<std::size_t>(i)];
    // Catches a cancel that arrives between transfers; one that arrives during a transfer comes
    // back as ErrorKind::Cancelled.
    if (cancel->done()) return cancelled();
    if (Status size = checkBinFileSize(f); !size.ok()) {
      fileFailed(i, f, size.error().message());
      continue;
    }
    // The list comes from the caller, not straight from the manifest, so size, name and digest are
    // checked again here. One bad entry is counted as failed and the rest still run.
    auto target = binTargetPath(binDir, f.filename);
    if (!target.ok()) {
      fileFailed(i, f, target.error().message());
      continue;
    }
    // Without a digest nothing could tell a good file from a bad one: never fetched.
    if (!isSha256Hex(f.sha256)) {
      fileFailed(i, f, "缺少有效的 SHA256 校验值");
      continue;
    }
    // Names may contain folders: "models/a.bin" needs "bin/models" before the transfer can write
    // there.
    if (auto mk = makeDirs(fs::path(*target).parent_path(), 0755); !mk.ok()) {
      fileFailed(i, f, mk.error().message());
      continue;
    }
    Status s = downloadBinFile(st, i, f, *target, cancel);
    // A cancel must be told apart from a failure here, or it would start the second attempt.
    if (!s.ok() && s.error().is(ErrorKind::Cancelled)) return cancelled();
    if (!s.ok()) {
      // Puts the file's bar back to 0 and the overall one back to the finished files before the
      // second attempt, since the first one's bytes no longer count.
      app.emit("assets:progress", {{"stage", "downloading"}, {"fileIndex", i}, {"fileTotal", st.total},
                                   {"filename", f.filename}, {"filePercent", 0},
                                   {"overallPercent", percentOf(st.bytesDone, st.bytesTotal)}, {"speed", 0},
                                   {"downloaded", 0}, {"total", f.fileSize}, {"retry", true}});
      s = downloadBinFile(st, i, f, *target, cancel);
      if (!s.ok() && s.error().is(ErrorKind::Cancelled)) return cancelled();
      if (!s.ok()) {
        fileFailed(i, f, s.error().message());
        continue;
      }
    }
    // Failed files are not added, so after a failure the overall percentage stays below its full
    // value until the closing event sets 100.
    st.bytesDone += f.fileSize;
    ++done;
    app.emit("assets:progress", {{"stage", "fileCompleted"}, {"fileIndex", i}, {"fileTotal", st.total},
                                 {"filename", f.filename}, {"fileSize", f.fileSize},
                                 {"overallPercent", percentOf(st.bytesDone, st.bytesTotal)}});
  }
  // Sent even when some files failed: "completed" means the list was worked through, and the
  // failed count tells the rest.
  app.emit("assets:progress", {{"stage", "completed"}, {"fileIndex", st.total}, {"fileTotal", st.total},
                               {"downloaded", done}, {"failed", failed}, {"overallPercent", 100}});
  res.set("downloaded", done);
  res.set("failed", failed);
  if (failed > 0) return res.fail(std::to_string(failed) + " 个文件下载失败：" + causes + (failed > 3 ? "；……" : ""));
  return res.succeed();
}

std::string CancelBinDownload(App& app) { return cancelDownloadJob(app.library.binDownload); }

}  // namespace q
