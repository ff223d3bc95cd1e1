/*
 * Checks the sealing of secrets with a key kept in a file: seal binds a value to a purpose string,
 * and open returns it for that same purpose. The first seal makes the key, and a damaged one is
 * replaced by the next seal, never by opening. The race tests let threads and then processes meet
 * one damaged key and demand that all their values open with the key that remains. Each test works
 * in its own folder, removed at the end.
 */
#include "platform/secret_seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "tests/support/places.h"
#include "tests/support/test_folder.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

namespace {

// The key lives one level down, in dir/k, so tests can put other files straight into dir without
// asideKeys finding them.
class SecretSealerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("seal-test");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path keyFile() const { return dir / "k" / "seal.key"; }
  // The sealer of the key in dir/k, that folder made as the settings folder is.
  SecretSealer sealer() const {
    auto folder = pathBeneath(dir / "k", {}, MakeFolders::All, 0700);
    // A failed ASSERT returns without a value, which a function with a result cannot do, so the
    // failure is thrown.
    if (!folder.ok()) throw std::runtime_error(folder.error().message());
    return SecretSealer(*folder);
  }
  fs::path dir;
};

// "seal.key.damaged-YYYYMMDD-hhmmss", perhaps with "-N" after it.
bool isAsideName(const std::string& name) {
  const std::string prefix = "seal.key.damaged-";
  if (name.rfind(prefix, 0) != 0) return false;
  const std::string t = name.substr(prefix.size());
  // Eight date digits put the dash at index 8 and six time digits end at index 14, which makes 15
  // characters in all.
  if (t.size() < 15 || t[8] != '-') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  if (t.size() == 15) return true;
  // A size of 16 would be a dash with no number after it.
  if (t[15] != '-' || t.size() == 16) return false;
  for (std::size_t i = 16; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return true;
}

// This matches a shorter prefix than isAsideName does, so a badly formed name is still counted
// here and then fails the name check.
std::vector<fs::path> asideKeys(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("seal.key.damaged", 0) == 0) out.push_back(e.path());
  return out;
}

void expectFreshKey(const fs::path& key) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a good 32-byte file fails the regular-file check
  // below.
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

TEST_F(SecretSealerTest, SealsFreshEachTimeAndRefusesTampering) {
  SecretSealer s = sealer();
  auto a = s.seal("secret", "p");
  auto b = s.seal("secret", "p");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // a new nonce each time
  expectFreshKey(keyFile());
  EXPECT_EQ(*s.open(*a, "p").value, "secret");
  EXPECT_FALSE(s.open(*a, "p").legacyPlain);
  // The purpose is part of the seal: a value sealed for "p" gives nothing when opened for "other".
  EXPECT_FALSE(s.open(*a, "other").value);
  std::string t = *a;
  const std::size_t mid = std::string(kSealPrefix).size() + 20;
  // The new character always differs from the old one and is a plain letter, so the damage lies in
  // the content and not in the form of the text.
  t[mid] = t[mid] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(s.open(t, "p").value);
  EXPECT_FALSE(s.open(std::string(kSealPrefix) + "!!!", "p").value);
  EXPECT_FALSE(s.open(kSealPrefix, "p").value);
  // Text without the prefix is handed back unchanged and flagged, which lets a caller tell old
  // plain values from sealed ones.
  auto plain = s.open("legacy text", "p");
  EXPECT_TRUE(plain.legacyPlain);
  EXPECT_EQ(*plain.value, "legacy text");
  auto empty = s.seal("", "p");
  ASSERT_TRUE(empty.ok());
  // An empty secret opens to an empty string, which is not the same as having no value.
  EXPECT_EQ(*s.open(*empty, "p").value, "");
}

