// The copy chat of a project ("copywriting_chat.json" in its folder) and the inspiration
// conversations of an account ("inspiration_conversations.json" in its data folder): texts the
// page composes, stored as they arrive.
#pragma once

#include <string>

namespace q {

// JSON texts {"success"} / {"success", "chatMessages", "conversationHistory"}; "error" only on failure.
std::string SaveCopywritingChat(const std::string& projectDir, const std::string& text);
std::string LoadCopywritingChat(const std::string& projectDir);
// {"success"}; "error" only on failure.
std::string SaveInspirationConversations(const std::string& userId, const std::string& text);
// The stored text itself, "[]" when there is none, or {"success": false, "error"}.
std::string LoadInspirationConversations(const std::string& userId);

}  // namespace q
