// Stored files under two processes, damage and read errors.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/places.h"
#include "core/file_recovery.h"
#include "core/files.h"
#include "core/sqlite.h"
#include "tests/support/in_processes.h"
#include "tests/support/test_folder.h"

using namespace q;
using q::testing_support::inProcesses;

namespace {

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing_support::freshTestFolder("q-stores");
    ASSERT_TRUE(makeDirs(dir, 0700).ok());
    setSetAsideListener([this](const fs::path& file, const fs::path& keptAs) {
      told.emplace_back(file.string(), keptAs.string());
    });
  }
  void TearDown() override {
    setSetAsideListener(nullptr);
    fs::remove_all(dir);
  }
  std::vector<std::string> copiesOf(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(name + ".damaged-", 0) == 0) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
  std::vector<std::pair<std::string, std::string>> told;
};

std::chrono::system_clock::time_point at(int year, int mon, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

// A child forked beside another thread may start with a lock that thread held and wait for it
// forever (it hung two-process tests on loaded machines); the helper refuses instead.
TEST(InProcesses, ForkOnlyWithoutOtherThreads) {
  std::promise<void> end;
  std::thread other([ended = end.get_future()] { ended.wait(); });
  bool forked = true;
  EXPECT_NONFATAL_FAILURE(forked = inProcesses(1, [](int) { return true; }), "other thread(s) still run");
  EXPECT_FALSE(forked);
  end.set_value();
  other.join();
  EXPECT_TRUE(inProcesses(2, [](int) { return true; }));
}

TEST_F(StoresTest, ReadModifyWritesOfTwoProcessesLoseNothing) {
  const fs::path counter = dir / "counter.json";
  ASSERT_TRUE(atomicWriteFile(counter, "0", 0600).ok());
  constexpr int kEach = 150;
  ASSERT_TRUE(inProcesses(2, [&](int) {
    for (int i = 0; i < kEach; ++i) {
      StoreLock lock(counter);
      auto text = readFile(counter);
      if (!text.ok()) return false;
      if (!atomicWriteFile(counter, std::to_string(std::stoi(*text) + 1), 0600).ok()) return false;
    }
    return true;
  }));
  EXPECT_EQ(*readFile(counter), std::to_string(2 * kEach));
}

TEST_F(StoresTest, DatabaseWrittenByTwoProcessesStaysWhole) {
  const fs::path file = dir / "auth.db";
  const std::string schema = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
  constexpr int kThreads = 6, kEach = 60;
  // Each write opens its own connection, as the sign-in stores do: an open in one thread must not
  // drop the locks another thread's connection holds. Twelve writers on a loaded machine can wait
  // longer than the stores' few seconds for their turn; what is checked is whole data, not waiting.
  constexpr int kPatientMs = 120000;
  ASSERT_TRUE(inProcesses(2, [&](int proc) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto db = openStoreDatabase(file, schema, kPatientMs);
          if (!db.ok()) {
            ++failed;
            continue;
          }
          auto st = db->db.prepare("INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)");
          if (!st.ok()) {
            ++failed;
            continue;
          }
          st->bind(1, std::to_string(proc) + "-" + std::to_string(t) + "-" + std::to_string(i))
              .bind(2, std::string(300, 'v'));
          if (!st->run().ok()) ++failed;
        }
      });
    }
    for (auto& th : threads) th.join();
    return failed == 0;
  }));
  auto db = openStoreDatabase(file, schema);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(db->keptAs.empty());
  auto check = db->db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->text(0), "ok");
  auto count = db->db.prepare("SELECT COUNT(*) FROM kv");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->int64(0), 2 * kThreads * kEach);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoresTest, DamagedDatabaseIsSetAsideAndANewOneBegins) {
  const std::string schema = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
  // Not a database at all, and a database with a page overwritten in the middle.
  const fs::path garbage = dir / "app.db";
  ASSERT_TRUE(writeFile(garbage, std::string(8192, 'x'), 0600).ok());
  const fs::path torn = dir / "roles.db";
  {
    auto db = openStoreDatabase(torn, schema);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->db.exec("BEGIN").ok());
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(db->db.exec("INSERT INTO kv VALUES ('k" + std::to_string(i) + "', '" + std::string(200, 'v') + "')").ok());
    ASSERT_TRUE(db->db.exec("COMMIT").ok());
  }
  {
    auto bytes = *readFile(torn);
    ASSERT_GT(bytes.size(), 40000u);
    for (std::size_t i = 4096 * 3; i < 4096 * 5; ++i) bytes[i] = static_cast<char>(i * 7);
    // A new file, as another process or a crash leaves it: this process has not checked it yet.
    ASSERT_TRUE(atomicWriteFile(torn, bytes, 0600).ok());
  }
  for (const fs::path& file : {garbage, torn}) {
    SCOPED_TRACE(file.string());
    told.clear();
    auto db = openStoreDatabase(file, schema);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_FALSE(db->keptAs.empty());
    EXPECT_EQ(db->keptAs.parent_path(), dir);
    EXPECT_EQ(copiesOf(file.filename().string()), std::vector<std::string>{db->keptAs.filename().string()});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, file.string());
    EXPECT_EQ(told[0].second, db->keptAs.string());
    EXPECT_TRUE(db->db.exec("INSERT INTO kv VALUES ('new', 'works')").ok());
  }
  // The new one is checked no more and not set aside again.
  told.clear();
  auto again = openStoreDatabase(garbage, schema);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->keptAs.empty());
  EXPECT_TRUE(told.empty());
}

