#include "shell/settings.h"

#include <optional>
#include <string_view>

#include "core/file_recovery.h"
#include "core/files.h"
#include "shell/paths.h"

namespace q {

namespace {

// The settings file, reached through the settings folder held open (which may itself be a link).
// Writers make the folder first, so the lock file beside the settings holds other copies of the
// program off from the very first write; readers make nothing.
Result<BeneathPath> settingsFile(MakeFolders make) { return userDataPlace("", "settings.json", make); }

constexpr const char* kPagePositionKeys[] = {
    "currentPage",       "activeRailItem", "currentProjectId", "currentProjectCode", "currentProjectDir",
    "flowKind",          "projectLabel",   "isExpanded",       "workspaceActiveKey", "selectedProject"};

struct Stored {
  std::optional<std::string> text;  // none: no file (or a damaged one just set aside)
  json object = json::object();
};

// One read under the file's StoreLock. What is not a JSON object is damaged: readStore sets it
// aside (the page is told) and the answer is that of a new, empty store. Any other failure is
// an error, so that no write replaces a file that could not be read.
Result<Stored> readLocked(const BeneathPath& file) {
  Stored out;
  auto read = readStore(file, [&out](std::string_view text) {
    auto j = parseJson(text);
    if (!j || !j->is_object()) return false;
    out.object = std::move(*j);
    return true;
  }, kSettingsMaxBytes);
  if (!read.ok()) return Error("读取设置失败: " + read.error().message());
  out.text = std::move(read->text);
  if (!out.text) out.object = json::object();
  return out;
}

// What is written is what the next read takes back: never more than its bound.
Status writeLocked(const BeneathPath& file, std::string_view data) {
  if (data.size() > kSettingsMaxBytes)
    return Status(Error("保存设置失败: 设置内容过大（上限 " + sizeText(kSettingsMaxBytes) + "）"));
  return atomicWriteFile(file, data, 0600);
}

}  // namespace

Result<std::string> LoadSettings() {
  auto file = settingsFile(MakeFolders::None);
  if (!file.ok()) return Error("读取设置失败: " + file.error().message());
  StoreLock lock(*file);
  auto stored = readLocked(*file);
  if (!stored.ok()) return stored.error();
  return stored->text ? *stored->text : std::string("{}");
}

Status SaveSettings(const std::string& text) {
  // A text that is not a JSON object would replace the settings with something no reader can
  // use (and drop the stored theme), so it is refused and the file is kept.
  if (text.size() > kSettingsMaxBytes)
    return Status(Error("保存设置失败: 设置内容过大（上限 " + sizeText(kSettingsMaxBytes) + "）"));
  if (auto deep = jsonTooDeep(text)) return Status(Error("保存设置失败: " + *deep));
  auto given = parseJson(text);
  if (!given || !given->is_object()) return Status(Error("保存设置失败: 设置内容不是JSON对象"));
  auto file = settingsFile(MakeFolders::Parents);
  if (!file.ok()) return Status(Error("保存设置失败: " + file.error().message()));
  StoreLock lock(*file);
  if (!lock.status().ok()) return lock.status();
  auto stored = readLocked(*file);
  if (!stored.ok()) return Status(stored.error());
  if (stored->object.contains("theme")) {
    (*given)["theme"] = stored->object["theme"];
    return writeLocked(*file, dumpJson(*given));
  }
  return writeLocked(*file, text);
}

Result<json> settingsMap() {
  auto file = settingsFile(MakeFolders::None);
  if (!file.ok()) return Error("读取设置失败: " + file.error().message());
  StoreLock lock(*file);
  auto stored = readLocked(*file);
  if (!stored.ok()) return stored.error();
  return std::move(stored->object);
}

Result<std::string> GetTheme() {
  // A settings file that cannot be read is the failure, never the default theme.
  auto m = settingsMap();
  if (!m.ok()) return m.error();
  auto it = m->find("theme");
  if (it != m->end() && it->is_string()) {
    const std::string t = it->get<std::string>();
    if (t == "dark" || t == "light") return t;
  }
  return std::string("dark");
}

Status SetTheme(const std::string& theme) {
  const std::string value = theme == "light" ? "light" : "dark";
  auto file = settingsFile(MakeFolders::Parents);
  if (!file.ok()) return Status(Error("保存设置失败: " + file.error().message()));
  StoreLock lock(*file);
  if (!lock.status().ok()) return lock.status();
  auto stored = readLocked(*file);
  if (!stored.ok()) return Status(stored.error());
  stored->object["theme"] = value;
  return writeLocked(*file, dumpJson(stored->object));
}

Status ClearPageState() {
  auto file = settingsFile(MakeFolders::None);
  if (!file.ok()) return Status(Error("读取设置失败: " + file.error().message()));
  StoreLock lock(*file);
  if (!lock.status().ok()) return lock.status();
  auto stored = readLocked(*file);
  if (!stored.ok()) return Status(stored.error());
  if (!stored->text) return Status::OK();  // nothing stored: nothing to clear, nothing made
  for (const char* k : kPagePositionKeys) stored->object.erase(k);
  return writeLocked(*file, dumpJson(stored->object));
}

}  // namespace q
