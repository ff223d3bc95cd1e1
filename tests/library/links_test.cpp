// The library's writes and deletes in the account folders (<settings>/users/<id>) and the profile
// folders (<data root>/platform-accounts): a link made or planted there, or swapped in while the
// operations run, lets nothing outside be written or deleted.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "library/accounts.h"
#include "library/images.h"
#include "tests/library/library_support.h"
#include "tests/library/swap_rounds.h"
#include "tests/support/link_swap.h"

namespace q::testing {
namespace {

using testing_support::OutsideWatch;

class LibraryLinks : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    librarySettings().browserPath = QUIMBREL_FAKE_BROWSER;
    librarySettings().browserStartWait = std::chrono::milliseconds(100);
    ::unsetenv("FAKE_BROWSER_MODE");
    picture = appDir / "picture.png";
    std::ofstream(picture) << "not decoded";
  }
  void TearDown() override {
    // No browser left running: every account of the user goes.
    for (const char* u : {"u1", "u2"}) {
      auto list = loadPlatformAccounts(u);
      if (list.ok())
        for (const auto& a : *list) RemovePlatformAccount(app, u, a.id);
    }
    LibraryFixture::TearDown();
  }
  fs::path userDir(const std::string& id) const { return cfgDir / "users" / id; }
  fs::path profiles() const { return appDir / "data" / "platform-accounts"; }
  std::string firstId(const std::string& user) {
    auto list = loadPlatformAccounts(user);
    return list.ok() && !list->empty() ? list->front().id : "";
  }

  struct Op {
    const char* name;
    std::function<json(LibraryLinks&, const std::string& user)> run;
  };
  // Every operation that writes or deletes in the account folder or the profile folders.
  static std::vector<Op> ops() {
    return {
        {"AddPlatformAccount", [](LibraryLinks&, const std::string& u) { return parsed(AddPlatformAccount(u, "a", "douyin")); }},
        {"UpdatePlatformAccount",
         [](LibraryLinks& t, const std::string& u) { return parsed(UpdatePlatformAccount(u, t.firstId(u), "b")); }},
        {"RefreshAccountLogin",
         [](LibraryLinks& t, const std::string& u) { return parsed(RefreshAccountLogin(t.app, u, t.firstId(u))); }},
        {"RemovePlatformAccount",
         [](LibraryLinks& t, const std::string& u) { return parsed(RemovePlatformAccount(t.app, u, t.firstId(u))); }},
        {"ListPlatformAccounts", [](LibraryLinks& t, const std::string& u) { return parsed(ListPlatformAccounts(t.app, u)); }},
        {"AddImageMaterial",
         [](LibraryLinks& t, const std::string& u) { return parsed(AddImageMaterial(u, t.picture.string(), "")); }},
        {"UpdateImageMaterial", [](LibraryLinks&, const std::string& u) { return parsed(UpdateImageMaterial(u, 1, "n")); }},
        {"DeleteImageMaterial", [](LibraryLinks&, const std::string& u) { return parsed(DeleteImageMaterial(u, 1)); }},
    };
  }
  fs::path picture;
};

TEST_F(LibraryLinks, NoLinkInTheAccountAndProfileFoldersLetsAWriteOrDeleteOut) {
  OutsideWatch outside(appDir / "outside");

  // (a) Links made or planted: nothing outside changes, and where the link is on the way to what
  // the user's operations write, each of them is refused.
  struct Layout {
    const char* name;
    std::string user;
    std::function<void()> make, undo;
    bool refused;                // every operation answers a failure
    std::function<void()> check;  // more to check while the layout stands
  };
  std::string id;  // the account of the layout
  auto linkAside = [](const fs::path& p) {
    fs::rename(p, p.string() + ".real");
    return p;
  };
  auto unlinkBack = [](const fs::path& p) {
    fs::remove(p);
    fs::rename(p.string() + ".real", p);
  };
  const std::vector<Layout> layouts = {
      {"the account folder is a link", "u1",
       [&] {
         fs::create_directories(userDir("u1").parent_path());
         fs::create_directory_symlink(outside.dir(), userDir("u1"));
       },
       [&] { fs::remove(userDir("u1")); }, true, [] {}},
      {"links planted in the account folder", "u1",
       [&] {
         fs::create_directories(userDir("u1"));
         fs::create_symlink(outside.dir() / "sub" / "keep.json", userDir("u1") / "platform_accounts.json");
         fs::create_symlink(outside.dir() / "keep.mp3", userDir("u1") / "image_materials.db");
       },
       [&] { fs::remove_all(userDir("u1")); }, true, [] {}},
      {"an account's profile folder is a link", "u2",
       [&] {
         ASSERT_TRUE(parsed(AddPlatformAccount("u2", "a", "douyin"))["success"]);
         id = firstId("u2");
         fs::create_directory_symlink(outside.dir(), linkAside(profiles() / id));
       },
       [&] { unlinkBack(profiles() / id); }, false,
       [&] {
         EXPECT_EQ(parsed(RefreshAccountLogin(app, "u2", id))["error"],
                   "重置账号数据目录失败：数据目录中的链接不可使用: " + (profiles() / id).string());
       }},
      {"the profiles folder is a link", "u2",
       [&] {
         ASSERT_TRUE(parsed(AddPlatformAccount("u2", "a", "douyin"))["success"]);
         fs::create_directory_symlink(outside.dir(), linkAside(profiles()));
       },
       [&] { unlinkBack(profiles()); }, false,
       [&] {
         EXPECT_EQ(parsed(AddPlatformAccount("u2", "c", "douyin"))["error"],
                   "创建账号数据目录失败：数据目录中的链接不可使用: " + profiles().string());
       }},
  };
  for (const auto& l : layouts) {
    l.make();
    l.check();
    for (const auto& op : ops()) {
      const json r = op.run(*this, l.user);
      if (l.refused) {
        EXPECT_EQ(r["success"], false) << l.name << ", " << op.name << ": " << r;
      }
      EXPECT_EQ(outside.changes(), "") << l.name << ", " << op.name << ": " << r;
    }
    l.undo();
  }

  // (b) The folder each writes in swapped for a link to outside and back while many rounds run.
  // Each round may succeed or be refused; nothing outside is ever written or deleted.
  struct Swap {
    const char* name;
    fs::path folder;
    bool browser;  // the account browser may be started: it is given the profile folder by name,
                   // so its own writes there are its own, not the program's
  };
  fs::create_directories(userDir("u1"));
  ASSERT_TRUE(parsed(AddPlatformAccount("u1", "first", "douyin"))["success"]);
  for (const Swap& s : {Swap{"account folder", userDir("u1"), true}, Swap{"profiles folder", profiles(), false}}) {
    int succeeded = 0;
    for (int round = 0; round < 150; ++round) {
      swappingRound(s.folder, outside.dir(), [&] {
        for (const auto& op : ops()) {
          // A browser start waits for an early end: every tenth round is enough.
          const bool browser = std::string(op.name) == "RefreshAccountLogin";
          if (browser && (!s.browser || round % 10 != 0)) continue;
          succeeded += op.run(*this, "u1").value("success", false) ? 1 : 0;
        }
      });
    }
    EXPECT_GT(succeeded, 0) << s.name;
    EXPECT_EQ(outside.changes(), "") << s.name;
  }
}

}  // namespace
}  // namespace q::testing
