// The one way files of places are opened: special files, hard links and links at the last name,
// the files made for tools, and SQLite stores through the folder held open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/file_recovery.h"
#include "core/files.h"
#include "core/process.h"
#include "core/sqlite.h"

#include <sqlite3.h>
#include "tests/support/places.h"
#include "tests/support/test_folder.h"

using namespace q;
using q::testing_support::placeOf;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PlaceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("q-place-files");
    fs::create_directories(dir / "store");
    fs::create_directories(dir / "outside");
    outsideFile = dir / "outside" / "keep.bin";
    std::ofstream(outsideFile) << "outside data";
  }
  void TearDown() override { fs::remove_all(dir); }

  // What stands at the store's name, made by each case.
  enum class Kind { Fifo, Socket, Folder, LinkOut, Device };
  // False when this kind cannot be made here (a device without the right to make one).
  bool plant(Kind k, const fs::path& at) {
    switch (k) {
      case Kind::Fifo:
        return ::mkfifo(at.c_str(), 0600) == 0;
      case Kind::Socket: {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (at.string().size() >= sizeof a.sun_path) return false;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", at.c_str());
        const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        sockets.push_back(s);
        return ok;
      }
      case Kind::Folder:
        return fs::create_directory(at);
      case Kind::LinkOut:
        fs::create_symlink(outsideFile, at);
        return true;
      case Kind::Device:
        return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // as /dev/zero
    }
    return false;
  }
  ~PlaceFiles() override {
    for (int s : sockets) ::close(s);
  }

  fs::path dir, outsideFile;
  std::vector<int> sockets;
};

const char* kindName(int k) {
  static const char* names[] = {"fifo", "socket", "folder", "link out", "device"};
  return names[k];
}

}  // namespace

TEST_F(PlaceFiles, WhatIsNotARegularFileIsRefusedAtOnceNamingIt) {
  using Clock = std::chrono::steady_clock;
  for (int k = 0; k <= static_cast<int>(Kind::Device); ++k) {
    SCOPED_TRACE(kindName(k));
    // The place is reached while a file is there; what stands at the name is swapped in after.
    const fs::path store = dir / "store" / ("s" + std::to_string(k) + ".json");
    std::ofstream(store) << "{}";
    const auto place = placeOf(store);
    fs::remove(store);
    if (!plant(static_cast<Kind>(k), store)) {
      ASSERT_EQ(static_cast<Kind>(k), Kind::Device) << "could not make it";
      continue;  // no right to make a device here
    }
    const auto t0 = Clock::now();
    // Each read, lock and write answers at once, names the file, and leaves the outside as it was.
    auto read = readFile(place, 1 << 20);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message().find(store.string()), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().kind(), ErrorKind::NotFound);
    auto stored = readStore(place, [](std::string_view) { return true; });
    EXPECT_FALSE(stored.ok());
    auto written = writeFile(place, "new", 0600);
    EXPECT_FALSE(written.ok());
    if (!written.ok()) {
      EXPECT_NE(written.error().message().find(store.string()), std::string::npos);
    }
    auto input = toolInput(place);
    EXPECT_FALSE(input.ok());
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(slurp(outsideFile), "outside data");
    EXPECT_EQ(read.error().message().find("/proc/"), std::string::npos) << read.error().message();
  }
  // A FIFO as a store's lock file holds nobody up either.
  const fs::path store = dir / "store" / "locked.json";
  ASSERT_EQ(::mkfifo((dir / "store" / ".locked.json.lock").c_str(), 0600), 0);
  const auto t0 = Clock::now();
  StoreLock lock(placeOf(store));
  EXPECT_FALSE(lock.status().ok());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(PlaceFiles, CapsAndMissingFiles) {
  const fs::path big = dir / "store" / "big.json";
  std::ofstream(big) << std::string(2048, 'x');
  auto r = readFile(placeOf(big), 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "文件过大（上限 1 KB）: " + big.string());
  auto missing = readFile(placeOf(dir / "store" / "none.json"), 1024);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto store = readStore(placeOf(dir / "store" / "none.json"), [](std::string_view) { return true; });
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(store->text);
  EXPECT_EQ(*readFile(placeOf(big), 4096), std::string(2048, 'x'));
}

