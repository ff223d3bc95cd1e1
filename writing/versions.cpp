#include "writing/versions.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/op_result.h"
#include "core/time_text.h"
#include "writing/store.h"
#include "writing/version_file.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// A version file and the bound its reader holds it to; a write refuses a longer text, so nothing
// saved stops a later read. Each copy version keeps its whole chat, so that file is let grow more.
struct VersionFile {
  const char* name;
  std::size_t maxBytes;
};
constexpr VersionFile kCopyFile{"copywriting_versions.json", std::size_t{256} << 20};
constexpr VersionFile kScriptFile{"script_versions.json", kStoreMaxBytes};

std::mutex& clockMu() {
  static std::mutex m;
  return m;
}
std::function<std::chrono::system_clock::time_point()>& clockFn() {
  static std::function<std::chrono::system_clock::time_point()> f;
  return f;
}

std::string nowText() {
  std::function<std::chrono::system_clock::time_point()> f;
  {
    std::lock_guard<std::mutex> lk(clockMu());
    f = clockFn();
  }
  return versionTimestamp(f ? f() : std::chrono::system_clock::now());
}

struct Failure {
  std::string message;
};

// A version file as read for a change: when its text is in the written form, the text and its
// element spans (the fast way: only the changed element is parsed and dumped); else the tree.
struct Loaded {
  std::string text;
  std::optional<std::vector<ElementSpan>> spans;
  json list = json::array();
  std::size_t size = 0;  // of the file's text
  std::size_t count() const { return spans ? spans->size() : list.size(); }
};

// A file holds a JSON array of objects, the only form this program writes; anything else is
// damaged, and set aside whole rather than changed (a change could drop what a hand edit put there).
bool isVersionList(const json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_object()) return false;
  return true;
}

// The file, or why it cannot be used; the caller holds its StoreLock. A damaged file is set
// aside and read as a new, empty store; so is a missing one, unless `missingFails`. `fast`
// allows the span way.
std::variant<Loaded, Failure> readVersions(const BeneathPath& file, const VersionFile& kind, bool missingFails,
                                           bool fast) {
  const std::string readFailed = "读取 " + std::string(kind.name) + " 失败: ";
  Loaded out;
  std::optional<std::vector<ElementSpan>> spans;
  std::optional<json> tree;
  auto read = readStore(
      file,
      [&](std::string_view text) {
        if (fast && (spans = canonicalElementSpans(text))) return true;
        tree = parseJson(text);
        return tree && isVersionList(*tree);
      },
      kind.maxBytes);
  if (!read.ok()) return Failure{readFailed + read.error().message()};
  if (!read->text) {
    if (missingFails && read->keptAs.empty())
      return Failure{readFailed + "open " + file.shown().string() + ": " + errnoText(ENOENT)};
    if (fast) out.spans.emplace();
    return out;
  }
  out.size = read->text->size();
  if (spans) {
    out.text = std::move(*read->text);
    out.spans = std::move(spans);
  } else {
    out.list = std::move(*tree);
  }
  return out;
}

// Writes the new text in place of the file; an empty text on success, else the message.
std::string writeText(const BeneathPath& file, const VersionFile& kind, std::string_view text) {
  const std::string failed = "写入 " + std::string(kind.name) + " 失败: ";
  // Neither a file past the reader's bound nor a chat nested near the cap, placed inside the
  // file, may make the file unreadable.
  if (auto big = oversizedText(text.size(), kind.maxBytes)) return failed + *big;
  if (auto deep = jsonTooDeep(text)) return failed + *deep;
  // Renamed into the folder held open: a link planted at the name is replaced, never written through.
  if (Status s = atomicWriteFile(file, text, 0644); !s.ok()) return failed + s.error().message();
  return "";
}

std::string writeTree(const BeneathPath& file, const VersionFile& kind, const json& list, std::size_t sizeHint) {
  std::string out;
  try {
    out.reserve(sizeHint + sizeHint / 8 + 4096);
    dumpIndentedHtmlSafe(list, out);
  } catch (const std::exception& e) {
    return std::string("序列化版本失败: ") + e.what();
  }
  return writeText(file, kind, out);
}