// One copy sets the store aside (another program's shape) while another copy writes: a write
// answered as saved never lands in a file after it was set aside, and every one lands somewhere.
TEST_F(StoresTest, ASetAsideUnderAWriterInAnotherProcessLosesNoAcknowledgedWrite) {
  const fs::path file = dir / "roles.db";
  const std::string schema =
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS meta (k TEXT, v TEXT)";
  constexpr int kWrites = 500, kBreaks = 60;
  const fs::path acks = dir / "acks.txt", asides = dir / "asides.txt";
  auto countIn = [](const fs::path& db) -> long long {
    auto d = SqliteDb::open(db, {.readOnly = true});
    if (!d.ok()) return -1;
    auto st = d->prepare("SELECT COUNT(*) FROM kv");
    if (!st.ok() || !st->step().ok()) return -1;
    return st->int64(0);
  };
  ASSERT_TRUE(openStoreDatabase(file, schema).ok());
  setSetAsideListener(nullptr);
  ASSERT_TRUE(inProcesses(2, [&](int proc) {
    std::ofstream out(proc == 0 ? acks : asides);
    int keptCopies = 0;
    auto open = [&]() -> Result<SqliteDb> {
      auto db = openStoreDatabase(file, schema, 60000);
      if (!db.ok()) return db.error();
      // A copy set aside by this open: how many rows it held when it went. Only the newest copies
      // stay, so each is kept under a second name of the test's as soon as it is told.
      if (!db->keptAs.empty()) {
        const fs::path kept = dir / ("kept-" + std::to_string(proc) + "-" + std::to_string(++keptCopies) + ".db");
        if (::link(db->keptAs.c_str(), kept.c_str()) == 0) out << "aside " << kept.string() << " " << countIn(kept) << std::endl;
      }
      return std::move(db->db);
    };
    if (proc == 0) {
      for (int i = 0; i < kWrites; ++i) {
        Status s = writeStore(open, [i](SqliteDb& db) {
          return db.exec("INSERT INTO kv (key, value) VALUES ('w" + std::to_string(i) + "', 'v')");
        });
        if (s.ok()) out << "ack w" << i << std::endl;
      }
      return true;
    }
    for (int b = 0; b < kBreaks; ++b) {
      // Another program's shape, made through SQLite's own locks; the next open sets it aside.
      (void)writeStore(open, [](SqliteDb& db) { return db.exec("ALTER TABLE meta RENAME COLUMN v TO zz"); });
      (void)open();
    }
    return true;
  }));
  std::set<std::string> acked;
  std::vector<std::pair<fs::path, long long>> aside;
  for (const fs::path& f : {acks, asides}) {
    std::ifstream in(f);
    std::string what, a;
    long long n = 0;
    while (in >> what >> a) {
      if (what == "ack") acked.insert(a);
      else if (in >> n) aside.emplace_back(a, n);
    }
  }
  EXPECT_GT(acked.size(), kWrites / 2u);
  EXPECT_GT(aside.size(), 0u);
  std::set<std::string> found;
  std::vector<fs::path> files = {file};
  for (const auto& [f, n] : aside) files.push_back(f);
  for (const auto& [f, n] : aside) EXPECT_EQ(countIn(f), n) << f << ": written after it was set aside";
  for (const auto& f : files) {
    auto d = SqliteDb::open(f, {.readOnly = true});
    ASSERT_TRUE(d.ok());
    auto st = d->prepare("SELECT key FROM kv");
    if (!st.ok() && fs::file_size(f) == 0) continue;  // a new store set aside before it held anything
    ASSERT_TRUE(st.ok()) << f << ": " << st.error().message();
    while (*st->step()) found.insert(st->text(0));
  }
  for (const auto& k : acked) EXPECT_TRUE(found.count(k)) << k << " was answered as saved and is nowhere";
}

