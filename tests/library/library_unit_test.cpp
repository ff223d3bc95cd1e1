// Pure rules of the libraries, accounts and updates, and the core pieces they brought.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/image.h"
#include "core/image_header.h"
#include "core/process.h"
#include "core/sha256.h"
#include "library/accounts.h"
#include "library/download_job.h"
#include "library/downloads.h"
#include "library/images.h"
#include "library/materials_db.h"
#include "library/settings.h"
#include "library/transfer.h"
#include "library/update.h"
#include "library/videos.h"

namespace q {
namespace {

namespace fs = std::filesystem;

// Checks the library's rules and the core helpers directly, through tables of inputs with their
// expected results, without the App or a back end. The address test changes the process-wide
// library settings and puts the defaults back at its end. The digest and header tests write a temp
// file named after the process id, so parallel runs do not share one, and the process test starts
// real children.
TEST(LibraryRules, BinNamesStayInsideBin) {
  const std::string bin = (fs::temp_directory_path() / "bin-rules").string();
  const std::vector<std::pair<std::string, std::string>> good = {
      {"ffmpeg", "ffmpeg"}, {"models\\asr\\m.onnx", "models/asr/m.onnx"}, {"a/b", "a/b"}, {"..x", "..x"}};
  // Backslashes count as separators and come out as slashes. A component that merely begins with
  // two dots, such as ..x, is an ordinary name.
  for (const auto& [name, rel] : good) {
    auto r = binTargetPath(bin, name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(*r, (fs::path(bin) / rel).string());
  }
  // The entry with an explicit length of 3 keeps its embedded NUL; without the length the string
  // would end there and be just a.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "..\\x", "a\\..\\b", "/etc/passwd", "\\x", "a\\\\b", "a\\", "C:\\x",
                                "c:x", std::string("a\0b", 3), "a/./b"}) {
    EXPECT_FALSE(binTargetPath(bin, bad).ok()) << bad;
  }
}

TEST(LibraryRules, ManifestSizesWithinTheCap) {
  struct Case {
    const char* entry;  // the "fileSize" as the JSON text has it
    std::int64_t read;
    bool ok;
  };
  // The cap is inclusive: 8589934592 bytes (8 GiB) pass and one more fails. Numbers outside int64
  // are clamped instead of wrapped, and fractions are cut, so 12.7 reads as 12.
  const std::vector<Case> cases = {
      {"0", 0, true},
      {"5000", 5000, true},
      {"8589934592", kMaxBinFileBytes, true},
      {"8589934593", kMaxBinFileBytes + 1, false},
      {"-1", -1, false},
      {"9223372036854775807", INT64_MAX, false},
      {"18446744073709551615", INT64_MAX, false},  // beyond int64: the nearest end, never a wrap to -1
      {"1e30", INT64_MAX, false},                   // beyond int64 as a float: never 0 ("no size")
      {"-1e30", -INT64_MAX, false},
      {"12.7", 12, true},
      {"\"9\"", 0, true},  // not a number: no size, as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The entry is spliced in as it stands, so the parser sees a number or a quoted string just as
    // the case spells it. The doubled backslash is JSON's escape for a single one in the name.
    auto j = parseJson(std::string(R"({"filename":"models\\m.onnx","fileSize":)") + c.entry + "}");
    ASSERT_TRUE(j);
    const binFileManifest f = binFileFromJson(*j);
    EXPECT_EQ(f.fileSize, c.read);
    const Status s = checkBinFileSize(f);
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      // The message carries the clamped value, not the manifest's text: for 1e30 it ends in
      // 9223372036854775807.
      EXPECT_EQ(s.error().message(), "文件大小超出范围：models\\m.onnx: " + std::to_string(c.read));
    }
  }
}