// The element's text for the file, or the serialising message in *error.
std::optional<std::string> elementText(const json& element, std::string* error) {
  try {
    return dumpVersionElement(element);
  } catch (const std::exception& e) {
    *error = std::string("序列化版本失败: ") + e.what();
    return std::nullopt;
  }
}

json newVersion(const std::string& content, const std::string& language) {
  return json{{"timestamp", nowText()}, {"content", content}, {"language", language}};
}

// The chat keys a copy version takes from the page's chat object.
void setChatKeys(json& element, const json& chat) {
  for (const char* k : {"chatMessages", "conversationHistory"}) {
    auto it = chat.find(k);
    element[k] = it == chat.end() ? json::array() : *it;
  }
}

std::string append(const std::string& projectDir, const VersionFile& kind, json element) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  // The folder text first (a projects folder not made yet is made below).
  if (auto folder = projectFolderOf(projectDir); !folder.ok() && isPlaceRefusal(folder.error()))
    return r.fail(folder.error().message());
  // The folder is made first: the lock beside the file needs it.
  auto checked = fileToWrite(projectFolderOf(projectDir, MakeFolders::All), kind.name);
  if (!checked.ok()) return r.fail(checked.error().message());
  const BeneathPath& file = *checked;
  StoreLock lock(file);
  if (!lock.status().ok()) return r.fail(lock.status().error().message());
  auto loaded = readVersions(file, kind, false, true);
  if (auto* f = std::get_if<Failure>(&loaded)) return r.fail(f->message);
  Loaded& v = std::get<Loaded>(loaded);
  if (v.spans) {
    std::string error;
    auto text = elementText(element, &error);
    if (!text) return r.fail(error);
    const std::string out = spliceVersions(v.text, *v.spans, v.spans->size(), &*text);
    if (std::string e = writeText(file, kind, out); !e.empty()) return r.fail(e);
  } else {
    v.list.push_back(element);
    if (std::string e = writeTree(file, kind, v.list, v.size + 4096); !e.empty()) return r.fail(e);
  }
  r.set("version", std::move(element));
  return r.succeed();
}

// Changes one element (`change` answers a failure text, or none) or, without `change`, removes
// it, and writes the file back.
using Change = std::function<std::optional<std::string>(json& element)>;

std::string changeOne(const std::string& projectDir, const VersionFile& kind, std::int64_t index, bool answerVersion,
                      const Change& change) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  const char* name = kind.name;
  auto checked = fileIfThere(projectFolderOf(projectDir), name);
  if (!checked.ok()) return r.fail(checked.error().message());
  if (!*checked)
    return r.fail("读取 " + std::string(name) + " 失败: open " + (fs::path(projectDir) / name).string() + ": " +
                  errnoText(ENOENT));
  const BeneathPath& file = **checked;
  StoreLock lock(file);
  if (!lock.status().ok()) return r.fail(lock.status().error().message());
  auto loaded = readVersions(file, kind, true, true);
  if (auto* f = std::get_if<Failure>(&loaded)) return r.fail(f->message);
  Loaded& v = std::get<Loaded>(loaded);
  if (index < 0 || static_cast<std::uint64_t>(index) >= v.count()) return r.fail("版本索引越界");
  const auto i = static_cast<std::size_t>(index);
  json element;
  if (v.spans) {
    const ElementSpan sp = (*v.spans)[i];
    std::string why;
    auto parsed = parseJson(std::string_view(v.text).substr(sp.begin, sp.end - sp.begin), &why);
    if (!parsed) return r.fail("解析 " + std::string(name) + " 失败: " + why);  // cannot happen: the scan read it
    element = std::move(*parsed);
  }
  json& target = v.spans ? element : v.list[i];
  if (change) {
    if (auto e = change(target)) return r.fail(*e);
  }
  std::string error;
  if (v.spans) {
    std::optional<std::string> text;
    if (change) {
      text = elementText(target, &error);
      if (!text) return r.fail(error);
    }
    const std::string out = spliceVersions(v.text, *v.spans, i, change ? &*text : nullptr);
    if (std::string e = writeText(file, kind, out); !e.empty()) return r.fail(e);
  } else {
    if (!change) v.list.erase(v.list.begin() + static_cast<std::ptrdiff_t>(i));
    if (std::string e = writeTree(file, kind, v.list, v.size); !e.empty()) return r.fail(e);
  }
  if (answerVersion) r.set("version", target);
  return r.succeed();
}

