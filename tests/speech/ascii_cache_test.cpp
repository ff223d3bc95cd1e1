// The ASCII path cache with injected base folders, the cached model and recording copies, and
// copyFile.
#include <sys/stat.h>
#include <utime.h>

#include "speech/ascii_cache.h"
#include "speech/copy_file.h"
#include "speech/parsers.h"
#include "tests/speech/speech_support.h"

namespace q::testing {
namespace {

using AsciiCache = SpeechTest;

// The name must match the one the cache gives its own folder, since tests both plant entries under
// it and compare the answer with it. It ends in the effective user id, so two users sharing one
// base get different folders.
std::string cacheName() { return "quimbrel-asr-cache-" + std::to_string(::geteuid()); }

// Gives 0 when the path cannot be read, so two missing paths would compare equal. Equal numbers
// mean a shared file only within one file system.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Plants both the int8 and the full model, with different contents, so a test can see which one
// was picked, and a README that must be left out. An ASSERT that fails in here ends only this
// helper, not the calling test.
void makeParaformer(const fs::path& dir) {
  fs::create_directories(dir);
  ASSERT_TRUE(writeText(dir / "tokens.txt", "tokens", 0644).ok());
  ASSERT_TRUE(writeText(dir / "model.int8.onnx", "int8 model", 0644).ok());
  ASSERT_TRUE(writeText(dir / "model.onnx", "full model", 0644).ok());
  ASSERT_TRUE(writeText(dir / "README.md", "not copied", 0644).ok());
}

TEST_F(AsciiCache, SpoiltBasesAreSkipped) {
  // This base exists and can be written; only its non-ASCII path rules it out.
  const fs::path chinese = appDir / "临时";
  // Each of the other bases gets one defect at the exact place where the cache folder would go: a
  // plain file, a foreign owner, a link, or write access for others.
  const fs::path withFile = appDir / "b-file", otherUser = appDir / "b-other", withLink = appDir / "b-link",
                 openToAll = appDir / "b-open", good = appDir / "b-good";
  for (const auto& d : {chinese, withFile, otherUser, withLink, openToAll, good}) fs::create_directories(d);
  touchFile(withFile / cacheName());
  fs::create_directories(otherUser / cacheName());
  // Only root can give a folder to another user. Any other account makes the folder writable for
  // everyone instead, so the base is spoilt either way.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((otherUser / cacheName()).c_str(), 65534, 65534), 0);
  } else {
    ::chmod((otherUser / cacheName()).c_str(), 0777);
  }
  fs::create_directories(appDir / "elsewhere");
  // The link leads to a real folder, so a check that follows links would accept it.
  fs::create_directory_symlink(appDir / "elsewhere", withLink / cacheName());
  // The mode is set by chmod because mkdir filters its mode through the umask: a umask of 022
  // would turn 0775 into 0755 and remove the very group write bit this base is meant to have.
  fs::create_directories(openToAll / cacheName());
  ::chmod((openToAll / cacheName()).c_str(), 0775);
  // The good base comes last, so getting it as the answer shows that each one before it was tried
  // and passed over.
  setAsciiCacheBasesForTesting(std::vector<std::string>{"", (appDir / "missing").string(), chinese.string(),
                                                        withFile.string(), otherUser.string(), withLink.string(),
                                                        openToAll.string(), good.string()});
  auto dir = getAsciiCacheDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, (good / cacheName()).string());
  struct stat st {};
  // lstat looks at the entry itself, so a link in place of the folder would not pass with its
  // target's mode.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing was written into the spoilt places, and no write-test file stays behind.
  EXPECT_TRUE(fs::is_empty(appDir / "elsewhere"));
  for (const auto& e : fs::directory_iterator(good)) EXPECT_EQ(e.path().filename().string(), cacheName());
}

TEST_F(AsciiCache, NoUsableBaseIsAnErrorForTheRestOfTheProcess) {
  const fs::path chinese = appDir / "用户";
  fs::create_directories(chinese);
  setAsciiCacheBasesForTesting(std::vector<std::string>{chinese.string(), (appDir / "missing").string()});
  auto dir = getAsciiCacheDir();
  ASSERT_FALSE(dir.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; whatever
  // follows the prefix is left open.
  EXPECT_EQ(dir.error().message().rfind("未找到可写的 ASCII 临时目录", 0), 0u);
  // The second base now exists, yet the search still fails: the first failure is remembered rather
  // than the bases being tried again.
  fs::create_directories(appDir / "missing");
  EXPECT_FALSE(getAsciiCacheDir().ok());
  // A pure-ASCII model needs no cache; a Chinese one fails with the search's message.
  makeParaformer(appDir / "m");
  // The path comes back unchanged, and this works although the cache folder search has already
  // failed.
  auto plain = prepareAsciiModel((appDir / "m").string(), "paraformer");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->path, (appDir / "m").string());
  makeParaformer(chinese / "m");
  // Comparing whole messages shows that the search's error is handed on without anything added.
  EXPECT_EQ(prepareAsciiModel((chinese / "m").string(), "paraformer").error().message(), dir.error().message());
}