// The key's folder is the settings folder, made by its owner: a sealer whose folder is not there
// opens nothing and seals nothing, and makes nothing either.
TEST_F(SecretSealerTest, WithoutItsFolderNothingIsSealedOrMade) {
  // Called without MakeFolders, this names a place in a folder that does not exist and leaves it
  // unmade.
  auto missing = pathBeneath(dir / "k", {});
  ASSERT_TRUE(missing.ok());
  SecretSealer s(*missing);
  auto sealed = s.seal("secret", "p");
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.error().message().find((dir / "k").string()), std::string::npos) << sealed.error().message();
  EXPECT_FALSE(s.open(std::string(kSealPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "p").value);
  EXPECT_FALSE(s.open(std::string(kSealPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "p").failed);
  // Checking dir itself, not just dir/k, shows that no parent folder was made on the way either.
  EXPECT_FALSE(fs::exists(dir));
}

// Whatever stands at the key's name without being a 32-byte regular file opens nothing and is
// left alone by opening; the next seal keeps it aside untouched and seals with a new key.
TEST_F(SecretSealerTest, ADamagedKeyIsKeptAsideAndReplacedByTheNextSeal) {
  // damage puts something at the key's name, and check looks at what was kept under the aside
  // name. They are std::function because the symlink case captures `outside`.
  struct Case {
    const char* name;
    std::function<void(const fs::path& key)> damage;
    std::function<void(const fs::path& aside)> check;
  };
  const fs::path outside = dir / "elsewhere.key";
  const std::vector<Case> cases = {
      {"7 bytes", [](const fs::path& k) { ASSERT_TRUE(writeFile(placeOf(k), "7-bytes", 0600).ok()); },
       [](const fs::path& a) { EXPECT_EQ(*readFile(placeOf(a), kStoreMaxBytes), "7-bytes"); }},
      {"empty", [](const fs::path& k) { ASSERT_TRUE(writeFile(placeOf(k), "", 0600).ok()); },
       [](const fs::path& a) { EXPECT_EQ(fs::file_size(a), 0u); }},
      {"33 bytes", [](const fs::path& k) { ASSERT_TRUE(writeFile(placeOf(k), std::string(33, 'k'), 0600).ok()); },
       [](const fs::path& a) { EXPECT_EQ(*readFile(placeOf(a), kStoreMaxBytes), std::string(33, 'k')); }},
      {"a folder", [](const fs::path& k) { ASSERT_TRUE(makeDirs(k / "inside", 0700).ok()); },
       [](const fs::path& a) { EXPECT_TRUE(fs::is_directory(a / "inside")); }},
      {"a symlink to a 32-byte file",
       [&](const fs::path& k) {
         // The target has exactly the size of a good key, so this case fails unless the link
         // itself is refused.
         ASSERT_TRUE(writeFile(placeOf(outside), std::string(32, 'o'), 0600).ok());
         fs::create_symlink(outside, k);
       },
       [&](const fs::path& a) {
         EXPECT_TRUE(fs::is_symlink(a));
         // The link was moved and its target left as it was, still 32 times 'o'.
         EXPECT_EQ(*readFile(placeOf(outside), kStoreMaxBytes), std::string(32, 'o'));
       }},
      {"a FIFO", [](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); },
       [](const fs::path& a) { EXPECT_TRUE(fs::is_fifo(a)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, since the count of one aside key below would otherwise
    // include those of earlier cases.
    fs::remove_all(dir);
    SecretSealer s = sealer();
    // This value belongs to the key that is removed next. It must stay closed both while the
    // damage stands and after a new key is made.
    auto before = s.seal("old secret", "p");
    ASSERT_TRUE(before.ok());
    fs::remove(keyFile());
    c.damage(keyFile());

    EXPECT_FALSE(s.open(*before, "p").value);
    EXPECT_TRUE(asideKeys(dir / "k").empty());  // opening sets nothing aside

    auto after = s.seal("new secret", "p");
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(*s.open(*after, "p").value, "new secret");
    EXPECT_FALSE(s.open(*before, "p").value);
    expectFreshKey(keyFile());
    const auto aside = asideKeys(dir / "k");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(isAsideName(aside[0].filename().string())) << aside[0];
    c.check(aside[0]);
    // A further seal finds a good key, so the number of aside files stays at one.
    EXPECT_TRUE(s.seal("again", "p").ok());
    EXPECT_EQ(asideKeys(dir / "k").size(), 1u);
  }
}

// Several sealers meet the same damaged key at once: exactly one sets it aside, and none sets
// aside the new key another one made, so every value sealed in the race opens with the key left.
TEST_F(SecretSealerTest, ThreadsRacingOverADamagedKeyEndWithOneNewKey) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir);
    ASSERT_TRUE(makeDirs(dir / "k", 0700).ok());
    ASSERT_TRUE(writeFile(placeOf(keyFile()), "short", 0600).ok());
    // The latch holds the threads until all have built their sealers, so that the seals start
    // close together and really compete.
    std::latch go(kThreads);
    std::vector<Result<std::string>> sealed(kThreads, Error("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        SecretSealer s = sealer();
        go.arrive_and_wait();
        // Each thread writes its own element, so no lock is needed; the joins make the results
        // visible to the test.
        sealed[i] = s.seal("v" + std::to_string(i), "p");
      });
    }
    for (auto& t : threads) t.join();
    SecretSealer s = sealer();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(sealed[i].ok()) << sealed[i].error().message();
      auto opened = s.open(*sealed[i], "p");
      ASSERT_TRUE(opened.value) << "thread " << i << " sealed with a key that was set aside";
      EXPECT_EQ(*opened.value, "v" + std::to_string(i));
    }
    EXPECT_EQ(asideKeys(dir / "k").size(), 1u);
    expectFreshKey(keyFile());
  }
}

TEST_F(SecretSealerTest, ProcessesRacingOverADamagedKeyEndWithOneNewKey) {
  constexpr int kChildren = 6;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir);
    ASSERT_TRUE(makeDirs(dir / "k", 0700).ok());
    ASSERT_TRUE(writeFile(placeOf(keyFile()), "short", 0600).ok());
    int goPipe[2];
    ASSERT_EQ(::pipe(goPipe), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(goPipe[1]);
        // The read returns at end of file, which comes once no process holds the write end. That
        // is why each child closes its own copy first.
        char c;
        (void)!::read(goPipe[0], &c, 1);  // all start when the parent closes its end
        auto v = sealer().seal("child" + std::to_string(i), "p");
        // _exit leaves without running the fixture's teardown, which would delete the folder under
        // the parent and the other children.
        _exit(v.ok() && writeFile(placeOf(dir / ("sealed-" + std::to_string(i))), *v, 0600).ok() ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(goPipe[0]);
    ::close(goPipe[1]);
    // With the gate now open the parent seals as well, as a seventh competitor.
    auto mine = sealer().seal("parent", "p");
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SecretSealer s = sealer();
    ASSERT_TRUE(mine.ok());
    // value_or turns a missing value into readable text, so a failure is printed rather than an
    // empty optional dereferenced.
    EXPECT_EQ(s.open(*mine, "p").value.value_or("<none>"), "parent");
    for (int i = 0; i < kChildren; ++i) {
      // Children share no memory with the parent, so their sealed values come back through files.
      auto v = readFile(placeOf(dir / ("sealed-" + std::to_string(i))), kStoreMaxBytes);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(s.open(*v, "p").value.value_or("<none>"), "child" + std::to_string(i));
    }
    EXPECT_EQ(asideKeys(dir / "k").size(), 1u);
    expectFreshKey(keyFile());
  }
}
