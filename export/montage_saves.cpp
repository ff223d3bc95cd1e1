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

constexpr const char* kSavesFolder = "montage-saves";

// The name escape of save files: ":" and two upper-case hex digits. The earlier names wrote the
// four characters below as "_", so two keys could share a file; ":" was one of them, so no name
// written before holds one and every key made only of the characters kept then keeps its name.
constexpr char kKeyEscape = ':';

bool escapedInName(char c) { return c == kKeyEscape || c == '\\' || c == '/' || c == ' ' || c == '\0'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The save file's name (no ".json") of `key`: one to one, so no two keys share a save.
std::string nameOfKey(const std::string& key) {
  static const char* kHex = "0123456789ABCDEF";
  std::string name;
  for (char c : key) {
    if (!escapedInName(c)) {
      name += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    name += kKeyEscape;
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name;
}

// The key a save file's name (no ".json") stands for; a name no key maps to (one written by hand)
// is read as it is.
std::string keyOfName(const std::string& name) {
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const int hi = i + 2 < name.size() && name[i] == kKeyEscape ? hexValue(name[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(name[i + 2]) : -1;
    if (lo >= 0 && escapedInName(static_cast<char>(hi * 16 + lo))) {
      key += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      key += name[i];
    }
  }
  return key;
}

// The key's file in the saves folder, reached without following a link below it.
Result<BeneathPath> fileOfKey(const std::string& key, bool emptyAsMontage, MakeFolders make = MakeFolders::None) {
  std::string name = nameOfKey(key);
  if (name.empty() && emptyAsMontage) name = "montage";
  return programFolderPlace(kSavesFolder, name + ".json", make);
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
Result<StoreRead> readDocument(const BeneathPath& file) {
  return readStore(file, [](std::string_view text) { return !documentError(text); }, kMontageSaveMaxBytes);
}

// Why `content` may not be stored as a document: what its readers would refuse.
std::optional<std::string> storedDocumentError(std::string_view content) {
  if (content.size() > kMontageSaveMaxBytes) return "文件过大（上限 " + sizeText(kMontageSaveMaxBytes) + "）";
  return documentError(content);
}

struct ListEntry {
  json item;
  bool timeKnown = false;
  std::int64_t mtimeNs = 0;
};

// `text`: what the save holds, none when it could not be read (listed without its counts).
ListEntry listEntry(const BeneathPath& file, const std::optional<std::string>& text) {
  ListEntry e;
  const std::string name = file.shown().filename().string();
  e.item = {{"key", keyOfName(name.substr(0, name.size() - 5))}, {"name", name}, {"modified", ""}};
  struct stat st {};
  if (::lstat(file.path().c_str(), &st) == 0) {
    e.timeKnown = true;
    e.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    e.item["modified"] = localTimeText(tp).substr(0, 16);
  }
  if (!text) return e;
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

json SaveMontageAutoJSON(App& app, const std::string& key, const std::string& content) {
  json out = {{"success", false}, {"path", ""}, {"error", ""}};
  if (!app.hasWindow()) return out;
  if (auto bad = storedDocumentError(content)) {
    out["error"] = "自动保存 JSON 失败: " + *bad;
    return out;
  }
  // The folder is made here; a link planted for the key's file is refused, never written through.
  auto file = fileOfKey(key, true, MakeFolders::Parents);
  if (!file.ok()) {
    out["error"] = "创建自动保存目录失败: " + file.error().message();
    return out;
  }
  // Whole documents only: a crash or a second save of the key, in this program or another copy
  // of it, never leaves a torn file.
  StoreLock lock(*file);
  if (!lock.status().ok()) {
    out["error"] = "自动保存 JSON 失败: " + lock.status().error().message();
    return out;
  }
  // A damaged save is set aside before the write; one that cannot be read is not replaced.
  auto old = readDocument(*file);
  Status s = old.ok() ? atomicWriteFile(*file, content, 0644) : Status(old.error());
  if (!s.ok()) {
    out["error"] = "自动保存 JSON 失败: " + s.error().message();
    return out;
  }
  out["success"] = true;
  out["path"] = file->shown().string();
  return out;
}

json LoadMontageAutoJSON(App& app, const std::string& key) {
  json out = {{"success", false}, {"content", ""}, {"error", ""}};
  if (!app.hasWindow()) return out;
  auto file = fileOfKey(key, true);
  // No saves folder yet: nothing saved under the key.
  if (!file.ok() && file.error().is(ErrorKind::NotFound)) return out;
  if (!file.ok()) {
    out["error"] = "读取文件失败: " + file.error().message();
    return out;
  }
  StoreLock lock(*file);
  auto read = readDocument(*file);
  if (!read.ok()) {
    out["error"] = "读取文件失败: " + read.error().message();
    return out;
  }
  if (!read->text) {
    // Missing: nothing saved under the key. Set aside as damaged: said, with where it went (the
    // key then starts again).
    if (!read->keptAs.empty()) {
      const fs::path keptAs = file->shown().parent_path() / read->keptAs.filename();
      out["error"] = setAsideMessage(file->shown(), keptAs);
      out["keptAs"] = keptAs.string();
    }
    return out;
  }
  out["success"] = true;
  out["content"] = std::move(*read->text);
  return out;
}

json ListMontageSaves(App& app) {
  json out = {{"success", false}, {"list", json::array()}, {"error", ""}};
  if (!app.hasWindow()) return out;
  auto folder = programFolderPlace(kSavesFolder);
  if (!folder.ok()) {
    // No saves folder yet: an empty list.
    if (folder.error().is(ErrorKind::NotFound)) out["success"] = true;
    else out["error"] = folder.error().message();
    return out;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder->path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeEc;
    // Only files of the folder itself: a link in it is never read through.
    if (it->symlink_status(typeEc).type() != fs::file_type::regular || !endsWith(name, ".json")) continue;
    // Only names a key maps to: a listed key always opens its save.
    const std::string stem = name.substr(0, name.size() - 5);
    if (nameOfKey(keyOfName(stem)) != stem) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<ListEntry> entries;
  for (const auto& n : names) {
    auto file = folder->below(n);
    if (!file.ok()) continue;
    // A listing changes nothing: each save is read as it is (saves are replaced whole, so no lock
    // is needed), and one that is not a document is listed by its key, name and time only; the
    // load that meets it sets it aside.
    auto text = readFile(*file, kMontageSaveMaxBytes);
    std::optional<std::string> doc;
    if (text.ok() && !documentError(*text)) doc = std::move(*text);
    entries.push_back(listEntry(*file, doc));
  }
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
  if (key.empty()) {
    out["error"] = "工程标识为空";
    return out;
  }
  auto file = fileOfKey(key, false);
  // No saves folder: nothing to delete.
  if (!file.ok() && file.error().is(ErrorKind::NotFound)) {
    out["success"] = true;
    return out;
  }
  Status removed = file.ok() ? Status() : Status(file.error());
  if (removed.ok()) {
    StoreLock lock(*file);
    // Removed through the folder held open, so nothing outside it can be reached.
    removed = !lock.status().ok() ? lock.status() : file->isFolder() ? Status(Error(file->shown().string() + ": " + errnoText(EISDIR))) : file->remove();
  }
  if (!removed.ok()) {
    const std::string& why = removed.error().message();
    out["error"] = why.rfind("删除失败: ", 0) == 0 ? why : "删除失败: " + why;
    return out;
  }
  out["success"] = true;
  return out;
}

json SaveMontageJSON(App& app, const std::string& defaultName, const std::string& content) {
  // A cancelled (or failed) dialog answers no path and no error.
  json out = {{"success", false}, {"path", ""}, {"error", ""}};
  if (!app.hasWindow()) return out;
  // A file the import would refuse is never written.
  if (auto bad = storedDocumentError(content)) {
    out["error"] = "写入 JSON 失败: " + *bad;
    return out;
  }
  std::string name = defaultName.empty() ? "montage.json" : defaultName;
  if (!endsWith(lowerAscii(name), ".json")) name += ".json";
  auto dialogs = dialogsOf(app);
  if (!dialogs) return out;
  SaveDialogOptions o;
  o.title = "保存新素材剪辑数据";
  o.defaultName = name;
  o.filters = {jsonFilter()};
  auto chosen = dialogs->saveFile(o);
  if (!chosen || chosen->empty()) return out;
  // The folder the user chose, as they reached it; the file replaced whole, never written through.
  const fs::path target(*chosen);
  auto file = pathBeneath(target.has_parent_path() ? target.parent_path() : fs::path("."), target.filename());
  Status s = file.ok() ? atomicWriteFile(*file, content, 0644) : Status(file.error());
  if (!s.ok()) {
    out["error"] = "写入 JSON 失败: " + s.error().message();
    return out;
  }
  out["success"] = true;
  out["path"] = *chosen;
  return out;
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
  // The file the user chose, links followed as they chose; only a regular file within the saves'
  // bound is read (a FIFO, a device or a folder would block or never end).
  auto text = readRegularFile((*chosen)[0], kMontageSaveMaxBytes);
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
  auto dir = projectPlace(projectDir, "audio");
  // No projects folder yet: no audio folder either.
  const bool none = !dir.ok() && dir.error().is(ErrorKind::NotFound);
  if (!dir.ok() && !none) return refused(dir.error());
  json missing = json::array();
  for (const auto& n : names) {
    if (n.empty()) continue;
    // a name that is not bare is never looked up; without an audio folder every name is missing
    if (!isBareFileName(n) || none || !dir->isFolder()) {
      missing.push_back(n);
      continue;
    }
    auto file = dir->below(n);
    if (!file.ok()) return refused(file.error());
    if (!file->exists() || file->isFolder()) missing.push_back(n);
  }
  const auto count = missing.size();
  return {{"success", true}, {"missing", std::move(missing)}, {"missingCount", count}};
}

}  // namespace q
