// The writing stores when their name holds no file: a FIFO, a device, a socket or a folder. Every
// call answers at once with an error naming the file, leaves it as it is and holds no lock, so the
// saves after it go through.
#include <sys/stat.h>

#include <functional>

#include "tests/library/special_files.h"
#include "tests/writing/writing_support.h"

using namespace q;
namespace fs = std::filesystem;

namespace {

// Holds the table of the four writing stores, each with its path and its calls ready to run, so
// that one loop can put every kind of special file in the place of every store.
class WritingSpecialFiles : public q::testing::WritingTest {
 protected:
  struct Store {
    const char* file;
    fs::path at;
    // The operation's name, for messages, and the call with its arguments already bound.
    std::vector<std::pair<const char*, std::function<std::string()>>> calls;
    std::function<std::string()> save;  // a save that succeeds once the file is gone
  };
  std::vector<Store> stores() {
    const std::string dir = project.string();
    const fs::path account = cfgDir / "users" / "u1";
    // Binds a call to be run later. The arguments are captured by copy, because `dir` is a local
    // of stores() and is gone by the time the calls run.
    auto c = [this](auto&&... a) { return [this, a...] { return call(a...); }; };
    // The calls that take an index pass 0 though no version is stored: the file must be refused
    // before the index matters.
    return {
        {"copywriting_versions.json",
         project / "copywriting_versions.json",
         {{"LoadCopywritingVersions", c("LoadCopywritingVersions", dir)},
          {"SaveCopywritingVersion", c("SaveCopywritingVersion", dir, "c", "{}", "zh")},
          {"UpdateCopywritingVersionContent", c("UpdateCopywritingVersionContent", dir, 0, "c2")},
          {"UpdateCopywritingVersionChat", c("UpdateCopywritingVersionChat", dir, 0, R"({"chatMessages":[]})")},
          {"DeleteCopywritingVersion", c("DeleteCopywritingVersion", dir, 0)}},
         c("SaveCopywritingVersion", dir, "c", "{}", "zh")},
        {"script_versions.json",
         project / "script_versions.json",
         {{"LoadScriptVersions", c("LoadScriptVersions", dir)},
          {"SaveScriptVersion", c("SaveScriptVersion", dir, "s", "zh")},
          {"UpdateScriptVersion", c("UpdateScriptVersion", dir, 0, "s2", "en")},
          {"SetScriptVersionVoice", c("SetScriptVersionVoice", dir, 0, "v")},
          {"DeleteScriptVersion", c("DeleteScriptVersion", dir, 0)}},
         c("SaveScriptVersion", dir, "s", "zh")},
        {"copywriting_chat.json",
         project / "copywriting_chat.json",
         {{"LoadCopywritingChat", c("LoadCopywritingChat", dir)},
          {"SaveCopywritingChat", c("SaveCopywritingChat", dir, R"({"chatMessages":[]})")}},
         c("SaveCopywritingChat", dir, R"({"chatMessages":[]})")},
        {"inspiration_conversations.json",
         account / "inspiration_conversations.json",
         {{"LoadInspirationConversations", c("LoadInspirationConversations", "u1")},
          {"SaveInspirationConversations", c("SaveInspirationConversations", "u1", "[]")}},
         c("SaveInspirationConversations", "u1", "[]")},
    };
  }
};

}  // namespace