std::string load(const std::string& projectDir, const VersionFile& kind) {
  OpResult r(json{{"versions", json::array()}}, ErrorKey::OnFailure);
  auto checked = fileIfThere(projectFolderOf(projectDir), kind.name);
  if (!checked.ok()) return r.fail(checked.error().message());
  if (!*checked) return r.succeed();  // no project folder: no versions
  const BeneathPath& file = **checked;
  StoreLock lock(file);
  auto loaded = readVersions(file, kind, false, false);
  if (auto* f = std::get_if<Failure>(&loaded)) return r.fail(f->message);
  r.set("versions", std::move(std::get<Loaded>(loaded).list));
  return r.succeed();
}

}  // namespace

std::string versionTimestamp(std::chrono::system_clock::time_point t) { return localTimeText(t); }

void setVersionClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lk(clockMu());
  clockFn() = std::move(clock);
}

std::string SaveCopywritingVersion(const std::string& projectDir, const std::string& content,
                                   const std::string& chatJson, const std::string& language) {
  if (auto deep = jsonTooDeep(chatJson)) {
    // An object too deep to keep is refused rather than dropped without a word.
    OpResult r(json::object(), ErrorKey::OnFailure);
    return r.fail("解析对话记录 JSON 失败: " + *deep);
  }
  json element = newVersion(content, language);
  if (!chatJson.empty()) {
    // A chat that is not an object is left out; the copy itself is still saved.
    if (auto chat = parseJson(chatJson); chat && chat->is_object()) setChatKeys(element, *chat);
  }
  return append(projectDir, kCopyFile, std::move(element));
}

std::string UpdateCopywritingVersionChat(const std::string& projectDir, std::int64_t index, const std::string& chatJson) {
  return changeOne(projectDir, kCopyFile, index, false, [&](json& element) -> std::optional<std::string> {
    std::string why = "not a JSON object";
    auto chat = parseJson(chatJson, &why);
    if (!chat || !chat->is_object()) return "解析对话记录 JSON 失败: " + why;
    setChatKeys(element, *chat);
    return std::nullopt;
  });
}

std::string UpdateCopywritingVersionContent(const std::string& projectDir, std::int64_t index, const std::string& content) {
  return changeOne(projectDir, kCopyFile, index, true, [&](json& element) -> std::optional<std::string> {
    element["content"] = content;
    return std::nullopt;
  });
}

std::string LoadCopywritingVersions(const std::string& projectDir) { return load(projectDir, kCopyFile); }

std::string DeleteCopywritingVersion(const std::string& projectDir, std::int64_t index) {
  return changeOne(projectDir, kCopyFile, index, false, nullptr);
}

std::string SaveScriptVersion(const std::string& projectDir, const std::string& content, const std::string& language) {
  return append(projectDir, kScriptFile, newVersion(content, language));
}

std::string LoadScriptVersions(const std::string& projectDir) { return load(projectDir, kScriptFile); }

std::string DeleteScriptVersion(const std::string& projectDir, std::int64_t index) {
  return changeOne(projectDir, kScriptFile, index, false, nullptr);
}

std::string SetScriptVersionVoice(const std::string& projectDir, std::int64_t index, const std::string& voiceId) {
  return changeOne(projectDir, kScriptFile, index, false, [&](json& element) -> std::optional<std::string> {
    element["voice_id"] = voiceId;
    return std::nullopt;
  });
}

std::string UpdateScriptVersion(const std::string& projectDir, std::int64_t index, const std::string& content,
                                const std::string& language) {
  return changeOne(projectDir, kScriptFile, index, true, [&](json& element) -> std::optional<std::string> {
    element["timestamp"] = nowText();
    element["content"] = content;
    element["language"] = language;
    return std::nullopt;
  });
}

}  // namespace q
