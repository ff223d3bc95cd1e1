// The writing stores' writes and deletes in a project folder (versions, copy chat) and in an
// account folder (inspiration conversations): a link handed over, made, planted or swapped in
// while the operations run lets nothing outside be written or deleted.
#include <functional>

#include "tests/library/swap_rounds.h"
#include "tests/support/link_swap.h"
#include "tests/writing/writing_support.h"

using namespace q;
namespace fs = std::filesystem;
using q::testing_support::OutsideWatch;

namespace {

class WritingLinks : public q::testing::WritingTest {
 protected:
  struct Op {
    const char* name;
    std::function<json(const std::string& owner)> run;  // owner: a project folder or an account id
  };
  std::vector<Op> projectOps() {
    auto op = [this](const char* name, std::function<std::string(const std::string&)> f) {
      return Op{name, [f](const std::string& dir) { return json::parse(f(dir)); }};
    };
    return {
        op("SaveCopywritingVersion", [&](const std::string& d) { return call("SaveCopywritingVersion", d, "c", "{}", "zh"); }),
        op("UpdateCopywritingVersionChat",
           [&](const std::string& d) { return call("UpdateCopywritingVersionChat", d, 0, R"({"chatMessages":[]})"); }),
        op("UpdateCopywritingVersionContent",
           [&](const std::string& d) { return call("UpdateCopywritingVersionContent", d, 0, "c2"); }),
        op("LoadCopywritingVersions", [&](const std::string& d) { return call("LoadCopywritingVersions", d); }),
        op("DeleteCopywritingVersion", [&](const std::string& d) { return call("DeleteCopywritingVersion", d, 0); }),
        op("SaveScriptVersion", [&](const std::string& d) { return call("SaveScriptVersion", d, "s", "zh"); }),
        op("SetScriptVersionVoice", [&](const std::string& d) { return call("SetScriptVersionVoice", d, 0, "v"); }),
        op("UpdateScriptVersion", [&](const std::string& d) { return call("UpdateScriptVersion", d, 0, "s2", "en"); }),
        op("LoadScriptVersions", [&](const std::string& d) { return call("LoadScriptVersions", d); }),
        op("DeleteScriptVersion", [&](const std::string& d) { return call("DeleteScriptVersion", d, 0); }),
        op("SaveCopywritingChat", [&](const std::string& d) { return call("SaveCopywritingChat", d, R"({"chatMessages":[]})"); }),
        op("LoadCopywritingChat", [&](const std::string& d) { return call("LoadCopywritingChat", d); }),
    };
  }
  std::vector<Op> accountOps() {
    return {
        {"SaveInspirationConversations",
         [this](const std::string& u) { return json::parse(call("SaveInspirationConversations", u, "[]")); }},
        {"LoadInspirationConversations",
         [this](const std::string& u) {
           // The stored text itself, or an answer object on failure.
           const json r = json::parse(call("LoadInspirationConversations", u));
           return r.is_object() && r.contains("success") ? r : json{{"success", true}};
         }},
    };
  }
  fs::path userDir(const std::string& id) const { return cfgDir / "users" / id; }
};

}  // namespace

TEST_F(WritingLinks, NoLinkInAProjectOrAccountFolderLetsAWriteOrDeleteOut) {
  OutsideWatch outside(appDir / "outside");
  const fs::path projects = appDir / "projects";

  // (a) The "<projects>/abc/link/.." folder is refused; so is each account operation when the
  // account folder is a link, or its file is a link planted there. Nothing outside changes.
  const std::string climb = q::testing_support::linkThenClimb(projects, "audio", outside.dir());
  for (const auto& op : projectOps()) {
    const json r = op.run(climb);
    EXPECT_EQ(r["error"], "非法的项目目录路径") << op.name << ": " << r;
    EXPECT_EQ(outside.changes(), "") << op.name;
  }
  struct Layout {
    const char* name;
    std::string user;
    std::function<void()> make;
  };
  const std::vector<Layout> layouts = {
      {"the account folder is a link", "u1",
       [&] {
         fs::create_directories(cfgDir / "users");
         fs::create_directory_symlink(outside.dir(), userDir("u1"));
       }},
      {"a link planted in the account folder", "u2",
       [&] {
         fs::create_directories(userDir("u2"));
         fs::create_symlink(outside.dir() / "sub" / "keep.json", userDir("u2") / "inspiration_conversations.json");
       }},
  };
  for (const auto& l : layouts) {
    l.make();
    for (const auto& op : accountOps()) {
      const json r = op.run(l.user);
      EXPECT_EQ(r["success"], false) << l.name << ", " << op.name << ": " << r;
      EXPECT_NE(r.value("error", "").find("设置目录中的链接不可使用: "), std::string::npos) << l.name << ": " << r;
      EXPECT_EQ(outside.changes(), "") << l.name << ", " << op.name;
    }
  }

  // (b) The folder each writes in swapped for a link to outside and back while many rounds run;
  // each round may succeed or be refused.
  struct Swap {
    const char* name;
    fs::path folder;
    std::string owner;
    std::vector<Op> ops;
  };
  const std::vector<Swap> swaps = {{"project folder", project, project.string(), projectOps()},
                                   {"account folder", userDir("u3"), "u3", accountOps()}};
  for (const auto& s : swaps) {
    int succeeded = 0;
    for (int round = 0; round < 300; ++round) {
      q::testing::swappingRound(s.folder, outside.dir(), [&] {
        for (const auto& op : s.ops) succeeded += op.run(s.owner).value("success", false) ? 1 : 0;
      });
    }
    EXPECT_GT(succeeded, 0) << s.name;
    EXPECT_EQ(outside.changes(), "") << s.name;
  }
}