TEST(LibraryRules, DownloadAddresses) {
  // Starts from the defaults, under which even loopback needs https; the setting may have been
  // left on by other code in the process.
  librarySettings() = LibrarySettings{};
  EXPECT_TRUE(isAllowedDownloadUrl("https://cdn.example.com/f"));
  EXPECT_TRUE(isAllowedDownloadUrl("HTTPS://cdn.example.com/f"));
  for (const char* u : {"http://cdn.example.com/f", "http://127.0.0.1:8/f", "ftp://x/f", "file:///etc/passwd", "https://", ""})
    EXPECT_FALSE(isAllowedDownloadUrl(u)) << u;
  librarySettings().allowLoopbackHttp = true;
  EXPECT_TRUE(isAllowedDownloadUrl("http://127.0.0.1:8/f"));
  EXPECT_TRUE(isAllowedDownloadUrl("http://localhost/f"));
  // The whole host has to be loopback. A longer name that begins with the loopback address is
  // another host, and text before an at sign is user info, so the host is what follows it.
  EXPECT_FALSE(isAllowedDownloadUrl("http://127.0.0.1.evil.com/f"));
  EXPECT_FALSE(isAllowedDownloadUrl("http://user@192.0.2.1/f"));
  EXPECT_FALSE(isAllowedDownloadUrl("http://127.0.0.1@192.0.2.1/f"));
  librarySettings() = LibrarySettings{};
}

TEST(LibraryRules, VersionCodesAndInstallerNames) {
  // Zero means no usable code: empty text, a character that is no digit, or a number too large for
  // int64. Leading zeros are accepted, so 007 gives 7.
  for (const auto& [text, code] : std::vector<std::pair<std::string, std::int64_t>>{
           {"10401", 10401}, {"1.4", 0}, {"", 0}, {"12a", 0}, {"007", 7}, {"99999999999999999999", 0}})
    EXPECT_EQ(versionCodeOf(text), code) << text;
  // At most one v is taken off, then at most one V, in that order. So vV1 gives 1, while Vv1 keeps
  // its v because the V goes second. When nothing is left the name says unknown.
  for (const auto& [v, name] : std::vector<std::pair<std::string, std::string>>{
           {"v1.4.2", "1.4.2"}, {"V1.4.2", "1.4.2"}, {"vV1", "1"}, {"vv1", "v1"}, {"Vv1", "v1"},
           {"", "unknown"}, {"v", "unknown"}, {"vV", "unknown"}, {"1.0", "1.0"}})
    EXPECT_EQ(*installerFileName(v), "Quimbrel-Setup-" + name + "-x64.exe") << v;
  // The version becomes part of a file name, so one with a path separator gives an error instead
  // of a name.
  EXPECT_FALSE(installerFileName("1/2").ok());
  EXPECT_FALSE(installerFileName("..\\x").ok());
}

TEST(LibraryRules, StillTimesNamesAndIds) {
  // A clip shorter than two seconds is shot at its middle, 1.5 / 2 = 0.750. A duration of 0, or of
  // two seconds and more, uses the fixed one-second mark.
  EXPECT_EQ(videoStillTime(1.5), "0.750");
  EXPECT_EQ(videoStillTime(0), "00:00:01.000");
  EXPECT_EQ(videoStillTime(2), "00:00:01.000");
  EXPECT_EQ(videoStillTime(10), "00:00:01.000");
  // Only the last extension goes, so a.tar.gz leaves a.tar. A name that is nothing but a dot and
  // an ending leaves an empty string.
  EXPECT_EQ(defaultMaterialName("/a/cover.final.png"), "cover.final");
  EXPECT_EQ(defaultMaterialName("/a/a.tar.gz"), "a.tar");
  EXPECT_EQ(defaultMaterialName("/a/.hidden"), "");
  EXPECT_EQ(defaultMaterialName("/a/plain"), "plain");
  for (const char* ok : {"ABC123", "a", "Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9"}) EXPECT_TRUE(isValidAccountId(ok)) << ok;
  // The last entry holds only letters and digits, so it is refused for its length alone.
  for (const char* bad : {"", "..", "a/b", "a b", "ÄBC", "Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9X"})
    EXPECT_FALSE(isValidAccountId(bad)) << bad;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(isValidAccountId(genAccountID()));
}

TEST(LibraryRules, ThumbnailSizes) {
  // The longer side is brought down to 320 and the other follows the ratio, cut to a whole number
  // but at least 1: 321x5 gives 5 * 320 / 321 = 4.98, so 4, and 1000x1 stays 1 high. Smaller
  // pictures are not enlarged.
  for (const auto& [w, h, tw, th] : std::vector<std::tuple<int, int, int, int>>{
           {1000, 500, 320, 160}, {500, 1000, 160, 320}, {200, 100, 200, 100}, {1000, 1, 320, 1}, {640, 640, 320, 320},
           {321, 5, 320, 4}}) {
    Image src = Image::makeRGBA(w, h);
    Image out = scaleDownImage(src, 320);
    EXPECT_EQ(out.width, tw) << w << "x" << h;
    EXPECT_EQ(out.height, th) << w << "x" << h;
    // Odd heights go through the JPEG encoder and decoder whole.
    auto jpeg = encodeJpeg(out, 85);
    ASSERT_TRUE(jpeg.ok());
    auto back = decodeImage(*jpeg);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->height, th);
  }
}

