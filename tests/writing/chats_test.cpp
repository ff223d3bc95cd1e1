#include "shell/paths.h"
#include "tests/writing/writing_support.h"

using namespace q;
using q::testing::startsWith;
namespace fs = std::filesystem;

namespace {

class ChatsTest : public q::testing::WritingTest {
 protected:
  fs::path chatFile() const { return project / "copywriting_chat.json"; }
  fs::path userFile(const std::string& id) const { return cfgDir / "users" / id / "inspiration_conversations.json"; }
};

}  // namespace

TEST_F(ChatsTest, CopyChatIsStoredAsItArrivesAndReadBackByItsTwoLists) {
  EXPECT_EQ(call("LoadCopywritingChat", project.string()),
            R"({"chatMessages":[],"conversationHistory":[],"success":true})");
  EXPECT_FALSE(fs::exists(project));

  const std::string text = "{\"chatMessages\":[{\"text\":\"<b>\"}],\"conversationHistory\":[{\"role\":\"user\"}],\"x\":1}";
  EXPECT_EQ(call("SaveCopywritingChat", project.string(), text), R"({"success":true})");
  EXPECT_EQ(read(chatFile()), text);
  EXPECT_EQ(modeOf(chatFile()), 0644u);
  EXPECT_EQ(modeOf(project), 0755u);
  EXPECT_EQ(callJson("LoadCopywritingChat", project.string()),
            json::parse(R"({"chatMessages":[{"text":"<b>"}],"conversationHistory":[{"role":"user"}],"success":true})"));

  struct Case {
    std::string stored;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"chatMessages":{"a":1},"conversationHistory":[1]})", R"({"chatMessages":[],"conversationHistory":[1],"success":true})"},
      {R"({"chatMessages":"x"})", R"({"chatMessages":[],"conversationHistory":[],"success":true})"},
      {R"({})", R"({"chatMessages":[],"conversationHistory":[],"success":true})"},
  };
  for (const auto& c : cases) {
    // The store does not look inside: any text is saved.
    EXPECT_EQ(call("SaveCopywritingChat", project.string(), c.stored), R"({"success":true})");
    EXPECT_EQ(call("LoadCopywritingChat", project.string()), c.answer) << c.stored;
  }
  for (const std::string bad : {"not json", "[1]", ""}) {
    call("SaveCopywritingChat", project.string(), bad);
    json r = callJson("LoadCopywritingChat", project.string());
    EXPECT_EQ(r["success"], false) << bad;
    EXPECT_TRUE(startsWith(r["error"], "解析 copywriting_chat.json 失败: ")) << r;
    EXPECT_EQ(r["chatMessages"], json::array());
    EXPECT_EQ(r["conversationHistory"], json::array());
  }
  fs::remove(chatFile());
  fs::create_directories(chatFile());
  json r = callJson("LoadCopywritingChat", project.string());
  EXPECT_TRUE(startsWith(r["error"], "读取 copywriting_chat.json 失败: ")) << r;
  r = callJson("SaveCopywritingChat", project.string(), "{}");
  EXPECT_TRUE(startsWith(r["error"], "写入 copywriting_chat.json 失败: ")) << r;
}

