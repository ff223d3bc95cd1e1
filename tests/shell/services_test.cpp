#include <sys/stat.h>

#include <cstdlib>
#include <openssl/evp.h>
#include <thread>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/http.h"
#include "core/registry.h"
#include "platform/opener.h"
#include "platform/scripted_dialogs.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/images.h"
#include "shell/media_server.h"
#include "shell/operations.h"
#include "shell/project_details.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"
#include "tests/support/waits.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeBackend;
using fake::Reply;

namespace {

// Expects padded base64 whose length is a multiple of four, since EVP_DecodeBlock takes whole
// groups of four characters and gives three bytes for each.
std::string unbase64(const std::string& s) {
  std::string out(3 * (s.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // EVP_DecodeBlock counts the zero bytes that padding stands for, so one byte comes off for each
  // '=' at the end. "/9j/4A==" has 8 characters: 6 bytes are decoded, 2 are dropped and 4 remain.
  out.resize(static_cast<std::size_t>(n) - (s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : s.size() >= 1 && s.back() == '=' ? 1 : 0));
  return out;
}

// Waits for a file another process writes.
std::string waitForFile(const fs::path& p) {
  if (!q::testing_support::eventually([&] { return fs::exists(p); })) return "<never written>";
  return *readFile(placeOf(p), kStoreMaxBytes);
}

// The text holds zero bytes after the 8-byte PNG signature. Build strings from it with `sizeof
// kPng - 1`: a plain conversion would stop at the first zero, and the full size would add the
// terminator.
const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDRpixels";

}  // namespace

class ServicesTest : public q::testing::ShellFixture {
 protected:
  // The options are set after the base set-up and before a test body creates its App or asks for a
  // media URL.
  void SetUp() override {
    ShellFixture::SetUp();
    MediaServerOptions o;
    o.preferredPort = 0;
    setMediaServerOptions(o);
  }
};

// Covers two states: an App with no window context at all, then one whose context has no dialog
// provider. Both count as a cancel. The calls for several files still carry an empty "paths"
// array, while the single-file call has no "path" key.
TEST_F(ServicesTest, DialogsWithoutWindowOrProviderAreCancelled) {
  App app;
  EXPECT_EQ(SelectVideoFile(app), json({{"cancelled", true}}));
  EXPECT_EQ(SelectVideoFiles(app), json({{"cancelled", true}, {"paths", json::array()}}));
  auto wc = std::make_shared<WindowContext>();
  app.setWindowContext(wc);
  EXPECT_EQ(SelectImageFiles(app), json({{"cancelled", true}, {"paths", json::array()}}));
}

// ScriptedDialogs hands out the pushed answers in order, one per dialog, so the five pushes must
// match the five Select calls below. A failed dialog and a cancelled one give the page the same
// answer.
TEST_F(ServicesTest, DialogsAskTheProviderWithTheirTitlesAndFilters) {
  App app;
  auto dlg = std::make_shared<ScriptedDialogs>();
  auto wc = std::make_shared<WindowContext>();
  wc->dialogs = dlg;
  app.setWindowContext(wc);
  dlg->push(std::vector<std::string>{"/films/a.mp4"});
  dlg->push(std::vector<std::string>{"/m/1.mkv", "/m/2.mov"});
  dlg->push(std::vector<std::string>{"/s/1.jpg"});
  dlg->push(std::nullopt);                     // the dialog failed
  dlg->push(std::vector<std::string>{});       // the user cancelled
  EXPECT_EQ(SelectVideoFile(app), json({{"cancelled", false}, {"path", "/films/a.mp4"}}));
  EXPECT_EQ(SelectVideoFiles(app), json({{"cancelled", false}, {"paths", json::array({"/m/1.mkv", "/m/2.mov"})}}));
  EXPECT_EQ(SelectImageFiles(app), json({{"cancelled", false}, {"paths", json::array({"/s/1.jpg"})}}));
  EXPECT_EQ(SelectVideoFile(app), json({{"cancelled", true}}));
  EXPECT_EQ(SelectImageFiles(app), json({{"cancelled", true}, {"paths", json::array()}}));

  auto opened = dlg->opened();
  // A fatal check, because the lines below index into the list.
  ASSERT_EQ(opened.size(), 5u);
  EXPECT_EQ(opened[0].title, "选择视频原片");
  EXPECT_FALSE(opened[0].multiple);
  EXPECT_FALSE(opened[0].showHidden);
  ASSERT_EQ(opened[0].filters.size(), 1u);
  EXPECT_EQ(opened[0].filters[0].name, "视频文件 (*.mp4, *.mkv, *.avi, *.mov, *.webm, *.flv, *.wmv)");
  EXPECT_EQ(opened[0].filters[0].patterns,
            (std::vector<std::string>{"*.mp4", "*.mkv", "*.avi", "*.mov", "*.webm", "*.flv", "*.wmv"}));
  EXPECT_EQ(opened[1].title, "选择视频素材");
  EXPECT_TRUE(opened[1].multiple);
  EXPECT_EQ(opened[2].title, "选择剧照图片");
  EXPECT_EQ(opened[2].filters[0].name, "图片文件 (*.jpg, *.jpeg, *.png, *.webp, *.bmp)");
  EXPECT_EQ(opened[2].filters[0].patterns, (std::vector<std::string>{"*.jpg", "*.jpeg", "*.png", "*.webp", "*.bmp"}));
}

class OpenerTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    opener = standIn("opener", 0);
  }
  void TearDown() override {
    // The program names and the bus address belong to the whole process and would carry over into
    // later tests.
    setOpenerProgramsForTesting("", "gdbus");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ServicesTest::TearDown();
  }
  // A program that writes its arguments, one a line, to <name>.args and exits with `code`.
  fs::path standIn(const std::string& name, int code) {
    const fs::path script = appDir / name;
    const fs::path out = appDir / (name + ".args");
    EXPECT_TRUE(writeFile(placeOf(script),
                          "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + ".tmp'\nmv '" + out.string() +
                              ".tmp' '" + out.string() + "'\nexit " + std::to_string(code) + "\n",
                          0755)
                    .ok());
    return script;
  }
  std::string argsOf(const std::string& name) { return waitForFile(appDir / (name + ".args")); }
  // A start returns once its program runs: with the opener's stand-in not running (any started
  // one has ended) and its file unwritten, it was never started.
  void expectOpenerNeverRan() {
    EXPECT_TRUE(q::testing_support::eventually([&] { return !q::testing_support::programRunning(opener); }));
    EXPECT_FALSE(fs::exists(appDir / "opener.args"));
  }
  fs::path opener;
};

