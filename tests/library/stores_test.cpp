// The accounts file and the material databases under two copies of the program, damage, read
// errors and what killed work leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "core/file_recovery.h"
#include "core/sqlite.h"
#include "library/accounts.h"
#include "library/images.h"
#include "library/videos.h"
#include "tests/library/library_support.h"
#include "tests/support/in_processes.h"
#include "tests/support/places.h"

namespace q::testing {
namespace {

using testing_support::inProcesses;

// No fake back end: a thread starting up while the test forks may hold the allocator's lock, and
// the forked copy would wait on it for ever.
class LibraryStores : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    librarySettings() = LibrarySettings{};
    librarySettings().dataRoot = (appDir / "data").string();
    // Every report is kept with both paths, under mu, so that expectSetAside can compare the
    // original name and read the kept copy.
    setSetAsideListener([this](const fs::path& file, const fs::path& keptAs) {
      std::lock_guard<std::mutex> lk(mu);
      told.emplace_back(file, keptAs);
    });
  }
  void TearDown() override {
    setSetAsideListener(nullptr);
    librarySettings() = LibrarySettings{};
    ShellFixture::TearDown();
  }
  fs::path userFile(const std::string& user, const std::string& name) const { return cfgDir / "users" / user / name; }
  fs::path profiles() const { return appDir / "data" / "platform-accounts"; }
  // Told exactly once, of `file`, whose old bytes are kept where the listener was told.
  void expectSetAside(const fs::path& file, const std::string& bytes) {
    std::lock_guard<std::mutex> lk(mu);
    // An ASSERT in a helper leaves only the helper; the test that called it goes on, marked as
    // failed.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, file);
    EXPECT_EQ(*readRegularFile(told[0].second, std::size_t{1} << 30), bytes);
    // Emptied so that the next call counts from zero: the damaged accounts test calls this twice
    // for each kind of damage.
    told.clear();
  }

  App app;
  std::mutex mu;
  std::vector<std::pair<fs::path, fs::path>> told;
};

// An answer that does not parse, or has no success field, counts as a failure. It returns a plain
// bool because the forked copies report through their return value.
bool succeeded(const std::string& answer) {
  auto j = parseJson(answer);
  return j && j->value("success", false);
}

TEST_F(LibraryStores, TwoProcessesAddingAccountsLoseNone) {
  // Two processes with 24 adds each make 48 accounts, named p0-0 to p1-23. No name repeats, so one
  // add overwriting another's list shows as a smaller set.
  constexpr int kEach = 24;
  ASSERT_TRUE(inProcesses(2, [](int p) {
    for (int k = 0; k < kEach; ++k)
      if (!succeeded(AddPlatformAccount("u1", "p" + std::to_string(p) + "-" + std::to_string(k), "douyin"))) return false;
    return true;
  }));
  // Read by the parent, which added nothing itself, so the list can only come from what the two
  // processes wrote to disk.
  auto list = loadPlatformAccounts("u1");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::set<std::string> names, ids;
  for (const auto& a : *list) {
    names.insert(a.name);
    ids.insert(a.id);
    EXPECT_TRUE(fs::is_directory(profiles() / a.id)) << a.id;
  }
  EXPECT_EQ(names.size(), 2u * kEach);
  EXPECT_EQ(ids.size(), 2u * kEach);
  // Exactly 48 entries: no account without its folder, and no folder left over from an add that
  // did not end up in the list.
  EXPECT_EQ(std::distance(fs::directory_iterator(profiles()), fs::directory_iterator()), 2 * kEach);
}

TEST_F(LibraryStores, ADamagedAccountsFileIsSetAsideAndANewOneBegins) {
  const fs::path file = userFile("u1", "platform_accounts.json");
  // An empty file, JSON cut short, and three texts that parse but have the wrong shape: an array
  // at the top, an object where the list belongs, and a number where an account belongs. Each
  // round overwrites the list the round before left.
  for (const std::string damaged : {"", "{\"accounts\": [", "[]", "{\"accounts\": {}}", "{\"accounts\": [1]}"}) {
    SCOPED_TRACE(damaged);
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(file), damaged, 0600).ok());
    // Reading alone is enough to set the file aside, and the caller sees an empty list rather than
    // an error.
    json list = parsed(ListPlatformAccounts(app, "u1"));
    EXPECT_TRUE(list["success"]) << list;
    EXPECT_EQ(list["data"], json::array());
    expectSetAside(file, damaged);

    // A change finds it damaged the same way and writes the new list.
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(file), damaged, 0600).ok());
    json added = parsed(AddPlatformAccount("u1", "a", "bilibili"));
    ASSERT_TRUE(added["success"]) << added;
    expectSetAside(file, damaged);
    auto now = loadPlatformAccounts("u1");
    ASSERT_TRUE(now.ok());
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ((*now)[0].id, added["data"]["id"]);
  }
}

