// The accounts file and the material databases when their name holds no file of their own: a
// FIFO, a device, a socket or a folder is refused at once, naming it, with no lock left held; a
// database with a second name (a hard link from outside) is never written through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/files.h"
#include "core/sqlite.h"
#include "library/accounts.h"
#include "library/images.h"
#include "library/videos.h"
#include "tests/library/library_support.h"
#include "tests/library/special_files.h"

namespace q::testing {
namespace {

// Puts something other than a plain file of its own at each store's name in one user's folder,
// then runs that store's calls and checks how they refuse. stores() pairs each file with the calls
// to try and with one write that has to succeed once the name is free again. SetUp replaces
// process-wide settings, the frame grabber and the set-aside listener, and TearDown puts them
// back. Both tests need setAside to stay empty, because a refused file is not a damaged one.
class LibraryStoreFiles : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    librarySettings() = LibrarySettings{};
    librarySettings().dataRoot = (appDir / "data").string();
    savedGrab = videoFrameGrab();
    videoFrameGrab() = [](const std::string&, const std::string&) { return std::string(); };
    // No lock guards setAside although the calls may run on answerOf's thread: the test looks at
    // it only after the answer came through the future, which orders a push made during the call
    // before the read.
    setSetAsideListener([this](const fs::path& file, const fs::path&) { setAside.push_back(file); });
    picture = appDir / "picture.png";
    std::ofstream(picture) << "not decoded";
    fs::create_directories(userDir());
  }
  void TearDown() override {
    // The listener captures this fixture, so it has to go before the fixture does.
    setSetAsideListener(nullptr);
    videoFrameGrab() = savedGrab;
    librarySettings() = LibrarySettings{};
    ShellFixture::TearDown();
  }
  fs::path userDir() const { return cfgDir / "users" / "u1"; }

  struct Call {
    const char* name;
    std::function<std::string()> run;
  };
  // The calls run while the name is taken, write after it is freed; file is a bare name, joined to
  // userDir() by the tests.
  struct Store {
    const char* file;
    std::vector<Call> calls;
    std::function<std::string()> write;  // succeeds once the file is its own again
  };
  // The lambdas outlive this function, so they hold pic by copy. The ids ABC123 and 1 belong to
  // nothing that was added: the answer has to be about the file, not about a missing entry.
  std::vector<Store> stores() {
    const std::string pic = picture.string();
    return {
        {"platform_accounts.json",
         {{"ListPlatformAccounts", [this] { return ListPlatformAccounts(app, "u1"); }},
          {"AddPlatformAccount", [] { return AddPlatformAccount("u1", "a", "douyin"); }},
          {"UpdatePlatformAccount", [] { return UpdatePlatformAccount("u1", "ABC123", "b"); }},
          {"RemovePlatformAccount", [this] { return RemovePlatformAccount(app, "u1", "ABC123"); }},
          {"OpenPlatformAccount", [this] { return OpenPlatformAccount(app, "u1", "ABC123"); }}},
         [] { return AddPlatformAccount("u1", "a", "douyin"); }},
        {"image_materials.db",
         {{"GetImageMaterials", [] { return GetImageMaterials("u1"); }},
          {"AddImageMaterial", [pic] { return AddImageMaterial("u1", pic, ""); }},
          {"UpdateImageMaterial", [] { return UpdateImageMaterial("u1", 1, "n"); }},
          {"DeleteImageMaterial", [] { return DeleteImageMaterial("u1", 1); }}},
         [pic] { return AddImageMaterial("u1", pic, ""); }},
        {"video_materials.db",
         {{"GetVideoMaterials", [] { return GetVideoMaterials("u1"); }},
          {"AddVideoMaterial", [pic] { return AddVideoMaterial("u1", pic, ""); }},
          {"UpdateVideoMaterial", [] { return UpdateVideoMaterial("u1", 1, "n"); }},
          {"DeleteVideoMaterial", [] { return DeleteVideoMaterial("u1", 1); }}},
         [pic] { return AddVideoMaterial("u1", pic, ""); }},
    };
  }

  App app;
  VideoFrameGrab savedGrab;
  fs::path picture;
  std::vector<fs::path> setAside;
};