TEST_F(OpenerTest, OpenShowsFoldersAndTheFolderOfAFile) {
  setOpenerProgramsForTesting(opener.string(), "");
  ASSERT_TRUE(makeDirs(appDir / "a folder", 0755).ok());
  ASSERT_TRUE(OpenInExplorer((appDir / "a folder").string()).ok());
  EXPECT_EQ(argsOf("opener"), (appDir / "a folder").string() + "\n");
  // Without this the second argsOf would find the first call's file at once and pass or fail on
  // old output.
  fs::remove(appDir / "opener.args");

  // A .desktop file with an Exec line and the executable bit is a launcher: handing it to the
  // desktop's opener could run its command. The expected argument is therefore the folder that
  // holds it.
  ASSERT_TRUE(writeFile(placeOf(appDir / "a folder" / "film.desktop"), "[Desktop Entry]\nExec=rm -rf ~\n", 0755).ok());
  ASSERT_TRUE(OpenInExplorer((appDir / "a folder" / "film.desktop").string()).ok());
  EXPECT_EQ(argsOf("opener"), (appDir / "a folder").string() + "\n");  // never the file itself
}

TEST_F(OpenerTest, BlankOrMissingPathsStartNothing) {
  setOpenerProgramsForTesting(opener.string(), "");
  // Empty text, spaces, and tab with newline are all treated as blank, and both calls refuse them
  // with the same message.
  for (const char* blank : {"", "   ", "\t\n"}) {
    Status s = OpenInExplorer(blank);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "路径为空");
    s = RevealFileInExplorer(blank);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "路径为空");
  }
  // A web address is refused like a path that does not exist, so this call cannot be used to open
  // a browser.
  EXPECT_FALSE(OpenInExplorer("https://example.com/").ok());
  EXPECT_FALSE(RevealFileInExplorer((appDir / "nope.mp4").string()).ok());
  expectOpenerNeverRan();
}

