#include "export/montage_saves.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/time_text.h"
#include "export/job_common.h"
#include "platform/dialogs.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

FileFilter jsonFilter() { return {"JSON 文件 (*.json)", {"*.json"}}; }

fs::path fileOfKey(const std::string& key, bool emptyAsMontage) {
  std::string name = sanitizeFilename(key);
  if (name.empty() && emptyAsMontage) name = "montage";
  return fs::path(montageSavesDir()) / (name + ".json");
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::shared_ptr<DialogProvider> dialogsOf(App& app) {
  auto ctx = app.windowContext();
  return ctx ? ctx->dialogs : nullptr;
}

// Why the page could not open `text` as a document (it takes a JSON object whose "segments", when
// present, is a list), or none.
std::optional<std::string> documentError(std::string_view text) {
  std::string why;
  auto doc = parseJson(text, &why);
  if (!doc) return why;
  if (!doc->is_object()) return std::string("the text is not a JSON object");
  if (auto it = doc->find("segments"); it != doc->end() && !it->is_array())
    return std::string("\"segments\" is not a list");
  return std::nullopt;
}

// One read of an auto-save under its StoreLock: a damaged one is set aside (a new one begins).
Result<StoreRead> readDocument(const fs::path& file) {
  return readStore(file, [](std::string_view text) { return !documentError(text); });
}

struct ListEntry {
  json item;
  bool timeKnown = false;
  std::int64_t mtimeNs = 0;
};

ListEntry listEntry(const fs::path& file) {
  ListEntry e;
  const std::string name = file.filename().string();
  e.item = {{"key", name.substr(0, name.size() - 5)}, {"name", name}, {"modified", ""}};
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    e.timeKnown = true;
    e.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    e.item["modified"] = localTimeText(tp).substr(0, 16);
  }
  auto text = readFile(file);
  if (!text.ok()) return e;
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return e;
  const json& d = *doc;
  auto get = [&](const char* k) -> const json* {
    auto it = d.find(k);
    return it == d.end() || it->is_null() ? nullptr : &*it;
  };
  const json* src = get("sourceFile");
  const json* videos = get("videoFiles");
  const json* segs = get("segments");
  if ((src && !src->is_string()) || (videos && !videos->is_array()) || (segs && !segs->is_array())) return e;
  e.item["sourceFile"] = src ? src->get<std::string>() : "";
  e.item["videoCount"] = videos ? videos->size() : 0;
  e.item["segCount"] = segs ? segs->size() : 0;
  return e;
}

}  // namespace

std::string montageSavesDir() { return (fs::path(appDir()) / "montage-saves").string(); }

json SaveMontageAutoJSON(App& app, const std::string& key, const std::string& content) {
  json out = {{"success", false}, {"path", ""}, {"error", ""}};
  if (!app.hasWindow()) return out;
  if (auto bad = documentError(content)) {
    out["error"] = "自动保存 JSON 失败: " + *bad;
    return out;
  }
  if (Status s = makeDirs(montageSavesDir(), 0755); !s.ok()) {
    out["error"] = "创建自动保存目录失败: " + s.error().message();
    return out;
  }
  const fs::path file = fileOfKey(key, true);
  // Whole documents only: a crash or a second save of the key, in this program or another copy
  // of it, never leaves a torn file.
  StoreLock lock(file);
  // A damaged save is set aside before the write; one that cannot be read is not replaced.
  auto old = readDocument(file);
  Status s = old.ok() ? atomicWriteFile(file, content, 0644) : Status(old.error());
  if (!s.ok()) {
    out["error"] = "自动保存 JSON 失败: " + s.error().message();
    return out;
  }
  out["success"] = true;
  out["path"] = file.string();
  return out;
}

json LoadMontageAutoJSON(App& app, const std::string& key) {
  json out = {{"success", false}, {"content", ""}, {"error", ""}};
  if (!app.hasWindow()) return out;
  const fs::path file = fileOfKey(key, true);
  StoreLock lock(file);
  auto read = readDocument(file);
  if (!read.ok()) {
    out["error"] = "读取文件失败: " + read.error().message();
    return out;
  }
  // Missing, or set aside as damaged: nothing saved under the key.
  if (!read->text) return out;
  out["success"] = true;
  out["content"] = std::move(*read->text);
  return out;
}