TEST_F(ChatsTest, CopyChatFolderChecks) {
  EXPECT_EQ(call("SaveCopywritingChat", "", "{}"), R"({"error":"缺少项目目录","success":false})");
  EXPECT_EQ(call("LoadCopywritingChat", ""),
            R"({"chatMessages":[],"conversationHistory":[],"error":"缺少项目目录","success":false})");
  const fs::path outside = appDir / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(appDir / "projects");
  fs::create_directory_symlink(outside, appDir / "projects" / "link");
  for (const fs::path& d : {outside, appDir / "projects" / "link", appDir / "projects"}) {
    EXPECT_EQ(call("SaveCopywritingChat", d.string(), "{}"), R"({"error":"非法的项目目录路径","success":false})");
    EXPECT_EQ(call("LoadCopywritingChat", d.string()),
              R"({"chatMessages":[],"conversationHistory":[],"error":"非法的项目目录路径","success":false})");
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // A file in the folder's place.
  put(appDir / "projects" / "file", "x");
  json r = callJson("SaveCopywritingChat", (appDir / "projects" / "file" / "sub").string(), "{}");
  EXPECT_TRUE(startsWith(r["error"], "创建目录失败: ")) << r;
}

TEST_F(ChatsTest, InspirationConversationsPerAccount) {
  // Nothing stored: the text "[]".
  EXPECT_EQ(call("LoadInspirationConversations", "u1"), "[]");
  EXPECT_EQ(modeOf(cfgDir / "users" / "u1"), 0700u);

  const std::string text = R"({"conversations":[{"id":"c1"}],"movieList":[]})";
  EXPECT_EQ(call("SaveInspirationConversations", " u1 ", text), R"({"success":true})");
  EXPECT_EQ(read(userFile("u1")), text);
  EXPECT_EQ(modeOf(userFile("u1")), 0644u);
  EXPECT_EQ(call("LoadInspirationConversations", "u1"), text);
  // Not checked to be JSON: what was sent is what comes back.
  EXPECT_EQ(call("SaveInspirationConversations", "u1", "half {"), R"({"success":true})");
  EXPECT_EQ(call("LoadInspirationConversations", "u1"), "half {");

  // Signed out: the settings folder itself.
  EXPECT_EQ(call("LoadInspirationConversations", ""), "[]");
  EXPECT_EQ(call("SaveInspirationConversations", "  ", "[1]"), R"({"success":true})");
  EXPECT_EQ(read(cfgDir / "inspiration_conversations.json"), "[1]");
  EXPECT_EQ(call("LoadInspirationConversations", ""), "[1]");

  // Ids that could name another folder are refused, and nothing is written.
  for (const std::string bad : {"..", "../u1", "a/b", "a b", ".", "u1\\x"}) {
    EXPECT_EQ(call("SaveInspirationConversations", bad, "evil"), R"({"error":"无效的用户ID","success":false})") << bad;
    EXPECT_EQ(call("LoadInspirationConversations", bad), R"({"error":"无效的用户ID","success":false})") << bad;
  }
  EXPECT_EQ(read(userFile("u1")), "half {");
  EXPECT_EQ(read(cfgDir / "inspiration_conversations.json"), "[1]");

  // A folder in the file's place cannot be read.
  fs::create_directories(userFile("u2"));
  json r = callJson("LoadInspirationConversations", "u2");
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(startsWith(r["error"], "读取失败: ")) << r;
  r = callJson("SaveInspirationConversations", "u2", "[]");
  EXPECT_TRUE(startsWith(r["error"], "写入 inspiration_conversations.json 失败: ")) << r;
}

TEST_F(ChatsTest, OldSharedConversationsGoOnlyToTheFirstAccountFolder) {
  put(cfgDir / "inspiration_conversations.json", R"([{"id":"old"}])");
  // The first account folder made receives a copy; later changes to the shared file stay there.
  EXPECT_EQ(call("LoadInspirationConversations", "first"), R"([{"id":"old"}])");
  put(cfgDir / "inspiration_conversations.json", R"([{"id":"changed"}])");
  EXPECT_EQ(call("LoadInspirationConversations", "first"), R"([{"id":"old"}])");
  // A second new account gets no old shared file, by load or by save.
  EXPECT_EQ(call("LoadInspirationConversations", "second"), "[]");
  EXPECT_EQ(call("SaveInspirationConversations", "third", "[3]"), R"({"success":true})");
  EXPECT_EQ(call("LoadInspirationConversations", "third"), "[3]");
  EXPECT_EQ(call("LoadInspirationConversations", ""), R"([{"id":"changed"}])");
}