// A folder at the file's name cannot be read at all, so unlike damaged content it is neither moved
// away nor replaced; every call gives the same reason.
TEST_F(LibraryStores, AnUnreadableAccountsFileRefusesEveryChangeAndStays) {
  const fs::path file = userFile("u1", "platform_accounts.json");
  fs::create_directories(file);
  std::ofstream(file / "inside") << "kept";
  const std::string why = "不是普通文件: " + file.string();
  EXPECT_EQ(parsed(ListPlatformAccounts(app, "u1"))["error"], why);
  json added = parsed(AddPlatformAccount("u1", "a", "douyin"));
  EXPECT_FALSE(added["success"]);
  EXPECT_EQ(added["error"], why);
  // No account ABC123 exists, yet the error is still the file's: the calls may not answer that the
  // account is missing when they could not read the list.
  EXPECT_EQ(parsed(UpdatePlatformAccount("u1", "ABC123", "b"))["error"], why);
  EXPECT_EQ(parsed(RemovePlatformAccount(app, "u1", "ABC123"))["error"], why);
  EXPECT_EQ(parsed(OpenPlatformAccount(app, "u1", "ABC123"))["error"], why);
  EXPECT_EQ(*readRegularFile(file / "inside", std::size_t{1} << 30), "kept");
  // A refused add leaves no profile folder behind; the parent folder may be absent or present but
  // empty.
  EXPECT_TRUE(!fs::exists(profiles()) || fs::is_empty(profiles()));
  EXPECT_TRUE(told.empty());
}

TEST_F(LibraryStores, ProfileFoldersWithoutAnAccountGoAtTheFirstUse) {
  // Accounts of two users and of the shared file, made by another copy of the program.
  std::vector<std::string> ids;
  // Made in another process so that this one has not yet had its first use, which is when the
  // clean-up runs.
  ASSERT_TRUE(inProcesses(1, [](int) {
    return succeeded(AddPlatformAccount("u1", "a", "douyin")) && succeeded(AddPlatformAccount("u2", "b", "xigua")) &&
           succeeded(AddPlatformAccount("", "c", "youtube"));
  }));
  for (const char* u : {"u1", "u2", ""}) {
    // Loading the lists here must not count as that first use: ORPHAN is made only afterwards and
    // still has to go.
    auto list = loadPlatformAccounts(u);
    ASSERT_TRUE(list.ok());
    for (const auto& a : *list) ids.push_back(a.id);
  }
  ASSERT_EQ(ids.size(), 3u);
  // What killed adds leave, beside what is not an account's folder at all.
  fs::create_directories(profiles() / "ORPHAN" / "Default");
  std::ofstream(profiles() / "ORPHAN" / "Default" / "Cookies") << "x";
  fs::create_directories(profiles() / "not.an-id");
  const fs::path elsewhere = appDir / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "mine";
  // The name could pass for an account's id, but it is a link. The clean-up may neither remove it
  // nor follow it and empty the folder behind it.
  fs::create_directory_symlink(elsewhere, profiles() / "LINKED");
  // A damaged file of a third user still names its account's folder for whoever mends it.
  const fs::path damaged = userFile("u3", "platform_accounts.json");
  fs::create_directories(damaged.parent_path());
  // Cut off after the name key, so it does not parse, though the id MENDME can still be found in
  // its bytes.
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(damaged), "{\"accounts\": [{\"id\": \"MENDME\", \"name\": ", 0600).ok());
  fs::create_directories(profiles() / "MENDME");

  ASSERT_TRUE(parsed(ListPlatformAccounts(app, "u1"))["success"]);
  EXPECT_FALSE(fs::exists(profiles() / "ORPHAN"));
  // Only u1 was listed, but the folders of u2 and of the shared file have to survive too, so the
  // clean-up must look at every accounts file before it calls a folder an orphan.
  for (const auto& id : ids) EXPECT_TRUE(fs::is_directory(profiles() / id)) << id;
  EXPECT_TRUE(fs::is_directory(profiles() / "not.an-id"));
  EXPECT_TRUE(fs::is_symlink(profiles() / "LINKED"));
  EXPECT_EQ(*readRegularFile(elsewhere / "keep.txt", std::size_t{1} << 30), "mine");
  EXPECT_TRUE(fs::is_directory(profiles() / "MENDME"));
  EXPECT_EQ(told.size(), 1u);  // the damaged file, set aside on the way
}

