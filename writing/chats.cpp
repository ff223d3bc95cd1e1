#include "writing/chats.h"

#include <filesystem>
#include <mutex>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/op_result.h"
#include "shell/paths.h"
#include "writing/store.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChatFile = "copywriting_chat.json";
constexpr const char* kInspirationFile = "inspiration_conversations.json";

// Creates the folder and replaces the file whole; an empty text on success, else the message.
std::string store(const fs::path& dir, const char* name, const std::string& text, mode_t dirMode) {
  if (auto deep = jsonTooDeep(text)) return "写入 " + std::string(name) + " 失败: " + *deep;
  if (Status s = makeDirs(dir, dirMode); !s.ok()) return "创建目录失败: " + s.error().message();
  const fs::path file = dir / name;
  std::lock_guard<std::mutex> lk(pathLock(file));
  keepAsideIfNotJson(file);
  if (Status s = atomicWriteFile(file, text, 0644); !s.ok())
    return "写入 " + std::string(name) + " 失败: " + s.error().message();
  return "";
}

}  // namespace

std::string SaveCopywritingChat(const std::string& projectDir, const std::string& text) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  if (auto bad = projectDirError(projectDir)) return r.fail(*bad);
  if (std::string e = store(projectDir, kChatFile, text, 0755); !e.empty()) return r.fail(e);
  return r.succeed();
}

std::string LoadCopywritingChat(const std::string& projectDir) {
  OpResult r(json{{"chatMessages", json::array()}, {"conversationHistory", json::array()}}, ErrorKey::OnFailure);
  if (auto bad = projectDirError(projectDir)) return r.fail(*bad);
  auto bytes = readIfExists(fs::path(projectDir) / kChatFile);
  if (!bytes.ok()) return r.fail("读取 copywriting_chat.json 失败: " + bytes.error().message());
  if (!bytes->has_value()) return r.succeed();
  std::string why = "not a JSON object";
  auto chat = parseJson(**bytes, &why);
  if (!chat || !chat->is_object()) return r.fail("解析 copywriting_chat.json 失败: " + why);
  for (const char* k : {"chatMessages", "conversationHistory"}) {
    if (auto it = chat->find(k); it != chat->end() && it->is_array()) r.set(k, std::move(*it));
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
  if (std::string e = store(*dir, kInspirationFile, text, 0700); !e.empty()) return r.fail(e);
  return r.succeed();
}

std::string LoadInspirationConversations(const std::string& userId) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  auto dir = userDataDir(userId);
  if (!dir.ok()) return r.fail(dir.error().message());
  (void)migrateLegacyUserDataIfNeeded(userId);
  auto bytes = readIfExists(fs::path(*dir) / kInspirationFile);
  if (!bytes.ok()) return r.fail("读取失败: " + bytes.error().message());
  if (!bytes->has_value()) return "[]";
  return std::move(**bytes);
}

}  // namespace q