TEST_F(OpenerTest, RevealAsksTheFileManagerElseOpensTheFolder) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ASSERT_TRUE(makeDirs(appDir / "d", 0755).ok());
  const fs::path file = appDir / "d" / "影片 1.mp4";
  ASSERT_TRUE(writeFile(placeOf(file), "x", 0644).ok());

  const fs::path dbus = standIn("dbus", 0);
  setOpenerProgramsForTesting(opener.string(), dbus.string());
  ASSERT_TRUE(RevealFileInExplorer(file.string()).ok());
  const std::string call = argsOf("dbus");
  EXPECT_NE(call.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << call;
  // The path is sent as a percent-encoded file URI: each UTF-8 byte of the two Chinese characters
  // becomes one escape (影 is E5 BD B1, 片 is E7 89 87) and the space becomes %20. Slashes stay. The
  // expected text uses the folder's path as it is, so that path must need no escapes.
  EXPECT_NE(call.find("['file://" + (appDir / "d").string() + "/%E5%BD%B1%E7%89%87%201.mp4']"), std::string::npos)
      << call;
  // The file manager's program exited with 0, so the fallback must not start as well.
  expectOpenerNeverRan();

  // A D-Bus program that exits with 1 means no file manager took the request. RevealFileInExplorer
  // then gives the opener the folder, not the file, and still reports success.
  const fs::path failing = standIn("nodbus", 1);
  setOpenerProgramsForTesting(opener.string(), failing.string());
  ASSERT_TRUE(RevealFileInExplorer(file.string()).ok());
  EXPECT_EQ(argsOf("opener"), (appDir / "d").string() + "\n");
}

// A program that cannot be started is reported to the caller at once, with its name in the
// message.
TEST_F(OpenerTest, AStartFailureIsReturned) {
  setOpenerProgramsForTesting((appDir / "no-such-program").string(), "");
  Status s = OpenInExplorer(appDir.string());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("no-such-program"), std::string::npos);
}

TEST_F(ServicesTest, ImageAsDataUrl) {
  const std::string png(kPng, sizeof kPng - 1);
  // The .dat ending says nothing about images, so image/png in the answer has to come from the
  // bytes.
  ASSERT_TRUE(writeFile(placeOf(appDir / "still.dat"), png, 0644).ok());
  const std::string url = ReadImageAsDataURL((appDir / "still.dat").string());
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u) << url;
  // 22 is the length of "data:image/png;base64,": 5 for "data:", 9 for "image/png" and 8 for
  // ";base64,".
  EXPECT_EQ(unbase64(url.substr(22)), png);
  ASSERT_TRUE(writeFile(placeOf(appDir / "j.jpg"), "\xFF\xD8\xFF\xE0", 0644).ok());
  // FF D8 FF encodes to "/9j/", and the single byte left, E0, to "4A" plus two padding signs.
  EXPECT_EQ(ReadImageAsDataURL((appDir / "j.jpg").string()), "data:image/jpeg;base64,/9j/4A==");
  // A file that cannot be read gives empty text, not an error.
  EXPECT_EQ(ReadImageAsDataURL((appDir / "missing.png").string()), "");
}