TEST_F(WritingSpecialFiles, EachCallAnswersAtOnceNamingTheFileAndHoldsNoLock) {
  // The folders are made beforehand, since a special file needs an existing parent and is placed
  // there before any save could make one.
  fs::create_directories(project);
  fs::create_directories(cfgDir / "users" / "u1");
  for (const auto& kind : q::testing::specialKinds()) {
    for (const auto& store : stores()) {
      SCOPED_TRACE(std::string(kind.name) + " at " + store.file);
      if (!q::testing::makeSpecial(kind.kind, store.at)) {
        // Only a device may fail to be made, as that takes a privilege the test may lack. For any
        // other kind it is a failure, so that no case is skipped unnoticed.
        ASSERT_EQ(kind.kind, q::testing::Special::Device) << "could not make it";
        continue;  // no right to make a device node here
      }
      struct stat before {};
      // lstat looks at the name itself. The inode and the type bits are kept, to compare after all
      // the calls.
      ASSERT_EQ(::lstat(store.at.c_str(), &before), 0);
      for (const auto& [name, run] : store.calls) {
        // Opening a FIFO can block until its other end is opened, so a call may hang instead of
        // failing. answerOf() then gives no value, which fails the test here.
        const auto text = q::testing::answerOf(run);
        ASSERT_TRUE(text.has_value()) << name << " did not answer";
        const json r = json::parse(*text);
        EXPECT_EQ(r["success"], false) << name << ": " << r;
        EXPECT_NE(r.value("error", "").find("不是普通文件: " + store.at.string()), std::string::npos) << name << ": " << r;
        // Asked after each call, not once at the end, so that a failure names the operation that
        // kept the lock.
        EXPECT_TRUE(q::testing::storeLockFree(store.at)) << name;
      }
      // Nothing was put in its place or aside.
      struct stat after {};
      ASSERT_EQ(::lstat(store.at.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      // A special file is not handled as a damaged one: it is refused where it stands, not moved
      // aside.
      EXPECT_TRUE(setAside.empty());
      // Once it is gone, a save goes through: no lock was left held.
      q::testing::removeSpecial(store.at);
      // Run through answerOf() again, since a lock left held could make this save wait rather than
      // fail.
      const auto saved = q::testing::answerOf(store.save);
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(json::parse(*saved)["success"], true) << *saved;
      // This time it removes the file just saved, so that the next kind can be made under the same
      // name.
      q::testing::removeSpecial(store.at);
    }
  }
}

TEST_F(WritingSpecialFiles, AVersionFilePastItsBoundIsRefusedAndStays) {
  struct Case {
    const char* file;
    std::uintmax_t bytes;  // one past the file's bound
    std::function<std::string()> load, save;
  };
  const std::string dir = project.string();
  // Each size is the bound plus one byte: 64 << 20 is 67108864, so the chat file gets 67108865
  // bytes.
  const std::vector<Case> cases = {
      {"copywriting_versions.json", (std::uintmax_t{256} << 20) + 1, [&] { return call("LoadCopywritingVersions", dir); },
       [&] { return call("SaveCopywritingVersion", dir, "c", "{}", "zh"); }},
      {"script_versions.json", (std::uintmax_t{64} << 20) + 1, [&] { return call("LoadScriptVersions", dir); },
       [&] { return call("SaveScriptVersion", dir, "s", "zh"); }},
      {"copywriting_chat.json", (std::uintmax_t{64} << 20) + 1, [&] { return call("LoadCopywritingChat", dir); },
       [&] { return call("SaveCopywritingChat", dir, "{}"); }},
  };
  fs::create_directories(project);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = project / c.file;
    // A sparse file: its size is all that is looked at before it is refused.
    { std::ofstream(file) << "["; }
    // Grows the one-byte file to its full size without writing the rest, which reads as zeros.
    fs::resize_file(file, c.bytes);
    // Takes the extra byte off and turns the bound into the message's unit: 268435457 - 1 is
    // 268435456, and shifted right by 20 that is 256, so "256 MB".
    const std::string mb = std::to_string((c.bytes - 1) >> 20) + " MB";
    // The save is refused as well, though its own text is tiny: the bound applies to the file
    // already stored, even for the chat, whose save replaces the whole text.
    for (const auto& run : {c.load, c.save}) {
      const json r = json::parse(run());
      EXPECT_EQ(r["success"], false) << r;
      EXPECT_NE(r.value("error", "").find("文件过大（上限 " + mb + "）: " + file.string()), std::string::npos) << r;
    }
    // The content, "[" and zeros, would not parse, yet the file must be neither cut, replaced nor
    // set aside as damaged: being too large is an error of its own that leaves it alone.
    EXPECT_EQ(fs::file_size(file), c.bytes);
    EXPECT_TRUE(setAside.empty());
    fs::remove(file);
  }
}