TEST_F(AsciiCache, ChineseModelIsLinkedOnceAndRenewedWhenTouched) {
  const fs::path model = appDir / "模型" / "paraformer";
  makeParaformer(model);
  auto first = prepareAsciiModel(model.string(), "paraformer");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // For a model, the clean-up leaves the cached folder in place: it is listed just below and
  // handed out again later. A recording's clean-up deletes its copy.
  first->cleanup();
  EXPECT_EQ(fs::path(first->path).filename().string().rfind("model-", 0), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(first->path)) names.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no fixed order.
  std::sort(names.begin(), names.end());
  // With both models present the int8 one is taken and model.onnx is left out, as is the README.
  EXPECT_EQ(names, (std::vector<std::string>{"model.int8.onnx", "tokens.txt"}));
  // Same volume: hard links, no copying.
  EXPECT_EQ(inodeOf(fs::path(first->path) / "tokens.txt"), inodeOf(model / "tokens.txt"));
  auto again = prepareAsciiModel(model.string(), "paraformer");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->path, first->path);
  // A zipformer with a part missing names it.
  fs::create_directories(appDir / "模型" / "zip");
  // Three of the four zipformer files are there, so the message can only be about the joiner.
  touchFile(appDir / "模型" / "zip" / "tokens.txt");
  touchFile(appDir / "模型" / "zip" / "encoder.onnx");
  touchFile(appDir / "模型" / "zip" / "decoder.onnx");
  EXPECT_EQ(prepareAsciiModel((appDir / "模型" / "zip").string(), "zipformer").error().message(), "joiner.onnx 缺失");
  // The cache still holds its own link to the int8 model, since deleting one name of a file leaves
  // the others. The error therefore shows that the source folder is looked at on each call.
  fs::remove(model / "model.int8.onnx");
  fs::remove(model / "model.onnx");
  EXPECT_EQ(prepareAsciiModel(model.string(), "paraformer").error().message(), "paraformer 模型 .onnx 文件缺失");
}

TEST_F(AsciiCache, CopiesAcrossVolumesCarryTheTimeAndAreRenewed) {
  // /dev/shm is another file system: links fail there and the cache copies.
  struct stat shm {}, here {};
  // Hard links cannot cross file systems, so the copy path is reached only when the two device
  // numbers differ.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(appDir.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system for the copy path";
  }
  // This folder lies outside appDir, so the test has to remove it itself at the end. The process
  // id keeps runs at the same time apart.
  const fs::path base = fs::path("/dev/shm") / ("quimbrel-test-" + std::to_string(::getpid()));
  fs::create_directories(base);
  setAsciiCacheBasesForTesting(std::vector<std::string>{base.string()});
  const fs::path model = appDir / "模型";
  makeParaformer(model);
  auto first = prepareAsciiModel(model.string(), "paraformer");
  ASSERT_TRUE(first.ok()) << first.error().message();
  const fs::path cached = fs::path(first->path) / "model.int8.onnx";
  EXPECT_NE(inodeOf(cached), inodeOf(model / "model.int8.onnx"));
  EXPECT_EQ(*readText(cached), "int8 model");
  // Kept so that a cached file replaced by a new one would show up as a different inode.
  const ino_t copied = inodeOf(cached);
  ASSERT_TRUE(prepareAsciiModel(model.string(), "paraformer").ok());
  EXPECT_EQ(inodeOf(cached), copied);  // reused, not copied again
  // Changed and touched: the next preparation replaces the copy.
  ASSERT_TRUE(writeText(model / "model.int8.onnx", "new int8!!", 0644).ok());
  // Old and new contents are both 10 bytes long, so size cannot reveal the change. The time is set
  // far ahead because a plain rewrite could fall in the same second as the first write.
  struct utimbuf later {1900000000, 1900000000};
  ASSERT_EQ(::utime((model / "model.int8.onnx").c_str(), &later), 0);
  ASSERT_TRUE(prepareAsciiModel(model.string(), "paraformer").ok());
  EXPECT_EQ(*readText(cached), "new int8!!");
  // A recording copy is removed by its clean-up.
  touchFile(appDir / "录音.wav", "RIFF");
  auto wav = prepareAsciiWav((appDir / "录音.wav").string());
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(fs::path(wav->path).filename().string().rfind("wav-", 0), 0u);
  EXPECT_TRUE(fs::exists(wav->path));
  wav->cleanup();
  EXPECT_FALSE(fs::exists(wav->path));
  fs::remove_all(base);
}

