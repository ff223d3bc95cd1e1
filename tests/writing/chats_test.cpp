/*
 * Runs the load and save operations of two stores, the copywriting chat in a project folder and
 * the inspiration conversations in an account folder, and checks their answers, the bytes and
 * modes on disk and what is refused. Operations go by name through call(), which gives the
 * answer's text, or callJson(), which gives it parsed; the two-process test calls the functions
 * directly. The fixture's setAside list pairs each damaged file with the place it was moved to, so
 * a test that counts its entries clears it first.
 */
#include "shell/paths.h"
#include "tests/support/in_processes.h"
#include "tests/writing/writing_support.h"
#include "writing/chats.h"

using namespace q;
using q::testing::startsWith;
namespace fs = std::filesystem;

namespace {

class ChatsTest : public q::testing::WritingTest {
 protected:
  fs::path chatFile() const { return project / "copywriting_chat.json"; }
  // Only builds the path. The id must be in its trimmed form: what is saved for " u1 " is found
  // under "u1".
  fs::path userFile(const std::string& id) const { return cfgDir / "users" / id / "inspiration_conversations.json"; }
};

}  // namespace

TEST_F(ChatsTest, CopyChatIsStoredAsItArrivesAndReadBackByItsTwoLists) {
  EXPECT_EQ(call("LoadCopywritingChat", project.string()),
            R"({"chatMessages":[],"conversationHistory":[],"success":true})");
  // A load alone must not make the project folder; the save below makes it, with mode 0755.
  EXPECT_FALSE(fs::exists(project));

  // The unescaped "<b>" and the extra key "x" would show a save that parsed and rewrote the text,
  // or dropped what it does not know. The load leaves "x" out, as it answers with the two lists
  // only.
  const std::string text = "{\"chatMessages\":[{\"text\":\"<b>\"}],\"conversationHistory\":[{\"role\":\"user\"}],\"x\":1}";
  EXPECT_EQ(call("SaveCopywritingChat", project.string(), text), R"({"success":true})");
  EXPECT_EQ(read(chatFile()), text);
  EXPECT_EQ(modeOf(chatFile()), 0644u);
  EXPECT_EQ(modeOf(project), 0755u);
  // Compared as JSON, so that the way the answer spells "<b>" does not matter.
  EXPECT_EQ(callJson("LoadCopywritingChat", project.string()),
            json::parse(R"({"chatMessages":[{"text":"<b>"}],"conversationHistory":[{"role":"user"}],"success":true})"));

  struct Case {
    std::string stored;
    std::string answer;
  };
  // Each list is judged by itself: one that is missing or no array comes back empty, while the
  // other is kept, as in the first case, where {"a":1} gives [] and [1] stays.
  const std::vector<Case> cases = {
      {R"({"chatMessages":{"a":1},"conversationHistory":[1]})", R"({"chatMessages":[],"conversationHistory":[1],"success":true})"},
      {R"({"chatMessages":"x"})", R"({"chatMessages":[],"conversationHistory":[],"success":true})"},
      {R"({})", R"({"chatMessages":[],"conversationHistory":[],"success":true})"},
  };
  for (const auto& c : cases) {
    // Any object is stored as it stands.
    EXPECT_EQ(call("SaveCopywritingChat", project.string(), c.stored), R"({"success":true})");
    EXPECT_EQ(call("LoadCopywritingChat", project.string()), c.answer) << c.stored;
  }
}

