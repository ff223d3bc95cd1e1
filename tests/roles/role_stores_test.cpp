// The role library's stores reached through the project folder held open: a linked projects/
// works, a second name of roles.db (which may lie outside the program folder) is never used, and
// a FIFO, device, socket or folder at a store's name is refused at once, naming it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "core/files.h"
#include "library_test_support.h"
#include "roles/cast_binding.h"
#include "roles/library_ops.h"
#include "roles/roles_db.h"
#include "tests/support/waits.h"

using namespace q;
using namespace q::testing;
namespace fs = std::filesystem;

namespace {

std::string bytesOf(const fs::path& p) {
  auto b = readRegularFile(p, std::size_t{64} << 20);
  return b.ok() ? *b : "<" + b.error().message() + ">";
}

class RoleStores : public ProjectTest {
 protected:
  // An answer of the page's operations: its message when it failed, else "ok".
  static std::string outcome(const std::string& answer) {
    const json j = parse(answer);
    if (j.value("success", false)) return "ok";
    for (const char* k : {"message", "error"})
      if (j.contains(k) && j[k].is_string() && !j[k].get<std::string>().empty()) return j[k];
    return answer;
  }
  static std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error().message(); }
  template <class T>
  static std::string outcome(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().message();
  }
  // `call` run apart, so a call that waits on a FIFO fails the test instead of hanging it.
  static std::string within(const std::function<std::string()>& call) {
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(q::testing_support::kWorkBound) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not answer";
      std::abort();
    }
    return f.get();
  }
};

TEST_F(RoleStores, ALinkedProjectsFolderKeepsItsLibrary) {
  // projects/ moved to another disk and linked back, as a user does.
  const fs::path moved = appDir / "elsewhere";
  fs::remove_all(appDir / "projects");
  fs::create_directories(moved / "p1" / "role_faces");
  fs::create_directory_symlink(moved, appDir / "projects");
  const std::string roles = dumpJson(json::array({roleClusterToJson(makeRole(1, "甲", {"a.jpg"}, "AB23"))}));
  ASSERT_EQ(outcome(SaveRoles(dir(), roles)), "ok");
  const json got = parse(GetRoles(dir()));
  ASSERT_EQ(got["success"], true) << got.dump();
  ASSERT_EQ(got["roles"].size(), 1u);
  EXPECT_EQ(got["roles"][0]["name"], "甲");
  EXPECT_EQ(got["roles"][0]["roleCode"], "AB23");
  // The same library through the resolved spelling of the folder.
  closeRolesDBHandles(dir());
  const json again = parse(GetRoles((moved / "p1").string()));
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(again["roles"].size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(moved / "p1" / "roles.db"));
}

// roles.db with a second name outside the program folder: neither read nor written, whatever it
// holds, and every operation says which file it refused.
TEST_F(RoleStores, AHardLinkedLibraryIsNeverUsed) {
  const fs::path outside = appDir / "outside";
  fs::create_directories(outside);
  // A database of the right shape: the library of another project.
  const fs::path other = appDir / "projects" / "p2";
  fs::create_directories(other);
  {
    auto db = openRolesDB(other.string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE(dbSaveRoles(**db, {makeRole(5, "别处", {"b.jpg"})}).ok());
    closeRolesDBHandles(other.string());
  }
  fs::copy_file(other / "roles.db", outside / "library.db");
  ASSERT_TRUE(writeFile(outside / "notes.txt", std::string(4096, 'n'), 0644).ok());

  const std::pair<const char*, std::function<std::string()>> ops[] = {
      {"GetRoles", [&] { return outcome(GetRoles(dir())); }},
      {"SaveRoles", [&] { return outcome(SaveRoles(dir(), "[]")); }},
      {"SaveFaceEmbeddings",
       [&] { return outcome(SaveFaceEmbeddings(dir(), {FaceEmbedding{"a.jpg", std::vector<float>(512, 0.5f)}})); }},
      {"ManualBindCastToRole", [&] { return outcome(ManualBindCastToRole(dir(), "演员", "新名", 5)); }},
  };
  for (const char* target : {"library.db", "notes.txt"}) {
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(target) + " " + name);
      closeRolesDBHandles(dir());
      fs::remove(project / "roles.db");
      fs::create_hard_link(outside / target, project / "roles.db");
      const std::string before = bytesOf(outside / target);
      const std::string answer = within(op);
      EXPECT_NE(answer, "ok");
      EXPECT_NE(answer.find((project / "roles.db").string()), std::string::npos) << answer;
      EXPECT_EQ(bytesOf(outside / target), before);
      EXPECT_EQ(fs::hard_link_count(outside / target), 2u);
    }
  }
}

