// Files read whole from paths the page names: regular files only, with the cap of their kind,
// never from the settings folder.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "core/sqlite.h"
#include "shell/auth_store.h"
#include "shell/images.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeBackend;
using fake::Reply;

namespace {

// A file of `size` bytes that takes no room on disk.
void sparseFile(const fs::path& p, off_t size) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate grows the empty file to `size` with a hole that reads back as zero bytes, so even a
  // file one byte over a 20 MB cap needs no writing.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A listening Unix socket at `p`; its descriptor.
int unixSocketAt(const fs::path& p) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct starts zeroed and its last byte is left alone, so the path stays terminated; a path
  // longer than the field would be cut and the socket bound under another name.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::listen(s, 1);
  return s;
}

}  // namespace

class PageFilesTest : public q::testing::ShellFixture {};

TEST_F(PageFilesTest, ReadRegularFileTakesRegularFilesUpToTheCap) {
  const fs::path dir = appDir / "files";
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  ASSERT_TRUE(writeFile(placeOf(dir / "small.png"), "small", 0644).ok());
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  fs::create_symlink(dir / "small.png", dir / "link.png");
  fs::create_symlink(dir, dir / "dir-link.png");
  // The cap is inclusive: with a cap of 1000, a file of 1000 bytes is read and one of 1001 is
  // refused.
  sparseFile(dir / "at-cap.bin", 1000);
  sparseFile(dir / "over-cap.bin", 1001);
  const int sock = unixSocketAt(dir / "sock.png");
  struct Case {
    const char* what;
    fs::path path;
    std::size_t cap;
    // Null for the file at the cap, whose thousand zero bytes are checked by their number only.
    const char* expect;  // the content, or the start of the error
    bool ok;
  };
  const Case cases[] = {
      {"a small file", dir / "small.png", 1000, "small", true},
      {"a link to a file", dir / "link.png", 1000, "small", true},
      {"a file of exactly the cap", dir / "at-cap.bin", 1000, nullptr, true},
      {"a file over the cap", dir / "over-cap.bin", 1000, "文件过大（上限 1000 字节）: ", false},
      {"a folder", dir, 1000, "不是普通文件: ", false},
      {"a link to a folder", dir / "dir-link.png", 1000, "不是普通文件: ", false},
      {"a FIFO without writer", dir / "pipe.png", 1000, "不是普通文件: ", false},
      {"an endless device", "/dev/zero", 20u << 20, "不是普通文件: ", false},
      {"a character device", "/dev/null", 20u << 20, "不是普通文件: ", false},
      {"a Unix socket", dir / "sock.png", 1000, "不是普通文件: ", false},
      {"a missing file", dir / "missing.png", 1000, "open ", false},
  };
  for (const Case& c : cases) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = readRegularFile(c.path, c.cap);
    // The clock is read only after the call returns. Opening a FIFO for reading normally blocks
    // until a writer comes, so without the check on the file's kind the test would hang in the
    // call above; this limit catches reads that end, but late.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << c.what;  // nothing waits
    // Fatal, because the lines below take either the content or the error out of `r`, and only one
    // of them is there.
    ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? "read" : r.error().message());
    if (c.ok && c.expect != nullptr) { EXPECT_EQ(*r, c.expect) << c.what; }
    if (c.ok && c.expect == nullptr) { EXPECT_EQ(r->size(), c.cap) << c.what; }
    // rfind with position 0 matches only at the start, so the path or system text after the reason
    // is left open.
    if (!c.ok) { EXPECT_EQ(r.error().message().rfind(c.expect, 0), 0u) << c.what << ": " << r.error().message(); }
  }
  EXPECT_TRUE(readRegularFile(dir / "missing.png", 10).error().is(ErrorKind::NotFound));
  ::close(sock);

  // The cap in the words of its size.
  struct Cap {
    std::size_t bytes;
    const char* text;
  };
  // The unit follows the size: 3 << 20 halved is 1572864 bytes, shown as 1.5 MB; 64 << 10 is
  // 65536, shown as 64 KB; 1000 is less than 1024 and stays in bytes.
  for (const Cap& c : {Cap{20u << 20, "20 MB"}, Cap{(3u << 20) / 2, "1.5 MB"}, Cap{64u << 10, "64 KB"}, Cap{1000, "1000 字节"}}) {
    sparseFile(dir / "big.bin", static_cast<off_t>(c.bytes) + 1);
    auto r = readRegularFile(dir / "big.bin", c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("文件过大（上限 ") + c.text + "）: " + (dir / "big.bin").string());
  }
}