// Adds a file that is no picture (nothing to decode): the rows are what counts.
std::string addImage(const fs::path& p) {
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // added.
  std::ofstream(p) << p.filename().string();
  return AddImageMaterial("u1", p.string(), "");
}

TEST_F(LibraryStores, TwoProcessesAddingMaterialsLoseNoneAndKeepTheFileWhole) {
  constexpr int kEach = 20;
  const fs::path media = appDir / "media";
  fs::create_directories(media);
  // The files are named m0-0.txt to m1-19.txt, so 40 different paths have to come back.
  ASSERT_TRUE(inProcesses(2, [&](int p) {
    for (int k = 0; k < kEach; ++k)
      if (!succeeded(addImage(media / ("m" + std::to_string(p) + "-" + std::to_string(k) + ".txt")))) return false;
    return true;
  }));
  json list = parsed(GetImageMaterials("u1"));
  ASSERT_TRUE(list["success"]) << list;
  std::set<std::string> paths;
  for (const auto& row : list["data"]) paths.insert(row["file_path"].get<std::string>());
  EXPECT_EQ(paths.size(), 2u * kEach);
  auto db = SqliteDb::open(userFile("u1", "image_materials.db"));
  ASSERT_TRUE(db.ok());
  // SQLite answers with the single row ok for a sound file and with rows describing the faults
  // otherwise.
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text(0), "ok");
}

// The first page of a real library with its b-tree header overwritten: SQLite's own file, damaged.
std::string malformedDatabase(const fs::path& scratch) {
  {
    // The inner scope closes the database before its bytes are read.
    auto db = SqliteDb::open(scratch);
    EXPECT_TRUE(db.ok() && db->exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('row');").ok());
  }
  std::string bytes = *readRegularFile(scratch, std::size_t{1} << 30);
  // A SQLite file begins with a 100-byte header, and the first page's b-tree header follows at
  // offset 100. Bytes 0 to 99 stay, so the file still passes for a database; bytes 100 to 4095,
  // the rest of a page of the default size, become 0xff. The size check guards a shorter file.
  for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\xff';
  return bytes;
}

TEST_F(LibraryStores, ADamagedMaterialsDatabaseIsSetAsideAndANewOneBegins) {
  const fs::path media = appDir / "media";
  fs::create_directories(media);
  struct Case {
    const char* file;
    std::function<std::string()> list;
    std::function<std::string(const fs::path&)> add;
    std::string damaged;
  };
  // Each database gets a different damage: bytes that are no SQLite file from the start, and a
  // file whose header is right but whose first page is not.
  const std::vector<Case> cases = {
      {"image_materials.db", [] { return GetImageMaterials("u1"); }, addImage, "not a database at all"},
      {"video_materials.db", [] { return GetVideoMaterials("u1"); },
       [](const fs::path& p) { return AddVideoMaterial("u1", p.string(), ""); }, malformedDatabase(appDir / "scratch.db")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = userFile("u1", c.file);
    std::ofstream(media / "first") << "x";
    // Makes the database and lets this process open it once, so the damage arrives at a file it
    // has already used.
    ASSERT_TRUE(succeeded(c.add(media / "first")));
    // A new file in the database's place (a new inode: this process never checked it).
    ASSERT_TRUE(atomicWriteFile(q::testing_support::placeOf(file), c.damaged, 0600).ok());
    json list = parsed(c.list());
    EXPECT_TRUE(list["success"]) << list;
    EXPECT_EQ(list["data"], json::array());
    expectSetAside(file, c.damaged);
    std::ofstream(media / "second") << "x";
    EXPECT_TRUE(succeeded(c.add(media / "second")));
    // One row, the second: the first went away with the damaged file.
    EXPECT_EQ(parsed(c.list())["data"].size(), 1u);
  }
}

TEST_F(LibraryStores, AnUnreadableMaterialsDatabaseRefusesAndStays) {
  const fs::path file = userFile("u1", "image_materials.db");
  fs::create_directories(file);
  std::ofstream(file / "inside") << "kept";
  // A read, an add and a delete: each has to fail at opening, before the row id matters.
  for (const std::string& answer : {GetImageMaterials("u1"), addImage(appDir / "pic.txt"), DeleteImageMaterial("u1", 1)}) {
    json r = parsed(answer);
    EXPECT_FALSE(r["success"]);
    EXPECT_EQ(r["error"].get<std::string>().rfind("打开数据库失败: ", 0), 0u) << r;
  }
  // The folder was not emptied or moved to make room for a new database.
  EXPECT_EQ(*readRegularFile(file / "inside", std::size_t{1} << 30), "kept");
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace q::testing
