// What every answer of the media server says about its content: no sniffing, a sandboxed origin,
// and never a type a browser opens as a document of its own.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "core/http_range.h"
#include "shell/media_server.h"
#include "shell/mime.h"
#include "tests/shell/media_server_fixture.h"

using namespace q;
using q::testing::exchange;
using q::testing::RawAnswer;
namespace fs = std::filesystem;

namespace {

// The value of header `name` in a raw answer head (first one; empty when missing).
std::string headerOf(const std::string& head, const std::string& name) {
  // The leading line end ties the match to the start of a header line, so asking for "Type" does
  // not find "Content-Type". The name must match in case as well.
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  // The value runs up to the next line end, which is there because readAnswer returns a head with
  // its closing blank line.
  return head.substr(from, head.find("\r\n", from) - from);
}

}  // namespace

// The requests go out as raw text because several of them are malformed on purpose, and because
// the headers have to be seen on error answers as well as on served files.
TEST_F(MediaServerTest, EveryAnswerSaysNosniffAndSandbox) {
  // The length of 1000 bytes sets the range cases: 1-10 and 20-30 lie inside the file, while a
  // range starting at 5000 lies beyond its end and gives 416.
  auto film = write(appDir / "film.mp4", std::string(1000, 'f'));
  auto page = write(appDir / "page.html", "<html><script>parent.x = 1</script></html>");
  struct stat st {};
  ASSERT_EQ(::stat(film.c_str(), &st), 0);
  const std::string p = pathOf(ext(film));
  const std::string h = "Host: " + host + "\r\nConnection: close\r\n";
  // These 120 short headers come to about 1 KiB, far below the 16 KiB limit for a head, so it is
  // their number that brings the 431.
  std::string manyHeaders;
  for (int i = 0; i < 120; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // HTTP dates carry whole seconds, so the file's own time in seconds is enough for a 304. The
  // page is asked for in several ranges because each part of such an answer can state a content
  // type of its own inside the body.
  const Case cases[] = {
      {"a whole file", "GET " + p + " HTTP/1.1\r\n" + h + "\r\n", 200},
      {"HEAD", "HEAD " + p + " HTTP/1.1\r\n" + h + "\r\n", 200},
      {"a range", "GET " + p + " HTTP/1.1\r\n" + h + "Range: bytes=1-10\r\n\r\n", 206},
      {"several ranges", "GET " + p + " HTTP/1.1\r\n" + h + "Range: bytes=1-10,20-30\r\n\r\n", 206},
      {"a page's several ranges", "GET " + pathOf(ext(page)) + " HTTP/1.1\r\n" + h + "Range: bytes=0-5,7-9\r\n\r\n", 206},
      {"not modified", "GET " + p + " HTTP/1.1\r\n" + h + "If-Modified-Since: " + formatHttpDate(st.st_mtim.tv_sec) + "\r\n\r\n", 304},
      {"not satisfiable", "GET " + p + " HTTP/1.1\r\n" + h + "Range: bytes=5000-\r\n\r\n", 416},
      {"missing", "GET " + pathOf(server->projectFileURL("p1/audio/none.wav")) + " HTTP/1.1\r\n" + h + "\r\n", 404},
      {"no token", "GET /_external/x HTTP/1.1\r\n" + h + "\r\n", 403},
      {"a POST", "POST " + p + " HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 405},
      {"a malformed head", "GET " + p + "\r\n" + h + "\r\n", 400},
      {"too many headers", "GET " + p + " HTTP/1.1\r\n" + h + manyHeaders + "\r\n", 431},
  };
  for (const Case& c : cases) {
    RawAnswer a = exchange(server->port(), c.request);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(headerOf(a.head, "X-Content-Type-Options"), "nosniff") << c.what << "\n" << a.head;
    EXPECT_EQ(headerOf(a.head, "Content-Security-Policy"), "sandbox") << c.what << "\n" << a.head;
    // Head and body are searched together, so a type named in a part of a multi-range answer is
    // found too.
    EXPECT_EQ((a.head + a.body).find("text/html"), std::string::npos) << c.what << "\n" << a.head;
  }
}

TEST_F(MediaServerTest, DocumentsAreServedAsInertTypes) {
  const std::string html = "<!DOCTYPE html><html><body><script>top.marker = 1</script></body></html>";
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  // Names without a known extension are typed by content: "sniffed-png" becomes image/png, while
  // markup under such a name stays plain text. The film's text contains zero bytes, so its length
  // of 24 is given, and its literal is split after \x18 because the "f" that follows would be read
  // as another hex digit.
  const Case cases[] = {
      {"page.html", html, "text/plain; charset=utf-8"},
      {"PAGE.HTM", html, "text/plain; charset=utf-8"},
      {"page.xhtml", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><script>1</script></html>",
       "text/plain; charset=utf-8"},
      {"image.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>1</script></svg>", "text/plain; charset=utf-8"},
      {"data.xml", "<?xml version=\"1.0\"?><a/>", "text/plain; charset=utf-8"},
      {"no-extension", html, "text/plain; charset=utf-8"},
      {"scripted", "  <script>top.marker = 1</script>", "text/plain; charset=utf-8"},
      {"unknown.ext", "<iframe src=x></iframe>", "text/plain; charset=utf-8"},
      {"doc.pdf", "%PDF-1.4 ...", "application/octet-stream"},
      {"film.mp4", std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {"voice.wav", "RIFFxxxxWAVE", "audio/wav"},
      {"poster.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"sniffed-png", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"lines.vtt", "WEBVTT\n", "text/vtt; charset=utf-8"},
      {"notes.txt", "plain", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // The file is written below the projects folder so that both routes can reach it, and both
    // must give the same type for it.
    const fs::path f = write(root / "p1" / "media" / c.name, c.content);
    for (const std::string& url : {ext(f), server->projectFileURL(std::string("p1/media/") + c.name)}) {
      auto r = q::testing::fetch(url);
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
      // Compared inside EXPECT_TRUE, so a mismatch does not print the binary content of both
      // sides.
      EXPECT_TRUE(r.body == c.content) << c.name;
    }
  }
}

TEST(Mime, InertTypes) {
  struct Case {
    const char* type;
    const char* sent;
  };
  // Types that pass keep their parameters, such as charset=utf-16le. Refused ones are matched
  // without regard to case or parameters: markup, scripts and styles become plain text, while PDF,
  // PostScript, multipart and an empty type become application/octet-stream.
  const Case cases[] = {
      {"video/mp4", "video/mp4"},
      {"audio/mpeg", "audio/mpeg"},
      {"image/jpeg", "image/jpeg"},
      {"image/webp", "image/webp"},
      {"text/plain; charset=utf-16le", "text/plain; charset=utf-16le"},
      {"text/vtt; charset=utf-8", "text/vtt; charset=utf-8"},
      {"application/x-subrip", "application/x-subrip"},
      {"application/json", "application/json"},
      {"font/woff2", "font/woff2"},
      {"application/octet-stream", "application/octet-stream"},
      {"text/html; charset=utf-8", "text/plain; charset=utf-8"},
      {"TEXT/HTML", "text/plain; charset=utf-8"},
      {"application/xhtml+xml", "text/plain; charset=utf-8"},
      {"image/svg+xml", "text/plain; charset=utf-8"},
      {"text/xml; charset=utf-8", "text/plain; charset=utf-8"},
      {"application/xml", "text/plain; charset=utf-8"},
      {"text/javascript; charset=utf-8", "text/plain; charset=utf-8"},
      {"text/css; charset=utf-8", "text/plain; charset=utf-8"},
      {"application/pdf", "application/octet-stream"},
      {"application/postscript", "application/octet-stream"},
      {"multipart/x-mixed-replace", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(inertContentType(c.type), c.sent) << c.type;
}