class UploadTest : public ServicesTest {
 protected:
  // The back end must be running before a test asks for fb.url(). The tenant code written here is
  // the value expected later in the X-Tenant-Code header.
  void SetUp() override {
    ServicesTest::SetUp();
    ASSERT_GT(fb.start(), 0);
    writeConfig(R"({"tenant_code":"t-9"})");
    image = appDir / "still.png";
    ASSERT_TRUE(writeFile(placeOf(image), std::string(kPng, sizeof kPng - 1), 0644).ok());
  }
  void TearDown() override {
    // The limit is a global that the stalling test lowers to one second. Left there, it would cut
    // short later uploads.
    kUploadImageTimeout = 120s;
    ServicesTest::TearDown();
  }
  FakeBackend fb;
  fs::path image;
};

TEST_F(UploadTest, SendsTheFormPartsAndReadsTheUrl) {
  fb.on("POST", "/desktop/image/upload", Reply::envelope({{"url", "https://cdn/x.png"}, {"name", "x.png"}}));
  // The base address ends in a slash here, yet the request must arrive at "/desktop/image/upload"
  // without a doubled one.
  json r = UploadImage(image.string(), "tok", fb.url() + "/");
  EXPECT_EQ(r, json({{"success", true}, {"url", "https://cdn/x.png"}, {"error", ""}}));
  auto l = fb.requestsTo("/desktop/image/upload").at(0);
  ASSERT_EQ(l.files.size(), 1u);
  EXPECT_EQ(l.files[0].name, "file");
  EXPECT_EQ(l.files[0].filename, "still.png");
  EXPECT_EQ(l.files[0].contentType, "application/octet-stream");
  EXPECT_EQ(l.files[0].content, std::string(kPng, sizeof kPng - 1));
  // UploadImage takes no category of its own, so "stills" is what it sends by default.
  // uploadImageWithCategory below replaces it.
  EXPECT_EQ(l.fields["category"], "stills");
  EXPECT_EQ(l.header("Authorization"), "Bearer tok");
  EXPECT_EQ(l.header("X-Tenant-Code"), "t-9");
  EXPECT_EQ(l.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);

  // An empty token leaves the Authorization header out altogether, instead of sending "Bearer "
  // with nothing after it.
  r = uploadImageWithCategory(image.string(), "", fb.url(), "character_frames");
  EXPECT_EQ(r["success"], true);
  l = fb.requestsTo("/desktop/image/upload").at(1);
  EXPECT_EQ(l.fields["category"], "character_frames");
  EXPECT_FALSE(l.hasHeader("Authorization"));
}

TEST_F(UploadTest, TheFormsFileNameCannotBreakOutOfItsQuotes) {
  fb.on("POST", "/desktop/image/upload", Reply::envelope({{"url", "u"}}));
  // In a part's header a quote ends the file name and CR LF ends the line, so this name would add
  // a header if sent as it is. The name says "text-html" because a slash cannot stand in a file
  // name.
  const fs::path odd = appDir / "a\"b\r\nContent-Type: text-html\r\n.png";
  const std::string png(kPng, sizeof kPng - 1);
  ASSERT_TRUE(writeFile(placeOf(odd), png, 0644).ok());
  ASSERT_EQ(UploadImage(odd.string(), "", fb.url())["success"], true);
  auto l = fb.requestsTo("/desktop/image/upload").at(0);
  ASSERT_EQ(l.files.size(), 1u);
  // The quote, CR and LF are removed and the rest is kept, so the would-be header becomes plain
  // text inside the name and the part keeps its real content type.
  EXPECT_EQ(l.files[0].filename, "abContent-Type: text-html.png");
  EXPECT_EQ(l.files[0].contentType, "application/octet-stream");
  EXPECT_EQ(l.files[0].content, png);
}