TEST_F(ChatsTest, WhatCouldNotBeReadBackIsRefusedAndADamagedFileSetAside) {
  struct Store {
    std::string save, load, arg;  // the operations, and the folder or account they take
    fs::path file;
    std::string refused;           // the start of a refused save
    std::string unreadable;        // the start of a failed read
    std::vector<std::string> bad;  // texts its reader would not take
    std::string fresh;             // the load of a new store
  };
  // The bad texts differ because the readers do: the chat takes only an object, so "[1]" is bad
  // for it, while the conversations take an array too and refuse 3 and null.
  const std::vector<Store> stores = {
      {"SaveCopywritingChat", "LoadCopywritingChat", project.string(), chatFile(),
       "写入 copywriting_chat.json 失败: ", "读取 copywriting_chat.json 失败: ", {"not json", "[1]", "", "\"text\"", "{\"a\":"},
       R"({"chatMessages":[],"conversationHistory":[],"success":true})"},
      {"SaveInspirationConversations", "LoadInspirationConversations", "u1", userFile("u1"),
       "写入 inspiration_conversations.json 失败: ", "读取失败: ", {"half {", "", "3", "null"}, "[]"},
  };
  for (const auto& st : stores) {
    // An object, which both readers take, so one text serves both stores.
    const std::string good = R"({"chatMessages":[1]})";
    ASSERT_EQ(call(st.save, st.arg, good), R"({"success":true})");
    for (const auto& bad : st.bad) {
      json r = callJson(st.save, st.arg, bad);
      EXPECT_EQ(r["success"], false) << st.save << " " << bad;
      EXPECT_TRUE(startsWith(r["error"], st.refused)) << r;
      // A refused save must leave the text stored before it, byte for byte.
      EXPECT_EQ(read(st.file), good);
    }
    // Damaged on disk: set aside, the load answers for a new store, and a save starts it.
    for (const auto& bad : st.bad) {
      // Emptied for each text, so that the counts below are exact: one entry after the load, two
      // after the save.
      setAside.clear();
      put(st.file, bad);
      EXPECT_EQ(call(st.load, st.arg), st.fresh) << st.load << " " << bad;
      ASSERT_EQ(setAside.size(), 1u) << bad;
      EXPECT_EQ(setAside[0].first, st.file);
      EXPECT_EQ(read(setAside[0].second), bad);
      EXPECT_FALSE(fs::exists(st.file));
      // The load has moved the first damaged file away, so the damage is put back for the save to
      // meet. The save must keep the damaged bytes aside before it writes its own text in their
      // place.
      put(st.file, bad);
      EXPECT_EQ(call(st.save, st.arg, good), R"({"success":true})");
      EXPECT_EQ(setAside.size(), 2u);
      EXPECT_EQ(read(setAside[1].second), bad);
      EXPECT_EQ(read(st.file), good);
    }
    // A folder in the file's place cannot be read: both refuse, and it stays.
    fs::remove(st.file);
    // The inner folder makes the one in the file's place non-empty, and finding it afterwards
    // shows that nothing was removed or replaced.
    fs::create_directories(st.file / "inside");
    setAside.clear();
    for (const auto& name : {st.load, st.save}) {
      // The save, too, must fail with the message of a failed read, though its text is good: what
      // is stored cannot be read, so it must not be replaced.
      json r = name == st.load ? callJson(name, st.arg) : callJson(name, st.arg, good);
      EXPECT_EQ(r["success"], false) << name;
      EXPECT_TRUE(startsWith(r["error"], st.unreadable)) << name << r;
    }
    EXPECT_TRUE(fs::exists(st.file / "inside"));
    EXPECT_TRUE(setAside.empty());
  }
}

TEST_F(ChatsTest, TwoProcessesSavingTheChatAtOnceKeepItWhole) {
  constexpr int kEach = 40;
  // One message that tells the process and the round, such as {"chatMessages":["1-39"]}.
  auto text = [](int p, int i) {
    return R"({"chatMessages":[")" + std::to_string(p) + "-" + std::to_string(i) + R"("]})";
  };
  // The rounds report through their return value, since a gtest expectation that fails in another
  // process is not recorded in this one.
  ASSERT_TRUE(q::testing_support::inProcesses(2, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      if (json::parse(SaveCopywritingChat(project.string(), text(p, i)))["success"] != true) return false;
      // The other copy's saves never make this one's reads fail or set the file aside.
      if (json::parse(LoadCopywritingChat(project.string()))["chatMessages"].size() != 1) return false;
    }
    return true;
  }));
  // Each process saves its rounds in order, so the file must end as the last text, round 39, of
  // one or the other. A mixture of both or an earlier round would mean a torn or lost write.
  const std::string last = read(chatFile());
  EXPECT_TRUE(last == text(0, kEach - 1) || last == text(1, kEach - 1)) << last;
  // The folder itself is searched, because this process's setAside list does not show what another
  // process moved.
  for (const auto& e : fs::directory_iterator(project))
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
}

TEST_F(ChatsTest, CopyChatFolderChecks) {
  EXPECT_EQ(call("SaveCopywritingChat", "", "{}"), R"({"error":"缺少项目目录","success":false})");
  // A refused load still carries both lists, empty, next to the error.
  EXPECT_EQ(call("LoadCopywritingChat", ""),
            R"({"chatMessages":[],"conversationHistory":[],"error":"缺少项目目录","success":false})");
  const fs::path outside = appDir / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(appDir / "projects");
  fs::create_directory_symlink(outside, appDir / "projects" / "link");
  // Three ways to be refused: a folder outside the projects folder, a link inside it that leads
  // out, and the projects folder itself. The link has a message of its own, which names it.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {outside, "非法的项目目录路径"},
      {appDir / "projects" / "link", "项目目录中的链接不可使用: " + (appDir / "projects" / "link").string()},
      {appDir / "projects", "非法的项目目录路径"}};
  for (const auto& [d, message] : refused) {
    EXPECT_EQ(callJson("SaveCopywritingChat", d.string(), "{}"), json({{"error", message}, {"success", false}}));
    EXPECT_EQ(callJson("LoadCopywritingChat", d.string()),
              json({{"chatMessages", json::array()}, {"conversationHistory", json::array()}, {"error", message},
                    {"success", false}}));
  }
  // The save through the link must have written nothing at its target.
  EXPECT_TRUE(fs::is_empty(outside));
  // A file in the folder's place.
  put(appDir / "projects" / "file", "x");
  // The parent of "sub" is a regular file, so the path passes as a project folder and the failure
  // comes only when the folder is to be made.
  json r = callJson("SaveCopywritingChat", (appDir / "projects" / "file" / "sub").string(), "{}");
  EXPECT_TRUE(startsWith(r["error"], "创建目录失败: ")) << r;
}