TEST(CoreSha256, KnownDigestsAndFiles) {
  Sha256 h;
  // Asking for the digest of no input leaves the object usable: the updates below, split over two
  // calls, still give the digest of abc.
  EXPECT_EQ(h.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isSha256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSha256Hex(std::string(64, 'g')));
  // This device never ends, so it has to be refused for what it is; reading to the end would hang.
  EXPECT_FALSE(sha256File("/dev/zero").ok());
  EXPECT_FALSE(sha256File(fs::temp_directory_path().string()).ok());
  const fs::path p = fs::temp_directory_path() / ("sha-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is hashed.
  std::ofstream(p) << "abc";
  EXPECT_EQ(*sha256File(p.string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(p);
}

TEST(CoreImageHeader, SizesFromHeadersAlone) {
  const fs::path p = fs::temp_directory_path() / ("hdr-" + std::to_string(::getpid()));
  auto headerOf = [&](const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
    int fd = ::open(p.c_str(), O_RDONLY);
    auto h = readImageHeader(fd);
    ::close(fd);
    return h;
  };
  // A JPEG with an APP1 segment before its frame header.
  std::string jpeg = std::string("\xFF\xD8\xFF\xE1\x00\x06" "abcd" "\xFF\xC0\x00\x11\x08\x01\x2C\x02\x58", 19);
  // The first segment's length of 6 covers its own two bytes and abcd, which leads to the frame
  // header. There the height comes before the width, high byte first: 01 2C is 300 and 02 58 is
  // 600.
  auto j = headerOf(jpeg);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->format, "jpeg");
  EXPECT_EQ(j->width, 600);
  EXPECT_EQ(j->height, 300);
  // GIF stores the width first and the low byte first, so 10 00 is 16. The explicit length keeps
  // the zero bytes.
  auto g = headerOf(std::string("GIF89a\x10\x00\x20\x00", 10));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 16);
  EXPECT_EQ(g->height, 32);
  EXPECT_FALSE(headerOf("RIFF\x10\x00\x00\x00WEBPVP8 "));
  EXPECT_FALSE(headerOf("BM\x10\x00\x00\x00"));
  EXPECT_FALSE(headerOf(std::string("\xFF\xD8\xFF\xE1\x00\x40", 6)));  // cut short
  fs::remove(p);
}

TEST(CoreTrackedProcess, EndIsSeenOnceAndNeverSignalledAfter) {
  auto p = spawnTracked({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->waitEnded(std::chrono::seconds(5)));
  EXPECT_EQ((*p)->exitCode(), 3);
  EXPECT_EQ((*p)->describeEnd(), "exit status 3");
  // Once the end has been collected the system may give the process id to another program, so no
  // signal may be sent.
  EXPECT_FALSE((*p)->killGroup());
  bool called = false;
  (*p)->onEnd([&] { called = true; });
  // A callback added after the end has run by the time onEnd returns; nothing waits for it here.
  EXPECT_TRUE(called);

  // The sleep far outlasts the five-second wait below, so only the kill can explain the end.
  auto s = spawnTracked({"/bin/sleep", "30"});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->ended());
  EXPECT_TRUE((*s)->killGroup());
  ASSERT_TRUE((*s)->waitEnded(std::chrono::seconds(5)));
  EXPECT_EQ((*s)->describeEnd(), "signal: killed");
  // A program that cannot be started is an error of the spawn itself, not a child that exits with
  // a failure.
  EXPECT_FALSE(spawnTracked({"/no/such/program"}).ok());
}

TEST(LibraryRules, BackendJsonNestingCap) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  std::string why;
  EXPECT_FALSE(parseJson(deep, &why));
  // Brackets inside a string are text and must not count towards the nesting depth.
  EXPECT_TRUE(parseJson(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", &why));
}

}  // namespace
}  // namespace q