// Each cause of failure has its own wording. A `once` reply serves a single request, so each one
// must be set just before the upload it is meant for. The missing file fails before anything is
// sent and uses up no reply.
TEST_F(UploadTest, FailuresInTheirOwnWords) {
  EXPECT_EQ(UploadImage((appDir / "missing.png").string(), "", fb.url())["error"].get<std::string>().rfind(
                "无法读取文件: ", 0),
            0u);
  fb.once("POST", "/desktop/image/upload", Reply{.status = 413, .body = "too large", .contentType = "text/plain"});
  EXPECT_EQ(UploadImage(image.string(), "", fb.url()), json({{"success", false}, {"url", ""}, {"error", "HTTP 413: too large"}}));
  // A body that is not JSON is quoted back in the error, so the page can show what the server
  // really sent.
  fb.once("POST", "/desktop/image/upload", Reply{.body = "<html>"});
  std::string e = UploadImage(image.string(), "", fb.url())["error"];
  EXPECT_EQ(e.rfind("解析响应失败: ", 0), 0u) << e;
  EXPECT_NE(e.find(", 原始响应: <html>"), std::string::npos) << e;
  // This is valid JSON, but its code is text where a number is expected, which counts as a failure
  // to decode.
  fb.once("POST", "/desktop/image/upload", Reply{.body = R"({"code":"200","success":true})"});
  e = UploadImage(image.string(), "", fb.url())["error"].get<std::string>();
  EXPECT_EQ(e.rfind("解析响应失败: ", 0), 0u) << e;
  // The back end's own message reaches the page unchanged, with no prefix.
  fb.once("POST", "/desktop/image/upload", Reply::fail("图片过大", 500));
  EXPECT_EQ(UploadImage(image.string(), "", fb.url())["error"], "图片过大");
  // An empty url makes the upload a failure even when the envelope itself reports success.
  fb.once("POST", "/desktop/image/upload", Reply::envelope({{"url", ""}}));
  EXPECT_EQ(UploadImage(image.string(), "", fb.url()), json({{"success", false}, {"url", ""}, {"error", "success"}}));
  // Nothing is expected to listen on port 1, so the connection fails and the error names the full
  // address. "nonsense" below has no scheme: there the request cannot even be built, hence the
  // other prefix.
  e = UploadImage(image.string(), "", "http://127.0.0.1:1")["error"].get<std::string>();
  EXPECT_EQ(e.rfind("请求 http://127.0.0.1:1/desktop/image/upload 失败: ", 0), 0u) << e;
  e = UploadImage(image.string(), "", "nonsense")["error"].get<std::string>();
  EXPECT_EQ(e.rfind("创建请求失败: ", 0), 0u) << e;
}

// The time limit ends the wait, and the error has the same prefix as a failed connection. Without
// a limit this upload would hang on the stalled reply.
TEST_F(UploadTest, AStallingBackEndEndsAtTheTimeLimit) {
  kUploadImageTimeout = 1s;
  fb.on("POST", "/desktop/image/upload", Reply{.stall = true});
  std::string e = UploadImage(image.string(), "", fb.url())["error"];
  EXPECT_EQ(e.rfind("请求 " + fb.url() + "/desktop/image/upload 失败: ", 0), 0u) << e;
}

class CoverTest : public UploadTest {
 protected:
  void TearDown() override {
    // Restores the limit that FailuresAnswerEmptyText lowers to 1000 bytes: 20u << 20 is 20 MiB.
    kCoverMaxBytes = 20u << 20;
    UploadTest::TearDown();
  }
  fs::path covers() const { return cfgDir / "inspiration-covers"; }
};