TEST_F(PlaceFiles, AFileWithASecondNameIsNeverWrittenInPlace) {
  const fs::path store = dir / "store" / "linked.json";
  ASSERT_EQ(::link(outsideFile.c_str(), store.c_str()), 0);
  auto inPlace = writeFile(placeOf(store), "changed", 0600);
  ASSERT_FALSE(inPlace.ok());
  EXPECT_EQ(inPlace.error().message(), "文件有多个硬链接，不能在原处写入: " + store.string());
  EXPECT_EQ(slurp(outsideFile), "outside data");
  // A whole-file replace takes the name for a file of its own.
  ASSERT_TRUE(atomicWriteFile(placeOf(store), "changed", 0600).ok());
  EXPECT_EQ(slurp(store), "changed");
  EXPECT_EQ(slurp(outsideFile), "outside data");
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(PlaceFiles, AFileForAToolHasANameNobodyCanGuessAndOnlyItTakesTheName) {
  const auto folder = placeOf(dir / "store");
  auto a = NewFile::make(folder, "out.mp4");
  auto b = NewFile::make(folder, "out.mp4");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->madeName(), b->madeName());
  EXPECT_EQ(a->madeName().size(), std::string("out..part.mp4").size() + 32);
  EXPECT_EQ(a->madeName().rfind("out.", 0), 0u);
  EXPECT_EQ(fs::path(a->madeName()).extension(), ".mp4");
  EXPECT_EQ(a->shown(), dir / "store" / a->madeName());
  // A tool writes through the name it was handed; the commit renames that file, and no other.
  std::ofstream(a->path()) << "whole";
  fs::create_symlink(outsideFile, dir / "store" / "out.mp4");
  ASSERT_TRUE(a->commit("out.mp4").ok());
  EXPECT_EQ(slurp(dir / "store" / "out.mp4"), "whole");
  EXPECT_FALSE(fs::is_symlink(dir / "store" / "out.mp4"));
  EXPECT_EQ(slurp(outsideFile), "outside data");
  // A file put at the made name meanwhile is not ours: it never takes the final name.
  const fs::path madeB = dir / "store" / b->madeName();
  fs::remove(madeB);
  std::ofstream(madeB) << "planted";
  EXPECT_FALSE(b->commit("out.mp4").ok());
  EXPECT_EQ(slurp(dir / "store" / "out.mp4"), "whole");
  // One not committed goes with its object.
  std::string left;
  {
    auto c = NewFile::make(folder, "x.wav");
    ASSERT_TRUE(c.ok());
    left = c->madeName();
    EXPECT_TRUE(fs::exists(dir / "store" / left));
  }
  EXPECT_FALSE(fs::exists(dir / "store" / left));
}

TEST_F(PlaceFiles, AToolReadsTheFileThatWasCheckedAndItsOutputNamesItAsShown) {
  const fs::path film = dir / "store" / "film.txt";
  std::ofstream(film) << "checked";
  auto input = toolInput(placeOf(film));
  ASSERT_TRUE(input.ok()) << input.error().message();
  EXPECT_EQ(input->shown(), film);
  // The name swapped for a link to outside after the check leads nowhere.
  fs::remove(film);
  fs::create_symlink(outsideFile, film);
  ProcessOptions o;
  o.argv = {"cat", input->path()};
  auto r = runProcess(o);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "checked");
  // A tool's words about the descriptor path are shown with the user's path.
  const std::string said = "Error opening " + input->path() + ": Invalid argument";
  EXPECT_EQ(toolOutputTail(said), "Error opening " + film.string() + ": Invalid argument");
  const auto folder = placeOf(dir / "store");
  EXPECT_EQ(toolOutputTail((folder.path() / "a.mp3").string() + ": x"), (dir / "store" / "a.mp3").string() + ": x");
}

namespace {

const char* kSchema = "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v TEXT NOT NULL);";

Status put(const BeneathPath& file, const std::string& v) {
  return writeStore(
      [&]() -> Result<SqliteDb> {
        auto s = openStoreDatabase(file, kSchema);
        if (!s.ok()) return s.error();
        return std::move(s->db);
      },
      [&](SqliteDb& db) {
        auto st = db.prepare("INSERT OR REPLACE INTO t (k, v) VALUES ('a', ?)");
        if (!st.ok()) return Status(st.error());
        st->bind(1, v);
        return st->run();
      });
}

Result<std::string> get(const BeneathPath& file) {
  auto s = openStoreDatabase(file, kSchema);
  if (!s.ok()) return s.error();
  auto st = s->db.prepare("SELECT v FROM t WHERE k = 'a'");
  if (!st.ok()) return st.error();
  auto row = st->step();
  if (!row.ok()) return row.error();
  return *row ? st->text(0) : std::string();
}

}  // namespace

