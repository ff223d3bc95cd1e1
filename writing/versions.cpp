#include "writing/versions.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>
#include <cstdio>
#include <functional>

#include "core/files.h"
#include "core/json.h"
#include "core/op_result.h"
#include "writing/store.h"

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

// The stored array, or why it cannot be used. A missing file is an empty array only when
// `missingIsEmpty`; `objectsOnly` refuses elements that are not objects (the program writes none,
// and changing such a file could drop what a hand edit put there).
std::variant<json, Failure> readVersions(const fs::path& file, const char* name, bool missingIsEmpty,
                                         bool objectsOnly, std::size_t* size = nullptr) {
  const std::string n = name;
  std::string text;
  if (missingIsEmpty) {
    auto r = readIfExists(file);
    if (!r.ok()) return Failure{"读取 " + n + " 失败: " + r.error().message()};
    if (!r->has_value()) return json::array();
    text = std::move(**r);
  } else {
    auto r = readFile(file);
    if (!r.ok()) return Failure{"读取 " + n + " 失败: " + r.error().message()};
    text = std::move(*r);
  }
  if (size != nullptr) *size = text.size();
  std::string why;
  auto parsed = parseJson(text, &why);
  std::string().swap(text);  // the text is not needed beside the tree
  if (!parsed) return Failure{"解析 " + n + " 失败: " + why};
  if (!parsed->is_array()) return Failure{"解析 " + n + " 失败: the file does not hold a JSON array"};
  if (objectsOnly) {
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      if (!(*parsed)[i].is_object())
        return Failure{"解析 " + n + " 失败: element " + std::to_string(i) + " is not a JSON object"};
    }
  }
  return std::move(*parsed);
}

// Writes the whole array in place of the file; an empty text on success, else the message.
std::string writeVersions(const fs::path& file, const char* name, const json& list, std::size_t sizeHint) {
  std::string out;
  try {
    out.reserve(sizeHint + sizeHint / 8 + 4096);
    dumpIndentedHtmlSafe(list, out);
  } catch (const std::exception& e) {
    return std::string("序列化版本失败: ") + e.what();
  }
  if (Status s = atomicWriteFile(file, out, 0644); !s.ok())
    return "写入 " + std::string(name) + " 失败: " + s.error().message();
  return "";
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
  std::size_t size = 0;
  auto loaded = readVersions(file, name, true, true, &size);
  if (auto* f = std::get_if<Failure>(&loaded)) return r.fail(f->message);
  json& list = std::get<json>(loaded);
  list.push_back(element);
  if (Status s = makeDirs(projectDir, 0755); !s.ok()) return r.fail("创建目录失败: " + s.error().message());
  if (std::string e = writeVersions(file, name, list, size + 4096); !e.empty()) return r.fail(e);
  r.set("version", std::move(element));
  return r.succeed();
}

// Changes one element (`change` answers a failure text, or none) and writes the file back.
using Change = std::function<std::optional<std::string>(json& list, std::size_t index)>;

std::string changeOne(const std::string& projectDir, const char* name, std::int64_t index, bool answerVersion,
                      const Change& change) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  if (auto bad = projectDirError(projectDir)) return r.fail(*bad);
  const fs::path file = fs::path(projectDir) / name;
  std::lock_guard<std::mutex> lk(pathLock(file));
  std::size_t size = 0;
  auto loaded = readVersions(file, name, false, true, &size);
  if (auto* f = std::get_if<Failure>(&loaded)) return r.fail(f->message);
  json& list = std::get<json>(loaded);
  if (index < 0 || static_cast<std::uint64_t>(index) >= list.size()) return r.fail("版本索引越界");
  const auto i = static_cast<std::size_t>(index);
  if (auto e = change(list, i)) return r.fail(*e);
  if (std::string e = writeVersions(file, name, list, size); !e.empty()) return r.fail(e);
  if (answerVersion) r.set("version", list[i]);
  return r.succeed();
}

std::string load(const std::string& projectDir, const char* name) {
  OpResult r(json{{"versions", json::array()}}, ErrorKey::OnFailure);
  if (auto bad = projectDirError(projectDir)) return r.fail(*bad);
  auto loaded = readVersions(fs::path(projectDir) / name, name, true, false);
  if (auto* f = std::get_if<Failure>(&loaded)) return r.fail(f->message);
  r.set("versions", std::move(std::get<json>(loaded)));
  return r.succeed();
}

std::optional<std::string> removeAt(json& list, std::size_t i) {
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  return std::nullopt;
}

}  // namespace

std::string versionTimestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void setVersionClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lk(clockMu());
  clockFn() = std::move(clock);
}

std::string SaveCopywritingVersion(const std::string& projectDir, const std::string& content,
                                   const std::string& chatJson, const std::string& language) {
  json element = newVersion(content, language);
  if (!chatJson.empty()) {
    // A chat that is not an object is left out; the copy itself is still saved.
    if (auto chat = parseJson(chatJson); chat && chat->is_object()) setChatKeys(element, *chat);
  }
  return append(projectDir, kCopyFile, std::move(element));
}

std::string UpdateCopywritingVersionChat(const std::string& projectDir, std::int64_t index, const std::string& chatJson) {
  return changeOne(projectDir, kCopyFile, index, false, [&](json& list, std::size_t i) -> std::optional<std::string> {
    std::string why = "not a JSON object";
    auto chat = parseJson(chatJson, &why);
    if (!chat || !chat->is_object()) return "解析对话记录 JSON 失败: " + why;
    setChatKeys(list[i], *chat);
    return std::nullopt;
  });
}

std::string UpdateCopywritingVersionContent(const std::string& projectDir, std::int64_t index, const std::string& content) {
  return changeOne(projectDir, kCopyFile, index, true, [&](json& list, std::size_t i) -> std::optional<std::string> {
    list[i]["content"] = content;
    return std::nullopt;
  });
}

std::string LoadCopywritingVersions(const std::string& projectDir) { return load(projectDir, kCopyFile); }

std::string DeleteCopywritingVersion(const std::string& projectDir, std::int64_t index) {
  return changeOne(projectDir, kCopyFile, index, false, removeAt);
}

std::string SaveScriptVersion(const std::string& projectDir, const std::string& content, const std::string& language) {
  return append(projectDir, kScriptFile, newVersion(content, language));
}

std::string LoadScriptVersions(const std::string& projectDir) { return load(projectDir, kScriptFile); }

std::string DeleteScriptVersion(const std::string& projectDir, std::int64_t index) {
  return changeOne(projectDir, kScriptFile, index, false, removeAt);
}

std::string SetScriptVersionVoice(const std::string& projectDir, std::int64_t index, const std::string& voiceId) {
  return changeOne(projectDir, kScriptFile, index, false, [&](json& list, std::size_t i) -> std::optional<std::string> {
    list[i]["voice_id"] = voiceId;
    return std::nullopt;
  });
}

std::string UpdateScriptVersion(const std::string& projectDir, std::int64_t index, const std::string& content,
                                const std::string& language) {
  return changeOne(projectDir, kScriptFile, index, true, [&](json& list, std::size_t i) -> std::optional<std::string> {
    json& v = list[i];
    v["timestamp"] = nowText();
    v["content"] = content;
    v["language"] = language;
    return std::nullopt;
  });
}

}  // namespace q