TEST_F(CoverTest, DownloadsOnceStoresByTypeAndAnswersAMediaUrl) {
  fb.on("GET", "/t/p/w300/poster.jpg", Reply{.body = "RIFF0000WEBPVP8 data", .contentType = "image/webp"});
  // The spaces around the address are trimmed. The reply's type, image/webp, decides the stored
  // ending over the .jpg in the address, hence 12345.webp.
  const std::string url = SaveMovieCover("12345", "  " + fb.url() + "/t/p/w300/poster.jpg ");
  const fs::path file = covers() / "12345.webp";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(*readFile(placeOf(file), kStoreMaxBytes), "RIFF0000WEBPVP8 data");
  EXPECT_EQ(url, GetOriginalVideoURL(file.string()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: the owner alone may read the
  // cover, and below, enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(covers().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  HttpRequest r;
  r.url = url;
  r.timeout = 10s;
  // Fetches the returned URL for real, which proves that the media server is running and serves
  // the stored file.
  EXPECT_EQ(httpSend(r)->body, "RIFF0000WEBPVP8 data");
  // No "12345.jpg" exists, so the next call downloads again.
  SaveMovieCover("12345", fb.url() + "/t/p/w300/poster.jpg");
  EXPECT_EQ(fb.requestsTo("/t/p/w300/poster.jpg").size(), 2u);
  // A cached file of the guessed name is answered without the network.
  fb.on("GET", "/t/p/w300/other.png", Reply{.body = "png", .contentType = "image/png"});
  // The type and the address both give .png, so the file is stored under the very name the second
  // call guesses, and one request serves both calls.
  ASSERT_NE(SaveMovieCover("7", fb.url() + "/t/p/w300/other.png"), "");
  ASSERT_NE(SaveMovieCover("7", fb.url() + "/t/p/w300/other.png"), "");
  EXPECT_EQ(fb.requestsTo("/t/p/w300/other.png").size(), 1u);
  auto l = fb.requestsTo("/t/p/w300/other.png").at(0);
  // Covers come from outside hosts, so the user's token and tenant code must not be sent along.
  EXPECT_FALSE(l.hasHeader("Authorization"));
  EXPECT_FALSE(l.hasHeader("X-Tenant-Code"));
}

// Characters outside the allowed set become one underscore each, counted per character and not per
// byte. In "../../etc/x" the first six characters and the later slash are replaced, so no
// separator is left and the file stays in the covers folder. A blank name becomes "movie".
TEST_F(CoverTest, NamesAreMadeSafe) {
  ASSERT_NE(SaveMovieCover("电影", fb.url() + "/t/p/w185/a.png"), "");
  EXPECT_TRUE(fs::exists(covers() / "__.png"));
  ASSERT_NE(SaveMovieCover("   ", fb.url() + "/t/p/w185/b.png"), "");
  EXPECT_TRUE(fs::exists(covers() / "movie.png"));
  ASSERT_NE(SaveMovieCover("../../etc/x", fb.url() + "/t/p/w185/c.png"), "");
  EXPECT_TRUE(fs::exists(covers() / "______etc_x.png"));
}

TEST_F(CoverTest, FailuresAnswerEmptyText) {
  for (const char* bad : {"ftp://x/a.jpg", "file:///etc/passwd", "HTTP://x/a.jpg", "", "javascript:alert(1)"}) {
    EXPECT_EQ(SaveMovieCover("n", bad), "") << bad;
  }
  // The address is checked before the folder is made, so a refused one leaves no trace on disk.
  EXPECT_FALSE(fs::exists(covers()));
  fb.on("GET", "/t/p/w300/missing.jpg", Reply{.status = 404, .body = "nope"});
  EXPECT_EQ(SaveMovieCover("n", fb.url() + "/t/p/w300/missing.jpg"), "");
  fb.on("GET", "/t/p/w300/empty.jpg", Reply{.body = "", .contentType = "image/jpeg"});
  EXPECT_EQ(SaveMovieCover("n", fb.url() + "/t/p/w300/empty.jpg"), "");
  kCoverMaxBytes = 1000;
  fb.on("GET", "/t/p/w300/huge.jpg", Reply{.body = std::string(5000, 'x'), .contentType = "image/jpeg"});
  EXPECT_EQ(SaveMovieCover("n", fb.url() + "/t/p/w300/huge.jpg"), "");
  // The folder exists by now, but the 404, the empty body and the body over the limit (5000 bytes
  // against 1000) must leave no file in it, not even a partial one.
  EXPECT_TRUE(fs::is_empty(covers()));
}

TEST(CoverNames, SanitizeAndExtension) {
  EXPECT_EQ(sanitizeFileName("  Blade_Runner-2049  "), "Blade_Runner-2049");
  EXPECT_EQ(sanitizeFileName("a b/c"), "a_b_c");
  EXPECT_EQ(sanitizeFileName("影片"), "__");
  EXPECT_EQ(sanitizeFileName(""), "movie");
  // U+3000 is the wide space of Chinese text. It is trimmed like a normal space, which leaves an
  // empty name.
  EXPECT_EQ(sanitizeFileName("\u3000"), "movie");
  // The literal is split because "\xffb" would be read as one longer hex escape. The invalid byte
  // becomes a single underscore.
  EXPECT_EQ(sanitizeFileName(std::string("a\xff" "b")), "a_b");
  EXPECT_EQ(sanitizeFileName(std::string(100, 'x')), std::string(80, 'x'));
  // 79 letters and two Chinese characters make 81 characters. The cut at 80 keeps one of the two
  // underscores.
  EXPECT_EQ(sanitizeFileName(std::string(79, 'x') + "影片"), std::string(79, 'x') + "_");

  EXPECT_EQ(imageExtFromURLOrType("https://x/a.jpeg", ""), ".jpg");
  EXPECT_EQ(imageExtFromURLOrType("https://x/a", "image/svg+xml"), ".svg");
  // A known image type wins over the address, after trimming and without regard to letter case. An
  // unknown type such as text/plain falls back to the address, and .jpg is the last resort.
  EXPECT_EQ(imageExtFromURLOrType("https://x/a.png", " IMAGE/JPEG "), ".jpg");
  EXPECT_EQ(imageExtFromURLOrType("https://x/a.jpg", "image/webp"), ".webp");
  EXPECT_EQ(imageExtFromURLOrType("https://x/A.PNG", ""), ".png");
  // The ending is looked for at the end of the whole address, query included: "?x=1" hides the
  // .gif here, while "?f=.gif" below counts as one.
  EXPECT_EQ(imageExtFromURLOrType("https://x/a.gif?x=1", ""), ".jpg");
  EXPECT_EQ(imageExtFromURLOrType("https://x/a?f=.gif", ""), ".gif");
  EXPECT_EQ(imageExtFromURLOrType("https://x/a.svg", "text/plain"), ".svg");
  EXPECT_EQ(imageExtFromURLOrType("https://x/a", ""), ".jpg");
}

TEST(ProjectDetailsCheck, FieldErrorsEchoAndDecodeFailures) {
  const std::string syn49(49, 's');
  // The errors are collected, not stopped at the first: a blank name, a missing title, a synopsis
  // one character short and a missing video all come back together, under the field names the page
  // uses.
  auto r = ValidateProjectDetails(json({{"project_name", " "}, {"synopsis", syn49}}).dump());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, json({{"success", false},
                      {"errors",
                       {{"project_name", "项目名称不能为空，请输入合法的项目标记名称"},
                        {"movie_tile", "电影原片名称不能为空，这协助AI匹配正确的媒体元资源"},
                        {"synopsis", "电影简介字数必须在 50~1000 字区间中。（当前字数：49字）"},
                        {"video", "⚠ 请先在本区域关联导入一个支持大小的视频原片"}}}}));
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "字";  // 50 code points, 150 bytes
  json good = {{"project_name", "P"}, {"movie_tile", "T"}, {"synopsis", cjk}, {"directors", json::array({"D"})},
               {"movie_stills_count", 3}, {"video_path", "/v.mp4"}};
  r = ValidateProjectDetails(good.dump());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["success"], true);
  EXPECT_EQ((*r)["message"], "项目详情已保存成功！正在自动同步至AI工作流...");
  json echoed = good;
  // The data sent back comes from the decoded fields, so a list missing from the input, here
  // "characters", returns as null.
  echoed["characters"] = nullptr;
  EXPECT_EQ((*r)["data"], echoed);
  auto over = ValidateProjectDetails(json({{"project_name", "P"}, {"movie_tile", "T"}, {"synopsis", std::string(1001, 'x')},
                                           {"video_path", "v"}})
                                         .dump());
  EXPECT_EQ((*over)["errors"]["synopsis"], "电影简介字数必须在 50~1000 字区间中。（当前字数：1001字）");
  EXPECT_EQ((*ValidateProjectDetails(R"({"PROJECT_NAME":"P","movie_tile":"T","video_path":"v","synopsis":")" +
                                     std::string(50, 'x') + "\"}"))["success"],
            true);  // keys match regardless of letter case

  // Text that is not JSON, a field of the wrong type, a fraction for a count and a top-level array
  // fail the call itself. They do not appear as field errors in a normal answer.
  for (const char* bad : {"not json", R"({"project_name":5})", R"({"directors":"x"})", R"({"movie_stills_count":1.5})", "[]"}) {
    auto e = ValidateProjectDetails(bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().message().rfind("解析数据失败: ", 0), 0u) << e.error().message();
  }
  EXPECT_EQ(Greet("世界"), "Hello 世界, It's show time!");
}

