#include "shell/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/file_recovery.h"
#include "core/files.h"
#include "shell/paths.h"

namespace q {

namespace {

// Every reader and writer of the file takes this lock, so a theme change and a page save never
// interleave their read-modify-write.
std::mutex& settingsMu() {
  static std::mutex m;
  return m;
}

fs::path settingsPath() { return fs::path(configDir()) / "settings.json"; }

constexpr const char* kPagePositionKeys[] = {
    "currentPage",       "activeRailItem", "currentProjectId", "currentProjectCode", "currentProjectDir",
    "flowKind",          "projectLabel",   "isExpanded",       "workspaceActiveKey", "selectedProject"};

// The stored object; an empty one when the file cannot be read or does not hold an object, which
// `damaged` tells apart from a missing file.
json mapLocked(bool* damaged = nullptr) {
  if (damaged != nullptr) *damaged = false;
  auto text = readFile(settingsPath());
  if (!text.ok()) return json::object();
  auto j = parseJson(*text);
  if (!j || !j->is_object()) {
    if (damaged != nullptr) *damaged = true;
    return json::object();
  }
  return *j;
}

Status writeLocked(std::string_view data) {
  Status s = makeDirs(configDir(), 0700);
  if (!s.ok()) return s;
  return atomicWriteFile(settingsPath(), data, 0600);
}

}  // namespace

std::string LoadSettings() {
  std::lock_guard<std::mutex> lk(settingsMu());
  auto text = readFile(settingsPath());
  if (!text.ok()) return "{}";
  return *text;
}

Status SaveSettings(const std::string& text) {
  std::lock_guard<std::mutex> lk(settingsMu());
  // A text that is not a JSON object would replace the settings with something no reader can
  // use (and drop the stored theme), so it is refused and the file is kept.
  if (auto deep = jsonTooDeep(text)) return Status(Error("保存设置失败: " + *deep));
  auto given = parseJson(text);
  if (!given || !given->is_object()) return Status(Error("保存设置失败: 设置内容不是JSON对象"));
  bool damaged = false;
  const json stored = mapLocked(&damaged);
  // What the page sends replaces the whole file; a damaged one is kept for recovery by hand.
  if (damaged) (void)keepDamagedAside(settingsPath());
  if (stored.contains("theme")) {
    (*given)["theme"] = stored["theme"];
    return writeLocked(dumpJson(*given));
  }
  return writeLocked(text);
}

json settingsMap() {
  std::lock_guard<std::mutex> lk(settingsMu());
  return mapLocked();
}

std::string GetTheme() {
  const json m = settingsMap();
  auto it = m.find("theme");
  if (it != m.end() && it->is_string()) {
    const std::string t = it->get<std::string>();
    if (t == "dark" || t == "light") return t;
  }
  return "dark";
}

Status SetTheme(const std::string& theme) {
  const std::string value = theme == "light" ? "light" : "dark";
  std::lock_guard<std::mutex> lk(settingsMu());
  bool damaged = false;
  json m = mapLocked(&damaged);
  if (damaged) (void)keepDamagedAside(settingsPath());
  m["theme"] = value;
  return writeLocked(dumpJson(m));
}

Status ClearPageState() {
  std::lock_guard<std::mutex> lk(settingsMu());
  const fs::path p = settingsPath();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) return Status::OK();
  auto text = readFile(p);
  if (!text.ok()) return Status(text.error());
  std::string err;
  auto j = parseJson(*text, &err);
  if (!j) return Status(Error(err));
  if (!j->is_object()) return Status(Error(std::string("cannot unmarshal ") + j->type_name() + " into settings"));
  for (const char* k : kPagePositionKeys) j->erase(k);
  return writeLocked(dumpJson(*j));
}

}  // namespace q