// A FIFO, a device, a socket or a folder at a store's name: the call that reads the store answers
// at once with an error naming it, and once a plain store stands there again the same call works
// (nothing of the refused call was left holding the store).
TEST_F(RoleStores, SpecialFilesAtAStoresNameAreRefusedNamingIt) {
  saveRoles({makeRole(1, "甲", {"a.jpg"})});
  struct Store {
    const char* name;
    std::function<void()> restore;  // a plain store of this name
    std::function<std::string()> read;
  };
  const Store stores[] = {
      {"roles.json", [&] { ASSERT_TRUE(writeFile(project / "roles.json", "[]", 0644).ok()); },
       // Read by the import into a library with no roles yet.
       [&] {
         saveRoles({});
         return outcome(GetRoles(dir()));
       }},
      {"face_embeddings.bin", [&] { fs::remove(project / "face_embeddings.bin"); },
       [&] { return outcome(migrateRolesFromFiles(dir())); }},
      {"cast_bindings.json", [&] { ASSERT_TRUE(writeFile(project / "cast_bindings.json", "[]", 0644).ok()); },
       [&] {
         saveRoles({makeRole(1, "甲", {"a.jpg"})});
         return outcome(ManualBindCastToRole(dir(), "演员", "乙", 1));
       }},
      {"roles.db", [&] { fs::remove(project / "roles.db"); }, [&] { return outcome(GetRoles(dir())); }},
  };
  enum Kind { Fifo, Device, Socket, Folder };
  for (const Store& s : stores) {
    for (Kind kind : {Fifo, Device, Socket, Folder}) {
      SCOPED_TRACE(std::string(s.name) + " kind " + std::to_string(kind));
      const fs::path at = project / s.name;
      closeRolesDBHandles(dir());
      if (std::string(s.name) != "roles.db") saveRoles({makeRole(1, "甲", {"a.jpg"})});
      closeRolesDBHandles(dir());
      fs::remove_all(at);
      bool made = false;
      switch (kind) {
        case Fifo:
          made = ::mkfifo(at.c_str(), 0644) == 0;
          break;
        case Device:
          made = ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
          break;
        case Socket: {
          // Bound by a name relative to the working folder (the program folder): a socket's path
          // is short.
          const std::string rel = fs::relative(at, fs::current_path()).string();
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          ASSERT_LT(rel.size(), sizeof(addr.sun_path));
          std::memcpy(addr.sun_path, rel.c_str(), rel.size());
          const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
          if (fd >= 0) ::close(fd);
          break;
        }
        case Folder:
          made = fs::create_directory(at);
          break;
      }
      if (!made) {
        // mknod needs the right to make devices; without it the row is passed over.
        ASSERT_EQ(kind, Device) << std::strerror(errno);
        continue;
      }
      const std::string answer = within(s.read);
      EXPECT_NE(answer, "ok");
      EXPECT_NE(answer.find(at.string()), std::string::npos) << answer;
      fs::remove_all(at);
      s.restore();
      closeRolesDBHandles(dir());
      EXPECT_EQ(within(s.read), "ok");
    }
  }
}

// A project folder every other operation refuses is refused by the reads too, in the same words.
TEST_F(RoleStores, TheReadsRefuseWhatTheSaveRefuses) {
  fs::create_directories(appDir / "outside");
  fs::create_directory_symlink(appDir / "outside", appDir / "projects" / "linked");
  for (const std::string& folder : {std::string(), appDir.string(), (appDir / "projects").string(),
                                    (appDir / "outside").string(), (appDir / "projects" / "linked").string(),
                                    (appDir / "projects" / "p1" / ".." / "p1").string(), std::string("relative/p1")}) {
    SCOPED_TRACE(folder);
    const json refused = parse(SaveRoles(folder, "[]"));
    ASSERT_EQ(refused["success"], false);
    EXPECT_EQ(parse(GetRoles(folder)), refused);
    EXPECT_EQ(parse(GetGarbageClusters(folder)), refused);
  }
  EXPECT_FALSE(fs::exists(appDir / "outside" / "roles.db"));
}

}  // namespace