// A file of an older or newer program: a table of that name with other columns. The schema's own
// statements could never work on it, so it goes aside like a damaged one; more columns are fine.
TEST_F(StoresTest, ADatabaseOfAnotherShapeIsSetAsideAndANewOneBegins) {
  const std::string schema =
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS meta (k TEXT, v TEXT); SELECT sum(length(value)) FROM kv";
  struct Case {
    const char* name;
    const char* made;  // what the other program left
    bool setAside;
  } cases[] = {
      {"other.db", "CREATE TABLE kv (zz INTEGER)", true},
      {"half.db", "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT); CREATE TABLE meta (k TEXT)", true},
      {"newer.db", "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT, extra INTEGER); INSERT INTO kv VALUES ('a','b',1)",
       false},
      {"partial.db", "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)", false},  // meta made now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    {
      auto made = SqliteDb::open(file);
      ASSERT_TRUE(made.ok());
      ASSERT_TRUE(made->exec(c.made).ok());
    }
    told.clear();
    auto db = openStoreDatabase(file, schema);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(!db->keptAs.empty(), c.setAside);
    EXPECT_EQ(told.size(), c.setAside ? 1u : 0u);
    EXPECT_TRUE(db->db.exec("INSERT INTO kv (key, value) VALUES ('new', 'works'); INSERT INTO meta VALUES ('a', 'b')").ok());
    if (c.setAside) {
      EXPECT_EQ(copiesOf(c.name), std::vector<std::string>{db->keptAs.filename().string()});
      auto again = openStoreDatabase(file, schema);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(again->keptAs.empty());
    }
  }
}

TEST_F(StoresTest, ReadsTellMissingDamagedAndUnreadableApart) {
  const fs::path good = dir / "good.json", damaged = dir / "damaged.json", unreadable = dir / "unreadable.json";
  ASSERT_TRUE(writeFile(good, "{\"a\":1}", 0600).ok());
  ASSERT_TRUE(writeFile(damaged, "{\"a\":", 0600).ok());
  ASSERT_TRUE(makeDirs(unreadable, 0700).ok());  // a read of it fails, as a file of EIO or EACCES does

  auto r = readJsonStore(testing_support::placeOf(good));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, std::optional<std::string>("{\"a\":1}"));
  EXPECT_TRUE(r->keptAs.empty());

  r = readJsonStore(testing_support::placeOf(dir / "missing.json"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->text);
  EXPECT_TRUE(r->keptAs.empty());

  r = readJsonStore(testing_support::placeOf(damaged));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->text);
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_EQ(*readFile(r->keptAs), "{\"a\":");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second, r->keptAs.string());

  r = readJsonStore(testing_support::placeOf(unreadable));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(fs::is_directory(unreadable));
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(StoresTest, ACopyMadeAfterTheClockWentBackIsKept) {
  const fs::path p = dir / "settings.json";
  // Three copies in December, then the clock is set back to March.
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(atomicWriteFile(p, "{damaged " + std::to_string(i), 0600).ok());
    made.push_back(keepDamagedAside(p, 3, at(2026, 12, 10 + i, 12)));
  }
  ASSERT_TRUE(atomicWriteFile(p, "{damaged last", 0600).ok());
  const fs::path last = keepDamagedAside(p, 3, at(2026, 3, 1, 12));
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(*readFile(last), "{damaged last");
  EXPECT_EQ(last.filename().string(), "settings.json.damaged-20260301-120000-4");
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_TRUE(fs::exists(made[1]) && fs::exists(made[2]));
  // The same goes for files moved aside.
  ASSERT_TRUE(atomicWriteFile(p, "moved", 0600).ok());
  auto moved = setAsideDamaged(p, at(2025, 1, 1, 0));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->filename().string(), "settings.json.damaged-20250101-000000-5");
}
