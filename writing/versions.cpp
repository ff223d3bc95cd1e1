#include "writing/versions.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/op_result.h"
#include "core/time_text.h"
#include "writing/store.h"
#include "writing/version_file.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopyFile = "copywriting_versions.json";
constexpr const char* kScriptFile = "script_versions.json";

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
  json list;
  std::size_t size = 0;  // of the file's text
  std::size_t count() const { return spans ? spans->size() : list.size(); }
};

// The file, or why it cannot be used. A missing file is an empty array only when
// `missingIsEmpty`; `objectsOnly` refuses elements that are not objects (the program writes none,
// and changing such a file could drop what a hand edit put there). `fast` allows the span way.
std::variant<Loaded, Failure> readVersions(const fs::path& file, const char* name, bool missingIsEmpty,
                                           bool objectsOnly, bool fast) {
  const std::string n = name;
  Loaded out;
  if (missingIsEmpty) {
    auto r = readIfExists(file);
    if (!r.ok()) return Failure{"读取 " + n + " 失败: " + r.error().message()};
    if (!r->has_value()) {
      out.list = json::array();
      if (fast) out.spans.emplace();
      return out;
    }
    out.text = std::move(**r);
  } else {
    auto r = readFile(file);
    if (!r.ok()) return Failure{"读取 " + n + " 失败: " + r.error().message()};
    out.text = std::move(*r);
  }
  out.size = out.text.size();
  if (fast) {
    out.spans = canonicalElementSpans(out.text);
    if (out.spans) return out;
  }
  std::string why;
  auto parsed = parseJson(out.text, &why);
  std::string().swap(out.text);  // the text is not needed beside the tree
  if (!parsed) return Failure{"解析 " + n + " 失败: " + why};
  if (!parsed->is_array()) return Failure{"解析 " + n + " 失败: the file does not hold a JSON array"};
  if (objectsOnly) {
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      if (!(*parsed)[i].is_object())
        return Failure{"解析 " + n + " 失败: element " + std::to_string(i) + " is not a JSON object"};
    }
  }
  out.list = std::move(*parsed);
  return out;
}

// Writes the new text in place of the file; an empty text on success, else the message.
std::string writeText(const fs::path& file, const char* name, std::string_view text) {
  // A chat nested near the cap, placed inside the file, must not make the file unreadable.
  if (auto deep = jsonTooDeep(text)) return "写入 " + std::string(name) + " 失败: " + *deep;
  if (Status s = atomicWriteFile(file, text, 0644); !s.ok())
    return "写入 " + std::string(name) + " 失败: " + s.error().message();
  return "";
}

std::string writeTree(const fs::path& file, const char* name, const json& list, std::size_t sizeHint) {
  std::string out;
  try {
    out.reserve(sizeHint + sizeHint / 8 + 4096);
    dumpIndentedHtmlSafe(list, out);
  } catch (const std::exception& e) {
    return std::string("序列化版本失败: ") + e.what();
  }
  return writeText(file, name, out);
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

std::string append(const std::string& projectDir, const char* name, json element) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  if (auto bad = projectDirError(projectDir)) return r.fail(*bad);
  const fs::path file = fs::path(projectDir) / name;
  std::lock_guard<std::mutex> lk(pathLock(file));
  auto loaded = readVersions(file, name, true, true, true);
  if (auto* f = std::get_if<Failure>(&loaded)) return r.fail(f->message);
  Loaded& v = std::get<Loaded>(loaded);
  std::string out, error;
  if (v.spans) {
    auto text = elementText(element, &error);
    if (!text) return r.fail(error);
    out = spliceVersions(v.text, *v.spans, v.spans->size(), &*text);
  }
  if (Status s = makeDirs(projectDir, 0755); !s.ok()) return r.fail("创建目录失败: " + s.error().message());
  if (v.spans) {
    if (std::string e = writeText(file, name, out); !e.empty()) return r.fail(e);
  } else {
    v.list.push_back(element);
    if (std::string e = writeTree(file, name, v.list, v.size + 4096); !e.empty()) return r.fail(e);
  }
  r.set("version", std::move(element));
  return r.succeed();
}

// Changes one element (`change` answers a failure text, or none) or, without `change`, removes
// it, and writes the file back.
using Change = std::function<std::optional<std::string>(json& element)>;

std::string changeOne(const std::string& projectDir, const char* name, std::int64_t index, bool answerVersion,
                      const Change& change) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  if (auto bad = projectDirError(projectDir)) return r.fail(*bad);
  const fs::path file = fs::path(projectDir) / name;
  std::lock_guard<std::mutex> lk(pathLock(file));
  auto loaded = readVersions(file, name, false, true, true);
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
    if (std::string e = writeText(file, name, out); !e.empty()) return r.fail(e);
  } else {
    if (!change) v.list.erase(v.list.begin() + static_cast<std::ptrdiff_t>(i));
    if (std::string e = writeTree(file, name, v.list, v.size); !e.empty()) return r.fail(e);
  }
  if (answerVersion) r.set("version", target);
  return r.succeed();
}

std::string load(const std::string& projectDir, const char* name) {
  OpResult r(json{{"versions", json::array()}}, ErrorKey::OnFailure);
  if (auto bad = projectDirError(projectDir)) return r.fail(*bad);
  auto loaded = readVersions(fs::path(projectDir) / name, name, true, false, false);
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
