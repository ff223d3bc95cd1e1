#include "writing/chats.h"

#include <filesystem>

#include "core/files.h"
#include "core/json.h"
#include "core/op_result.h"
#include "shell/paths.h"
#include "shell/projects.h"
#include "writing/store.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// A project's file goes through the project check; an account's lies in the settings folder.
Result<fs::path> projectFileIn(const fs::path& dir, const char* name) { return projectPath(dir, name); }
Result<fs::path> accountFileIn(const fs::path& dir, const char* name) { return dir / name; }

// A record the page composes, stored as it arrives once its reader could take it back.
struct ChatStore {
  const char* name;
  const char* readFailed;  // the message of a failed read, before its cause
  StoreShape shape;
  Result<fs::path> (*fileIn)(const fs::path& dir, const char* name);
};

// The copy chat is read back by its two lists, so only an object is of use; the page reads the
// conversations from an object or, in their older form, from a bare list.
const ChatStore kChat{"copywriting_chat.json", "读取 copywriting_chat.json 失败: ",
                      {[](const json& v) { return v.is_object(); }, "a JSON object"}, projectFileIn};
const ChatStore kInspiration{"inspiration_conversations.json", "读取失败: ",
                             {[](const json& v) { return v.is_object() || v.is_array(); }, "a JSON object or array"},
                             accountFileIn};

// Creates the folder and replaces the file whole; an empty text on success, else the message.
std::string store(const fs::path& dir, const ChatStore& s, const std::string& text, mode_t dirMode) {
  if (auto bad = unstorableText(text, s.shape)) return "写入 " + std::string(s.name) + " 失败: " + *bad;
  if (Status st = makeDirs(dir, dirMode); !st.ok()) return "创建目录失败: " + st.error().message();
  auto checked = s.fileIn(dir, s.name);
  if (!checked.ok()) return checked.error().message();
  const fs::path& file = *checked;
  StoreLock lock(file);
  // A damaged file is set aside before the write; one that cannot be read is not replaced.
  if (auto old = readShapedStore(file, s.shape); !old.ok()) return s.readFailed + old.error().message();
  if (Status st = atomicWriteFile(file, text, 0644); !st.ok())
    return "写入 " + std::string(s.name) + " 失败: " + st.error().message();
  return "";
}

Result<std::optional<ShapedRead>> load(const fs::path& file, const ChatStore& s) {
  StoreLock lock(file);
  return readShapedStore(file, s.shape);
}

}  // namespace

std::string SaveCopywritingChat(const std::string& projectDir, const std::string& text) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  if (auto folder = projectFileOf(projectDir); !folder.ok()) return r.fail(folder.error().message());
  if (std::string e = store(projectDir, kChat, text, 0755); !e.empty()) return r.fail(e);
  return r.succeed();
}

std::string LoadCopywritingChat(const std::string& projectDir) {
  OpResult r(json{{"chatMessages", json::array()}, {"conversationHistory", json::array()}}, ErrorKey::OnFailure);
  auto file = projectFileOf(projectDir, kChat.name);
  if (!file.ok()) return r.fail(file.error().message());
  auto read = load(*file, kChat);
  if (!read.ok()) return r.fail(kChat.readFailed + read.error().message());
  // Missing, or set aside as damaged: the two empty lists of a new chat.
  if (!read->has_value()) return r.succeed();
  json& chat = (*read)->value;
  for (const char* k : {"chatMessages", "conversationHistory"}) {
    if (auto it = chat.find(k); it != chat.end() && it->is_array()) r.set(k, std::move(*it));
  }
  return r.succeed();
}

std::string SaveInspirationConversations(const std::string& userId, const std::string& text) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  auto dir = userDataDir(userId);
  if (!dir.ok()) return r.fail(dir.error().message());
  // A failed hand-over of the shared files leaves the account without them, not without a save.
  (void)migrateLegacyUserDataIfNeeded(userId);
  // Account folders are private, like the rest of the settings folder.
  if (std::string e = store(*dir, kInspiration, text, 0700); !e.empty()) return r.fail(e);
  return r.succeed();
}

std::string LoadInspirationConversations(const std::string& userId) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  auto dir = userDataDir(userId);
  if (!dir.ok()) return r.fail(dir.error().message());
  (void)migrateLegacyUserDataIfNeeded(userId);
  auto read = load(fs::path(*dir) / kInspiration.name, kInspiration);
  if (!read.ok()) return r.fail(kInspiration.readFailed + read.error().message());
  if (!read->has_value()) return "[]";
  return std::move((*read)->text);
}

}  // namespace q
