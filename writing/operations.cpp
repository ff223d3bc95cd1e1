/*
 * Binds operation names to the functions that keep copy versions, script versions, the copy chat
 * and the inspiration conversations. The lambdas capture nothing and pass their arguments on
 * unchanged, so checks, locking and failure texts come from the functions they call. An index
 * stays signed on the way, so a negative one reaches the range check and is answered as a failure.
 */
#include "writing/operations.h"

#include <cstdint>

#include "shell/app.h"
#include "writing/chats.h"
#include "writing/versions.h"

namespace q {

void registerWritingOperations(OperationRegistry& reg, App& app) {
  (void)app;
  using S = const std::string&;
  // Copy and script versions
  reg.add("SaveCopywritingVersion", [](S dir, S content, S chat, S language) {
    return SaveCopywritingVersion(dir, content, chat, language);
  });
  // A chat that is not a JSON object fails here, whereas SaveCopywritingVersion leaves it out and
  // still saves.
  reg.add("UpdateCopywritingVersionChat",
          [](S dir, std::int64_t index, S chat) { return UpdateCopywritingVersionChat(dir, index, chat); });
  reg.add("UpdateCopywritingVersionContent",
          [](S dir, std::int64_t index, S content) { return UpdateCopywritingVersionContent(dir, index, content); });
  reg.add("LoadCopywritingVersions", [](S dir) { return LoadCopywritingVersions(dir); });
  // Later versions move down by one: after deleting index 1 of three, the old index 2 answers to
  // 1.
  reg.add("DeleteCopywritingVersion", [](S dir, std::int64_t index) { return DeleteCopywritingVersion(dir, index); });
  reg.add("SaveScriptVersion", [](S dir, S content, S language) { return SaveScriptVersion(dir, content, language); });
  reg.add("LoadScriptVersions", [](S dir) { return LoadScriptVersions(dir); });
  reg.add("DeleteScriptVersion", [](S dir, std::int64_t index) { return DeleteScriptVersion(dir, index); });
  reg.add("SetScriptVersionVoice",
          [](S dir, std::int64_t index, S voiceId) { return SetScriptVersionVoice(dir, index, voiceId); });
  // Also renews the timestamp, which UpdateCopywritingVersionContent leaves alone.
  reg.add("UpdateScriptVersion", [](S dir, std::int64_t index, S content, S language) {
    return UpdateScriptVersion(dir, index, content, language);
  });

  // Copy chat and inspiration conversations
  reg.add("SaveCopywritingChat", [](S dir, S text) { return SaveCopywritingChat(dir, text); });
  reg.add("LoadCopywritingChat", [](S dir) { return LoadCopywritingChat(dir); });
  reg.add("SaveInspirationConversations", [](S userId, S text) { return SaveInspirationConversations(userId, text); });
  reg.add("LoadInspirationConversations", [](S userId) { return LoadInspirationConversations(userId); });
}

}  // namespace q