TEST_F(PlaceFiles, DatabasesGoThroughTheFolderHeldOpen) {
  // The root moved to another disk and linked back: its stores work.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "root");
  const auto file = placeOf(dir / "root" / "auth.db");
  ASSERT_TRUE(put(file, "new").ok());
  auto v = get(placeOf(dir / "root" / "auth.db"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "new");
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "auth.db"));

  // A database with a second name outside is refused before SQLite reads or writes it.
  const fs::path outsideDb = dir / "outside" / "other.db";
  fs::copy_file(dir / "elsewhere" / "auth.db", outsideDb);
  const std::string before = slurp(outsideDb);
  ASSERT_EQ(::link(outsideDb.c_str(), (dir / "store" / "roles.db").c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    Status r;
    if (round == 0) {
      auto got = get(placeOf(dir / "store" / "roles.db"));
      r = got.ok() ? Status() : Status(got.error());
    } else {
      r = put(placeOf(dir / "store" / "roles.db"), "changed");
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(dir.string() + "/store/roles.db"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("/proc/"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(slurp(outsideDb), before);
  fs::remove(dir / "store" / "roles.db");

  // A journal name planted as a second name of an outside file: the write is refused, the outside
  // file keeps its bytes.
  ASSERT_TRUE(put(placeOf(dir / "store" / "app.db"), "one").ok());
  std::ofstream(dir / "outside" / "journal") << "outside journal";
  ASSERT_EQ(::link((dir / "outside" / "journal").c_str(), (dir / "store" / "app.db-journal").c_str()), 0);
  EXPECT_FALSE(put(placeOf(dir / "store" / "app.db"), "two").ok());
  EXPECT_EQ(slurp(dir / "outside" / "journal"), "outside journal");

  // Whatever else stands at the name answers at once and says what it is.
  for (int k = 0; k <= static_cast<int>(Kind::Device); ++k) {
    SCOPED_TRACE(kindName(k));
    // The place is reached while a file is there; what stands at the name is swapped in after.
    const fs::path at = dir / "store" / ("k" + std::to_string(k) + ".db");
    std::ofstream(at) << "";
    const auto place = placeOf(at);
    fs::remove(at);
    if (!plant(static_cast<Kind>(k), at)) continue;  // no right to make a device here
    const auto t0 = std::chrono::steady_clock::now();
    auto got = get(place);
    ASSERT_FALSE(got.ok());
    const std::string said = static_cast<Kind>(k) == Kind::LinkOut ? "链接不可使用: " : "不是普通文件: ";
    EXPECT_NE(got.error().message().find(said + at.string()), std::string::npos) << got.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  EXPECT_EQ(slurp(outsideFile), "outside data");
}

namespace {

// The unix VFS's own calls, watched: a journal's unlink is copied first, and the folder syncs
// that follow are counted, so a test can put back what a power cut after an unsynced unlink
// would bring back.
using UnlinkCall = int (*)(const char*);
using OpenDirectoryCall = int (*)(const char*, int*);
UnlinkCall gUnlink = nullptr;
OpenDirectoryCall gOpenDirectory = nullptr;
std::string gJournalPath, gJournalBytes;
bool gSyncedSinceUnlink = true;

int watchedUnlink(const char* path) {
  const std::string p = path;
  if (p.size() > 8 && p.compare(p.size() - 8, 8, "-journal") == 0) {
    gJournalPath = p;
    gJournalBytes = slurp(p);
    gSyncedSinceUnlink = false;
  }
  return gUnlink(path);
}

int watchedOpenDirectory(const char* path, int* fd) {
  gSyncedSinceUnlink = true;
  return gOpenDirectory(path, fd);
}

}  // namespace

TEST_F(PlaceFiles, ACommitAnsweredIsOnDiskEvenIfTheFolderLosesWhatWasNotSynced) {
  const auto file = placeOf(dir / "store" / "app.db");
  ASSERT_TRUE(put(file, "old").ok());
  sqlite3_vfs* unix = sqlite3_vfs_find("unix");
  ASSERT_NE(unix, nullptr);
  gUnlink = reinterpret_cast<UnlinkCall>(unix->xGetSystemCall(unix, "unlink"));
  gOpenDirectory = reinterpret_cast<OpenDirectoryCall>(unix->xGetSystemCall(unix, "openDirectory"));
  ASSERT_TRUE(gUnlink && gOpenDirectory);
  unix->xSetSystemCall(unix, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(watchedUnlink));
  unix->xSetSystemCall(unix, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(watchedOpenDirectory));
  const Status saved = put(file, "new");
  unix->xSetSystemCall(unix, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(gUnlink));
  unix->xSetSystemCall(unix, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(gOpenDirectory));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_FALSE(gJournalPath.empty()) << "the commit went through no journal";
  // A cut now loses every change of the folder since its last sync: an unsynced unlink brings
  // the journal back, and the next open rolls the commit away.
  if (!gSyncedSinceUnlink) {
    std::ofstream(gJournalPath, std::ios::binary) << gJournalBytes;
  }
  auto v = get(placeOf(dir / "store" / "app.db"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "new");
}