TEST_F(LibraryStoreFiles, EachCallAnswersAtOnceNamingTheFileAndHoldsNoLock) {
  for (const auto& kind : specialKinds()) {
    for (const auto& store : stores()) {
      SCOPED_TRACE(std::string(kind.name) + " at " + store.file);
      const fs::path at = userDir() / store.file;
      if (!makeSpecial(kind.kind, at)) {
        // Only a device may fail to be made; for the other three kinds a failure ends the test, so
        // a row is not skipped unnoticed.
        ASSERT_EQ(kind.kind, Special::Device) << "could not make it";
        continue;  // no right to make a device node here
      }
      for (const auto& c : store.calls) {
        const auto text = answerOf(c.run);
        ASSERT_TRUE(text.has_value()) << c.name << " did not answer";
        const json r = parsed(*text);
        EXPECT_EQ(r["success"], false) << c.name << ": " << r;
        // A search rather than an equality, because the databases put their own words before this
        // reason while the accounts file gives it bare.
        EXPECT_NE(r.value("error", "").find("不是普通文件: " + at.string()), std::string::npos) << kind.name << " " << c.name << ": " << r;
        // For platform_accounts.json this tries .platform_accounts.json.lock; a lock file that was
        // never made counts as free.
        EXPECT_TRUE(storeLockFree(at)) << c.name;
      }
      EXPECT_TRUE(setAside.empty());
      // symlink_status looks at the name itself, so a link put there would not pass for the file
      // it leads to.
      EXPECT_EQ(fs::symlink_status(at).type() == fs::file_type::regular, false) << "replaced";
      removeSpecial(at);
      // The same process that has just refused writes now, which shows that it does not remember
      // the refusal.
      const auto written = answerOf(store.write);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(parsed(*written)["success"], true) << *written;
      // The name has to be free again for the next kind: mkfifo, mknod and mkdir fail on a name
      // that exists.
      fs::remove(at);
    }
  }
}

// The bytes of `p`, read as a user's file.
std::string bytesOf(const fs::path& p) {
  auto r = readRegularFile(p, std::size_t{1} << 30);
  return r.ok() ? *r : "<" + r.error().message() + ">";
}

TEST_F(LibraryStoreFiles, AMaterialsDatabaseWithASecondNameIsNeverWrittenThrough) {
  const fs::path outside = appDir / "outside";
  fs::create_directories(outside);
  struct Kind {
    const char* file;
    std::function<std::string(const std::string& path)> add;
    std::function<std::string(std::int64_t id)> rename, remove;
    std::function<std::string()> list;
  };
  const std::vector<Kind> kinds = {
      {"image_materials.db", [](const std::string& p) { return AddImageMaterial("u1", p, ""); },
       [](std::int64_t id) { return UpdateImageMaterial("u1", id, "renamed"); },
       [](std::int64_t id) { return DeleteImageMaterial("u1", id); }, [] { return GetImageMaterials("u1"); }},
      {"video_materials.db", [](const std::string& p) { return AddVideoMaterial("u1", p, ""); },
       [](std::int64_t id) { return UpdateVideoMaterial("u1", id, "renamed"); },
       [](std::int64_t id) { return DeleteVideoMaterial("u1", id); }, [] { return GetVideoMaterials("u1"); }},
  };
  // The database itself, or its journal, is a second name of a file outside the program's folders.
  for (const char* linked : {"", "-journal"}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(k.file) + linked);
      const fs::path db = userDir() / k.file;
      // The row goes in while the database is still an ordinary file, so id is real and can show
      // at the end that the refused calls changed nothing.
      const json first = parsed(k.add(picture.string()));
      ASSERT_TRUE(first["success"]) << first;
      const std::int64_t id = first["data"]["id"];
      const fs::path target = outside / (std::string(k.file) + linked);
      if (*linked == '\0') {
        // The database moves outside and the link below gives it back its old name: one inode with
        // two names.
        fs::rename(db, target);
      } else {
        // Here the database stays where it is and only the name SQLite uses for its rollback
        // journal leads outside, as image_materials.db-journal does.
        std::ofstream(target) << "an outside file that is no journal";
      }
      ASSERT_EQ(::link(target.c_str(), (db.string() + linked).c_str()), 0);
      const std::string before = bytesOf(target);

      std::ofstream(appDir / "other.png") << "x";
      // The braced list runs all four calls, left to right, before the first check. The refused
      // delete is what leaves the row for the rename further down.
      for (const std::string& answer :
           {k.rename(id), k.remove(id), k.add((appDir / "other.png").string()), k.list()}) {
        const json r = parsed(answer);
        EXPECT_FALSE(r["success"]) << r;
        const std::string why = r.value("error", "");
        EXPECT_EQ(why.rfind("打开数据库失败: ", 0), 0u) << why;
        EXPECT_NE(why.find(db.string() + linked), std::string::npos) << why;
        // This is SQLite's general text for a failed read or write; the refusal has to name the
        // file instead.
        EXPECT_EQ(why.find("disk I/O error"), std::string::npos) << why;
      }
      EXPECT_EQ(bytesOf(target), before);
      EXPECT_TRUE(setAside.empty());
      // Removes one name only; the bytes live on under target. The database then moves back and
      // has a single name again, after which removing target finds nothing, which is no error. In
      // the journal case that last remove deletes the outside file.
      fs::remove(db.string() + linked);
      if (*linked == '\0') fs::rename(target, db);
      fs::remove(target);
      // Its own file again: the row is there and changes.
      EXPECT_TRUE(parsed(k.rename(id))["success"]);
      // Also empties the table for the next round, which adds the same picture again.
      EXPECT_TRUE(parsed(k.remove(id))["success"]);
      fs::remove(appDir / "other.png");
    }
  }
}

}  // namespace
}  // namespace q::testing