// Puts a fake upload server beside a settings folder that holds a key, an account's image and a
// cached poster, with one ordinary picture outside it, so a test can compare what the page
// receives with what was sent.
class PageImagesTest : public q::testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_GT(fb.start(), 0);
    // The server answers any upload with a success, so a failure seen by a test comes from the
    // checks made before sending.
    fb.on("POST", "/desktop/image/upload", Reply::envelope({{"url", "https://cdn/x.png"}, {"name", "x.png"}}));
    ASSERT_TRUE(makeDirs(cfgDir / "users" / "u1", 0700).ok());
    ASSERT_TRUE(makeDirs(cfgDir / "inspiration-covers", 0700).ok());
    // The letters SEAL in this content are a marker: the first image test searches everything the
    // server received for them.
    ASSERT_TRUE(writeFile(placeOf(cfgDir / "seal.key"), "SEALING-KEY", 0600).ok());
    // It begins with the PNG signature, so its first bytes alone would let it through; it can be
    // refused only for being in the settings folder.
    ASSERT_TRUE(writeFile(placeOf(cfgDir / "users" / "u1" / "still.png"), "\x89PNG\r\n\x1a\nSEALED", 0600).ok());
    ASSERT_TRUE(writeFile(placeOf(cfgDir / "inspiration-covers" / "p.png"), "\x89PNG\r\n\x1a\nposter", 0600).ok());
    ASSERT_TRUE(makeDirs(appDir / "pics", 0755).ok());
    ASSERT_TRUE(writeFile(placeOf(appDir / "pics" / "still.png"), "\x89PNG\r\n\x1a\nplain", 0644).ok());
  }
  FakeBackend fb;
};