json ListMontageSaves(App& app) {
  json out = {{"success", false}, {"list", json::array()}, {"error", ""}};
  if (!app.hasWindow()) return out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(montageSavesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dirEc;
    if (it->is_directory(dirEc) || !endsWith(name, ".json")) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<ListEntry> entries;
  for (const auto& f : files) entries.push_back(listEntry(f));
  std::stable_sort(entries.begin(), entries.end(), [](const ListEntry& a, const ListEntry& b) {
    if (a.timeKnown != b.timeKnown) return a.timeKnown;
    return a.mtimeNs > b.mtimeNs;
  });
  for (auto& e : entries) out["list"].push_back(std::move(e.item));
  out["success"] = true;
  return out;
}

json DeleteMontageSave(App& app, const std::string& key) {
  json out = {{"success", false}, {"error", ""}};
  if (!app.hasWindow()) return out;
  if (sanitizeFilename(key).empty()) {
    out["error"] = "工程标识为空";
    return out;
  }
  const fs::path file = fileOfKey(key, false);
  StoreLock lock(file);
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    out["error"] = "删除失败: " + ec.message();
    return out;
  }
  out["success"] = true;
  return out;
}

std::string SaveMontageJSON(App& app, const std::string& defaultName, const std::string& content) {
  if (!app.hasWindow()) return "";
  // A file the import would refuse is never written.
  if (auto bad = documentError(content)) {
    app.emit("montage-export-progress", {{"error", "写入 JSON 失败: " + *bad}, {"done", true}, {"failed", true}});
    return "";
  }
  std::string name = defaultName.empty() ? "montage.json" : defaultName;
  if (!endsWith(lowerAscii(name), ".json")) name += ".json";
  auto dialogs = dialogsOf(app);
  if (!dialogs) return "";
  SaveDialogOptions o;
  o.title = "保存新素材剪辑数据";
  o.defaultName = name;
  o.filters = {jsonFilter()};
  auto chosen = dialogs->saveFile(o);
  if (!chosen || chosen->empty()) return "";
  if (Status s = atomicWriteFile(*chosen, content, 0644); !s.ok()) {
    app.emit("montage-export-progress",
             {{"error", "写入 JSON 失败: " + s.error().message()}, {"done", true}, {"failed", true}});
    return "";
  }
  return *chosen;
}

json LoadMontageJSON(App& app) {
  json out = {{"success", false}, {"content", ""}, {"error", ""}};
  if (!app.hasWindow()) return out;
  auto dialogs = dialogsOf(app);
  if (!dialogs) return out;
  OpenDialogOptions o;
  o.title = "导入新素材剪辑数据";
  o.filters = {jsonFilter()};
  auto chosen = dialogs->openFiles(o);
  if (!chosen || chosen->empty() || (*chosen)[0].empty()) return out;
  auto text = readFile((*chosen)[0]);
  if (!text.ok()) {
    out["error"] = "读取文件失败: " + text.error().message();
    return out;
  }
  out["success"] = true;
  out["content"] = *text;
  return out;
}

std::string SelectVideoSavePath(App& app, const std::string& defaultName) {
  if (!app.hasWindow()) return "";
  auto dialogs = dialogsOf(app);
  if (!dialogs) return "";
  SaveDialogOptions o;
  o.title = "保存裁剪后的视频";
  o.defaultName = defaultName.empty() ? "cropped.mp4" : defaultName;
  o.filters = {{"MP4 视频 (*.mp4)", {"*.mp4"}}, {"MKV 视频 (*.mkv)", {"*.mkv"}}, {"MOV 视频 (*.mov)", {"*.mov"}}};
  auto chosen = dialogs->saveFile(o);
  return chosen ? *chosen : "";
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

json CheckAudioFilesExist(const std::string& projectDir, const std::vector<std::string>& names) {
  // A folder outside the projects, or a link on the way into its audio folder, is never looked
  // into. That is a failure with nothing missing: the page empties the audio of every name it is
  // told is missing.
  auto refused = [](const Error& e) -> json {
    return {{"success", false}, {"error", e.message()}, {"missing", json::array()}, {"missingCount", 0}};
  };
  if (auto dir = projectPath(projectDir, "audio"); !dir.ok()) return refused(dir.error());
  json missing = json::array();
  for (const auto& n : names) {
    if (n.empty()) continue;
    // a name that is not bare is never looked up
    if (!isBareFileName(n)) {
      missing.push_back(n);
      continue;
    }
    auto file = projectPath(projectDir, fs::path("audio") / n);
    if (!file.ok()) return refused(file.error());
    if (!FileExists(file->string())) missing.push_back(n);
  }
  const auto count = missing.size();
  return {{"success", true}, {"missing", std::move(missing)}, {"missingCount", count}};
}

}  // namespace q