TEST_F(AsciiCache, RecordingCopiesAndCachedFiles) {
  touchFile(appDir / "a.wav", "RIFF");
  auto plain = prepareAsciiWav((appDir / "a.wav").string());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->path, (appDir / "a.wav").string());
  // The path is the caller's own recording here, not a copy, so the clean-up must leave it alone.
  plain->cleanup();
  EXPECT_TRUE(fs::exists(appDir / "a.wav"));
  touchFile(appDir / "视频" / "a.wav", "RIFF data");
  auto copy = prepareAsciiWav((appDir / "视频" / "a.wav").string());
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(isPureAscii(copy->path));
  EXPECT_EQ(*readText(copy->path), "RIFF data");
  copy->cleanup();
  EXPECT_FALSE(fs::exists(copy->path));
  EXPECT_TRUE(fs::exists(appDir / "视频" / "a.wav"));
  auto missing = ensureCachedFile((appDir / "none").string(), appDir.string(), "x");
  EXPECT_EQ(missing.error().message().rfind("读取源文件信息失败: ", 0), 0u);
}

TEST_F(AsciiCache, CopyFile) {
  touchFile(appDir / "empty", "");
  touchFile(appDir / "long", "a much longer old target");
  // An empty source is valid, and the longer target must be cut to length zero rather than keep
  // its old bytes.
  ASSERT_TRUE(copyFile((appDir / "empty").string(), (appDir / "long").string()).ok());
  EXPECT_EQ(fs::file_size(appDir / "long"), 0u);
  std::string big(200000, '\0');
  // The bytes run 0, 7, 14 and so on modulo 256, so every byte value occurs, zeros included. The
  // 300000-byte target is longer than the 200000-byte source, so a leftover tail would show too.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  touchFile(appDir / "big", big);
  touchFile(appDir / "target", std::string(300000, 'x'));
  ASSERT_TRUE(copyFile((appDir / "big").string(), (appDir / "target").string()).ok());
  EXPECT_EQ(*readText(appDir / "target"), big);
  // The source itself, by its own name or through a hard link, is never truncated.
  EXPECT_FALSE(copyFile((appDir / "big").string(), (appDir / "big").string()).ok());
  fs::create_hard_link(appDir / "big", appDir / "big-link");
  // The two names differ, so comparing paths would not catch this; truncating the target would
  // empty the source.
  auto same = copyFile((appDir / "big").string(), (appDir / "big-link").string());
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message().rfind("源文件与目标文件相同", 0), 0u);
  EXPECT_EQ(*readText(appDir / "big"), big);
  // A missing source must be noticed before the target is created.
  EXPECT_FALSE(copyFile((appDir / "none").string(), (appDir / "t2").string()).ok());
  EXPECT_FALSE(fs::exists(appDir / "t2"));
  // What is not a regular file, as the source or as the target, is refused at once naming it.
  SpecialPlanter planter;
  for (Special kind : allSpecials()) {
    SCOPED_TRACE(specialName(kind));
    const fs::path at = appDir / "special";
    // A device is the one kind that may fail to be made, for lack of rights, and is then skipped;
    // for any other kind it is a test failure.
    if (!planter.plant(kind, at)) {
      ASSERT_EQ(kind, Special::Device) << "could not make it";
      continue;
    }
    // Opening some special files, such as a FIFO with no one at the other end, can block for good.
    // The time bound turns that into a failed test instead of a hung run.
    const auto answers = answerWithinBound([&] {
      return std::vector<Status>{copyFile(at.string(), (appDir / "t3").string()),
                                 copyFile((appDir / "big").string(), at.string())};
    });
    ASSERT_TRUE(answers) << "still waiting on it";
    for (const auto& s : *answers) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().message().find(at.string()), std::string::npos) << s.error().message();
    }
    EXPECT_FALSE(fs::exists(appDir / "t3"));
    // The next kind is planted at the same path, so it has to be free again.
    fs::remove_all(at);
  }
}

}  // namespace
}  // namespace q::testing