// What a page-named image may be is checked on the descriptor that is read: a regular file under
// the cap, none of the settings folder's files by any name (a link, or a second name of the file
// itself), and an image by its first bytes.
TEST_F(PageImagesTest, ImagesFromThePageAreRegularFilesUnderTheCapOutsideTheSettingsFolder) {
  const fs::path pics = appDir / "pics";
  fs::create_symlink(pics / "still.png", pics / "linked.png");
  fs::create_symlink(cfgDir / "seal.key", pics / "key.png");
  fs::create_symlink(cfgDir, appDir / "cfg-link");
  ASSERT_EQ(::mkfifo((pics / "pipe.png").c_str(), 0644), 0);
  sparseFile(pics / "huge.png", static_cast<off_t>(kImageFileMaxBytes) + 1);
  sparseFile(pics / "at-cap.png", static_cast<off_t>(kImageFileMaxBytes));
  {
    // Opened without O_TRUNC, so the size stays exactly at the cap while the eight signature bytes
    // replace the first zeros and make the file count as a PNG.
    const int fd = ::open((pics / "at-cap.png").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\x89PNG\r\n\x1a\n", 8), 8);
    ::close(fd);
  }
  // Second names of the settings folder's own files, in the user's pictures.
  ASSERT_EQ(json::parse(SaveAuthData(R"({"token":"SEALED-SESSION"})"))["success"], true);
  // A hard link has no target to resolve: its path lies wholly in the pictures folder, so
  // comparing paths cannot find it, only a look at the file itself. SaveAuthData ran first so that
  // auth.db exists to be linked.
  ASSERT_EQ(::link((cfgDir / "seal.key").c_str(), (pics / "k.jpg").c_str()), 0);
  ASSERT_EQ(::link((cfgDir / "auth.db").c_str(), (pics / "auth.png").c_str()), 0);
  ASSERT_EQ(::link((cfgDir / "users" / "u1" / "still.png").c_str(), (pics / "sealed.png").c_str()), 0);
  ASSERT_EQ(::link((cfgDir / "inspiration-covers" / "p.png").c_str(), (pics / "poster.png").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    const char* refusal;  // nullptr: read and uploaded
  };
  const std::string inside = "不可读取设置文件夹中的文件: ";
  // The reasons also show the order of the checks. The settings folder itself is refused as no
  // regular file, not for its place; the key, which is no image, is refused for its place;
  // huge.png, all zeros, is refused for its size. The type is judged after these.
  const Case cases[] = {
      {"a plain image", (pics / "still.png").string(), nullptr},
      {"a linked image", (pics / "linked.png").string(), nullptr},
      {"an image of exactly the cap", (pics / "at-cap.png").string(), nullptr},
      {"the sealing key", (cfgDir / "seal.key").string(), inside.c_str()},
      {"an account's file", (cfgDir / "users" / "u1" / "still.png").string(), inside.c_str()},
      {"a cached poster", (cfgDir / "inspiration-covers" / "p.png").string(), inside.c_str()},
      {"the key through a linked file", (pics / "key.png").string(), inside.c_str()},
      {"the key through a linked folder", (appDir / "cfg-link" / "seal.key").string(), inside.c_str()},
      {"the key by a climbing path", (pics / ".." / "config-home" / "Quimbrel" / "seal.key").string(), inside.c_str()},
      {"a second name of the sealing key", (pics / "k.jpg").string(), inside.c_str()},
      {"a second name of the sign-in store", (pics / "auth.png").string(), inside.c_str()},
      {"a second name of an account's image", (pics / "sealed.png").string(), inside.c_str()},
      {"a second name of a cached poster", (pics / "poster.png").string(), inside.c_str()},
      {"the settings folder", cfgDir.string(), "不是普通文件: "},
      {"an endless device", "/dev/zero", "不是普通文件: "},
      {"a FIFO", (pics / "pipe.png").string(), "不是普通文件: "},
      {"a folder", pics.string(), "不是普通文件: "},
      {"an image over the cap", (pics / "huge.png").string(), "文件过大（上限 20 MB）: "},
  };
  std::size_t uploads = 0;
  for (const Case& c : cases) {
    const auto begin = std::chrono::steady_clock::now();
    const std::string url = ReadImageAsDataURL(c.path);
    json up = UploadImage(c.path, "", fb.url());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << c.what;
    if (c.refusal == nullptr) {
      EXPECT_EQ(url.rfind("data:image/png;base64,", 0), 0u) << c.what;
      EXPECT_EQ(up["success"], true) << c.what << ": " << up.dump();
      ++uploads;
    } else {
      EXPECT_EQ(url, "") << c.what;
      EXPECT_EQ(up["success"], false) << c.what;
      // The message ends in the path as the page gave it, so the refusal of key.png does not tell
      // where that link leads.
      EXPECT_EQ(up["error"], "无法读取文件: " + std::string(c.refusal) + c.path) << c.what;
    }
    // Compared after each case: the count goes 1, 2, 3 over the accepted images, then stays at 3
    // through the refused ones.
    EXPECT_EQ(fb.requestsTo("/desktop/image/upload").size(), uploads) << c.what;  // refused: nothing sent
  }
  for (const auto& l : fb.requestsTo("/desktop/image/upload"))
    for (const auto& f : l.files) EXPECT_EQ(f.content.find("SEAL"), std::string::npos);
}

// Only the image dialog's kinds, told by their first bytes whatever the name says: readable files
// of any other kind (the process's own memory map and environment, a project's store, the
// configuration, a film, a text) are refused with the reason and never sent.
TEST_F(PageImagesTest, OnlyImagesByTheirFirstBytesAreTakenAndSent) {
  const fs::path pics = appDir / "pics";
  auto put = [&pics](const char* name, const std::string& bytes) {
    EXPECT_TRUE(writeFile(placeOf(pics / name), bytes, 0644).ok());
    return (pics / name).string();
  };
  // The mark and twelve zeros fill the 14-byte BMP file header; the next four bytes are the
  // little-endian size, 40, of the header that starts there. The length passed with that literal
  // keeps its zero bytes.
  std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string(40, '\x01');
  {
    auto db = SqliteDb::open(placeOf(pics / "roles.db"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE roles (code TEXT); INSERT INTO roles VALUES ('r1')").ok());
  }
  writeConfig(R"({"tenant_code":"t-1"})");
  struct Case {
    const char* what;
    std::string path;
    const char* type;  // nullptr: refused as no image
  };
  // The /proc entries are regular files, so only their content gets them refused. The car text
  // shares the mark BM with a BMP but has "not " at offset 14, where the header size belongs. The
  // film's literal is split after \x18 because the f of ftyp would be read as one more hex digit.
  const Case cases[] = {
      {"a JPEG", put("a.bin", "\xFF\xD8\xFF\xE0jfif"), "image/jpeg"},
      {"a PNG named as a JPEG", put("b.jpg", "\x89PNG\r\n\x1a\nbody"), "image/png"},
      {"a GIF87a", put("c.gif", "GIF87a....body"), "image/gif"},
      {"a GIF89a", put("d.gif", "GIF89a....body"), "image/gif"},
      {"a WebP", put("e.webp", std::string("RIFF\x10\0\0\0WEBPVP8 body", 20)), "image/webp"},
      {"a BMP", put("f.bmp", bmp), "image/bmp"},
      {"the process's environment", "/proc/self/environ", nullptr},
      {"the process's memory map", "/proc/self/maps", nullptr},
      {"a project's store", (pics / "roles.db").string(), nullptr},
      {"the configuration", (appDir / "config.json").string(), nullptr},
      {"a film", put("film.png", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24)), nullptr},
      {"a text beginning like a BMP", put("car.bmp", "BMW is a car, not a picture"), nullptr},
      {"an SVG", put("g.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), nullptr},
      {"an empty file", put("empty.png", ""), nullptr},
  };
  std::size_t uploads = 0;
  for (const Case& c : cases) {
    const std::string url = ReadImageAsDataURL(c.path);
    json up = UploadImage(c.path, "", fb.url());
    if (c.type != nullptr) {
      // The type comes from the content and not the name: b.jpg has to give image/png.
      EXPECT_EQ(url.rfind("data:" + std::string(c.type) + ";base64,", 0), 0u) << c.what << ": " << url.substr(0, 40);
      EXPECT_EQ(up["success"], true) << c.what << ": " << up.dump();
      ++uploads;
    } else {
      EXPECT_EQ(url, "") << c.what;
      EXPECT_EQ(up, json({{"success", false}, {"url", ""},
                          {"error", "无法读取文件: 不是图片文件（JPEG、PNG、GIF、WebP、BMP）: " + c.path}}))
          << c.what;
    }
    EXPECT_EQ(fb.requestsTo("/desktop/image/upload").size(), uploads) << c.what;
  }
}
