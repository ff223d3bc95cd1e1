#include "writing/chats.h"

#include <filesystem>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/op_result.h"
#include "shell/paths.h"
#include "shell/projects.h"
#include "writing/store.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// A project's store lies in the project folder held open, an account's in the account folder
// (shell/paths.h, folders 0700): no link below either is followed.
Result<BeneathPath> projectFolderIn(const std::string& dir, MakeFolders make) { return projectFolderOf(dir, make); }
Result<BeneathPath> accountFolderIn(const std::string& userId, MakeFolders make) {
  return userDataPlace(userId, {}, make);
}

// A record the page composes, stored as it arrives once its reader could take it back.
struct ChatStore {
  const char* name;
  const char* readFailed;  // the message of a failed read, before its cause
  StoreShape shape;
  // The folder of its owner (a project folder, an account id).
  Result<BeneathPath> (*folderOf)(const std::string& owner, MakeFolders make);
};

// The copy chat is read back by its two lists, so only an object is of use; the page reads the
// conversations from an object or, in their older form, from a bare list. Both are one chat's
// texts: the JSON stores' bound is ample.
const ChatStore kChat{"copywriting_chat.json", "读取 copywriting_chat.json 失败: ",
                      {[](const json& v) { return v.is_object(); }, "a JSON object", kStoreMaxBytes},
                      projectFolderIn};
const ChatStore kInspiration{
    "inspiration_conversations.json", "读取失败: ",
    {[](const json& v) { return v.is_object() || v.is_array(); }, "a JSON object or array", kStoreMaxBytes},
    accountFolderIn};

// Creates the folder and replaces the file whole; an empty text on success, else the message.
std::string store(const std::string& owner, const ChatStore& s, const std::string& text) {
  if (auto bad = unstorableText(text, s.shape)) return "写入 " + std::string(s.name) + " 失败: " + *bad;
  auto checked = fileToWrite(s.folderOf(owner, MakeFolders::All), s.name);
  if (!checked.ok()) return checked.error().message();
  const BeneathPath& file = *checked;
  StoreLock lock(file);
  if (!lock.status().ok()) return "写入 " + std::string(s.name) + " 失败: " + lock.status().error().message();
  // A damaged file is set aside before the write; one that cannot be read is not replaced.
  if (auto old = readShapedStore(file, s.shape); !old.ok()) return s.readFailed + old.error().message();
  // Renamed into the folder held open: a link planted at the name is replaced, never written through.
  if (Status st = atomicWriteFile(file, text, 0644); !st.ok())
    return "写入 " + std::string(s.name) + " 失败: " + st.error().message();
  return "";
}

// The stored record; none when there is none (nor its folder). A refused place is the answer's
// error as it stands, a failed read its read message and cause.
Result<std::optional<ShapedRead>> load(const std::string& owner, const ChatStore& s) {
  auto file = fileIfThere(s.folderOf(owner, MakeFolders::None), s.name);
  if (!file.ok()) return file.error();
  if (!*file) return std::optional<ShapedRead>();
  StoreLock lock(**file);
  auto read = readShapedStore(**file, s.shape);
  if (!read.ok()) return Error(s.readFailed + read.error().message());
  return read;
}

}  // namespace

std::string SaveCopywritingChat(const std::string& projectDir, const std::string& text) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  // A refused folder first, before the text is looked at (what is missing is made by the save).
  if (auto folder = projectFolderOf(projectDir); !folder.ok() && isPlaceRefusal(folder.error()))
    return r.fail(folder.error().message());
  if (std::string e = store(projectDir, kChat, text); !e.empty()) return r.fail(e);
  return r.succeed();
}

std::string LoadCopywritingChat(const std::string& projectDir) {
  OpResult r(json{{"chatMessages", json::array()}, {"conversationHistory", json::array()}}, ErrorKey::OnFailure);
  auto read = load(projectDir, kChat);
  if (!read.ok()) return r.fail(read.error().message());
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
  if (auto dir = userDataDir(userId); !dir.ok()) return r.fail(dir.error().message());
  // A failed hand-over of the shared files leaves the account without them, not without a save.
  (void)migrateLegacyUserDataIfNeeded(userId);
  if (std::string e = store(userId, kInspiration, text); !e.empty()) return r.fail(e);
  return r.succeed();
}

std::string LoadInspirationConversations(const std::string& userId) {
  OpResult r(json::object(), ErrorKey::OnFailure);
  if (auto dir = userDataDir(userId); !dir.ok()) return r.fail(dir.error().message());
  (void)migrateLegacyUserDataIfNeeded(userId);
  auto read = load(userId, kInspiration);
  if (!read.ok()) return r.fail(read.error().message());
  if (!read->has_value()) return "[]";
  return std::move((*read)->text);
}

}  // namespace q