TEST_F(ChatsTest, ALinkedChatFileIsRefusedAndWhatItPointsAtKept) {
  const fs::path outside = appDir / "elsewhere" / "chat.json";
  // A valid chat with one message: a load that followed the link would succeed and show it, and a
  // save of "{}" would change it.
  const std::string theirs = R"({"chatMessages":[{"role":"user"}],"conversationHistory":[]})";
  put(outside, theirs);
  // The link needs an existing folder to stand in, and no save has made the project folder yet.
  ASSERT_TRUE(makeDirs(project, 0755).ok());
  fs::create_symlink(outside, chatFile());
  const std::string error = "项目目录中的链接不可使用: " + chatFile().string();
  EXPECT_EQ(callJson("SaveCopywritingChat", project.string(), "{}"), json({{"error", error}, {"success", false}}));
  EXPECT_EQ(callJson("LoadCopywritingChat", project.string()),
            json({{"chatMessages", json::array()}, {"conversationHistory", json::array()}, {"error", error},
                  {"success", false}}));
  EXPECT_EQ(read(outside), theirs);
  EXPECT_TRUE(fs::is_symlink(chatFile()));
}

TEST_F(ChatsTest, InspirationConversationsPerAccount) {
  // Nothing stored: the text "[]".
  EXPECT_EQ(call("LoadInspirationConversations", "u1"), "[]");
  // Unlike the chat's load, this one makes its folder, open to the owner alone.
  EXPECT_EQ(modeOf(cfgDir / "users" / "u1"), 0700u);

  const std::string text = R"({"conversations":[{"id":"c1"}],"movieList":[]})";
  EXPECT_EQ(call("SaveInspirationConversations", " u1 ", text), R"({"success":true})");
  EXPECT_EQ(read(userFile("u1")), text);
  EXPECT_EQ(modeOf(userFile("u1")), 0644u);
  EXPECT_EQ(call("LoadInspirationConversations", "u1"), text);
  // Stored as it arrives: what was sent is what comes back.
  EXPECT_EQ(call("SaveInspirationConversations", "u1", "[ {\"id\": \"c2\"} ]"), R"({"success":true})");
  EXPECT_EQ(call("LoadInspirationConversations", "u1"), "[ {\"id\": \"c2\"} ]");

  // Signed out: the settings folder itself.
  EXPECT_EQ(call("LoadInspirationConversations", ""), "[]");
  // An id of blanks is trimmed to nothing and so counts as signed out.
  EXPECT_EQ(call("SaveInspirationConversations", "  ", "[1]"), R"({"success":true})");
  EXPECT_EQ(read(cfgDir / "inspiration_conversations.json"), "[1]");
  EXPECT_EQ(call("LoadInspirationConversations", ""), "[1]");

  // Ids that could name another folder are refused, and nothing is written.
  for (const std::string bad : {"..", "../u1", "a/b", "a b", ".", "u1\\x"}) {
    // "evil" is not JSON either, yet the answer names the id: the id is judged before the text.
    EXPECT_EQ(call("SaveInspirationConversations", bad, "evil"), R"({"error":"无效的用户ID","success":false})") << bad;
    EXPECT_EQ(call("LoadInspirationConversations", bad), R"({"error":"无效的用户ID","success":false})") << bad;
  }
  EXPECT_EQ(read(userFile("u1")), "[ {\"id\": \"c2\"} ]");
  EXPECT_EQ(read(cfgDir / "inspiration_conversations.json"), "[1]");
}

TEST_F(ChatsTest, OldSharedConversationsGoOnlyToTheFirstAccountFolder) {
  // The shared file must be there before any account folder is made, as only the first one made
  // receives the copy.
  put(cfgDir / "inspiration_conversations.json", R"([{"id":"old"}])");
  // The first account folder made receives a copy; later changes to the shared file stay there.
  EXPECT_EQ(call("LoadInspirationConversations", "first"), R"([{"id":"old"}])");
  put(cfgDir / "inspiration_conversations.json", R"([{"id":"changed"}])");
  EXPECT_EQ(call("LoadInspirationConversations", "first"), R"([{"id":"old"}])");
  // A second new account gets no old shared file, by load or by save.
  EXPECT_EQ(call("LoadInspirationConversations", "second"), "[]");
  // Here the save, not a load, is the first call to make the account's folder.
  EXPECT_EQ(call("SaveInspirationConversations", "third", "[3]"), R"({"success":true})");
  EXPECT_EQ(call("LoadInspirationConversations", "third"), "[3]");
  // The shared file was copied, not moved, so signed-out use still finds it with its later change.
  EXPECT_EQ(call("LoadInspirationConversations", ""), R"([{"id":"changed"}])");
}