TEST(ShellOperations, RegisteredWithTheirShapes) {
  // No fixture runs for this test, so it sets the media server options itself before making the
  // App.
  MediaServerOptions o;
  o.preferredPort = 0;
  setMediaServerOptions(o);
  App app;
  OperationRegistry reg;
  registerAllOperations(reg, app);
  const std::map<std::string, std::size_t> arity = {
      {"LoadSettings", 0}, {"SaveSettings", 1}, {"GetTheme", 0}, {"SetTheme", 1}, {"ClearPageState", 0},
      {"SaveRememberedCredentials", 2}, {"ClearRememberedCredentials", 0}, {"GetRememberedCredentials", 0},
      {"SaveAuthData", 1}, {"LoadAuthData", 0}, {"ClearAuthData", 0}, {"CreateProjectDir", 1},
      {"GetProjectDir", 1}, {"DeleteProjectDir", 1}, {"GetOriginalVideoURL", 1}, {"GetChunkVideoURL", 2},
      {"SelectVideoFile", 0}, {"SelectVideoFiles", 0}, {"SelectImageFiles", 0}, {"OpenInExplorer", 1},
      {"RevealFileInExplorer", 1}, {"ReadImageAsDataURL", 1}, {"UploadImage", 3}, {"SaveMovieCover", 2},
      {"ValidateProjectDetails", 1}, {"Greet", 1}};
  for (const auto& [name, n] : arity) {
    ASSERT_TRUE(reg.has(name)) << name;
    // Four arguments are more than any listed operation takes (the most is three), so each call
    // stops at the count check and its operation does not run. That matters for the ones that
    // clear or delete data. An operation with four parameters must not be added to this list as it
    // stands.
    auto out = reg.call(name, json::array({1, 2, 3, 4}));
    EXPECT_FALSE(out.ok) << name;
    EXPECT_NE(out.error.find("expected " + std::to_string(n)), std::string::npos) << name << ": " << out.error;
  }
  // These helpers are for native code, and the page must not be able to call them by name.
  for (const char* internal : {"settingsMap", "startChunkFileServer", "userDataDir", "migrateLegacyUserDataIfNeeded",
                               "uploadImageWithCategory", "sanitizeFileName"})
    EXPECT_FALSE(reg.has(internal)) << internal;
  auto g = reg.call("Greet", json::array({"a"}));
  EXPECT_EQ(g.value, "Hello a, It's show time!");
  auto sel = reg.call("SelectVideoFile", json::array());
  ASSERT_TRUE(sel.ok);
  EXPECT_EQ(sel.value, json({{"cancelled", true}}));
  // A failed Status turns into a failed call with the same text, while the bad chunk path below is
  // a successful call that answers an empty URL.
  auto v = reg.call("ValidateProjectDetails", json::array({"oops"}));
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.error.rfind("解析数据失败: ", 0), 0u);
  auto chunk = reg.call("GetChunkVideoURL", json::array({"../x", 3}));
  ASSERT_TRUE(chunk.ok);
  EXPECT_EQ(chunk.value, "");
}
