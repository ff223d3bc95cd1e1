/*
 * Fetches files from media servers running inside the test process, over real loopback
 * connections, and compares status, headers and bytes with what was written to disk. The server
 * tests typically write a file, turn its path into a URL carrying the server's token, and send it
 * through get(), or through raw sockets where a client has to misbehave. The ProcessMediaServer
 * tests share one process-wide server that starts when a URL is first needed, so options must be
 * set before that, and two of them skip when it already runs. The closing tests call the range,
 * date and type functions directly, with no server.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/http.h"
#include "core/http_range.h"
#include "core/process.h"
#include "shell/media_server.h"
#include "shell/mime.h"
#include "tests/shell/media_server_fixture.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A refusal such as 403 or 404 still counts as a successful send; only a failed exchange trips the
// check here. After such a failure the caller gets a default response and goes on to its own
// checks, so one broken connection does not end the test.
HttpResponse get(const std::string& url, HttpHeaders headers = {}, const std::string& method = "GET") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = 30s;
  // With redirects off, a redirect would show up as its own status instead of being followed.
  r.maxRedirects = 0;
  auto resp = httpSend(r);
  EXPECT_TRUE(resp.ok()) << url << ": " << (resp.ok() ? "" : resp.error().message());
  return resp.ok() ? *resp : HttpResponse{};
}

// Relies on the server and its client sharing this process: rchar counts the bytes returned by the
// process's reads, even from the page cache or from holes in a sparse file. Callers take the
// difference of two readings. It gives -1 where the kernel offers no such file, which callers must
// rule out before they subtract.
std::int64_t bytesReadByThisProcess() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::int64_t v = 0;
  // The file is made of "name: value" pairs, so the key read here keeps its colon.
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

// Makes data in which a wrong offset shows. i * 131 alone would repeat every 256 bytes; the i / 7
// term stretches that to 896 bytes, which is 7 * 128. A shift by any power of two, such as a
// buffer size, therefore never lands on equal data.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

}  // namespace

// The size is 3145745 bytes, an odd length, so the last piece sent is a short one of a few bytes
// rather than a full block.
TEST_F(MediaServerTest, WholeFileWithTypeDateAndRanges) {
  const std::string data = pattern(3 * 1024 * 1024 + 17);  // more than one read chunk
  auto f = write(appDir / "film.mp4", data);
  auto r = get(ext(f));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == data);
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(data.size()));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // HTTP dates hold whole seconds, so the nanoseconds of the file's time are left out of the
  // comparison.
  EXPECT_EQ(r.header("Last-Modified"), formatHttpDate(st.st_mtim.tv_sec));

  // HEAD must announce the same length as GET while sending no body.
  auto head = get(ext(f), {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("Content-Length"), std::to_string(data.size()));

  // start and len are the bytes expected back, not a second form of the request.
  struct Case {
    std::string range;
    std::size_t start, len;
  };
  // Covers the first byte, an inner range, a suffix, an open end and an end past the file.
  // "bytes=-10" starts at 3145735, "bytes=3145700-" leaves 45 bytes, and the end 99999999999 is
  // cut to the last byte, 3145744.
  for (const Case& c : {Case{"bytes=0-0", 0, 1}, Case{"bytes=100-199", 100, 100}, Case{"bytes=-10", data.size() - 10, 10},
                        Case{"bytes=3145700-", 3145700, data.size() - 3145700},
                        Case{"bytes=5-99999999999", 5, data.size() - 5}}) {
    auto p = get(ext(f), {{"Range", c.range}});
    EXPECT_EQ(p.status, 206) << c.range;
    EXPECT_TRUE(p.body == data.substr(c.start, c.len)) << c.range;
    // Content-Range names the last byte inclusively, hence start + len - 1: 100 bytes from 100
    // give "bytes 100-199/3145745".
    EXPECT_EQ(p.header("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                             std::to_string(c.start + c.len - 1) + "/" + std::to_string(data.size()));
  }
}

TEST_F(MediaServerTest, RangeOnASparseFiveGigabyteFileReadsOnlyThatRange) {
  const fs::path f = appDir / "huge.mkv";
  const std::int64_t size = 5'000'000'000LL;
  // An offset cut to 32 bits would become 4500000000 - 4294967296 = 205032704, which lies in the
  // hole, so the marker would be missing from the answer.
  const std::int64_t at = 4'500'000'000LL;  // beyond 4 GiB
  const std::string marker = "MARKER-beyond-4GiB";
  int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing the file by ftruncate leaves a hole that reads as zeros, so the five gigabytes take
  // almost no disk space.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), at), static_cast<ssize_t>(marker.size()));
  ::close(fd);

  const std::int64_t before = bytesReadByThisProcess();
  auto r = get(ext(f), {{"Range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + 99)}});
  const std::int64_t after = bytesReadByThisProcess();
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 4500000000-4500000099/5000000000");
  EXPECT_EQ(r.header("Content-Length"), "100");
  ASSERT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.body.substr(0, marker.size()), marker);
  // The marker is 18 bytes long, so the other 82 of the 100 come from the hole.
  EXPECT_EQ(r.body.substr(marker.size()), std::string(100 - marker.size(), '\0'));
  EXPECT_EQ(r.header("Content-Type"), "video/x-matroska");
  // Without this, two readings of -1 would give a difference of 0 and the next check would pass
  // without measuring anything.
  ASSERT_GE(before, 0);
  // The 16 MiB leave room for whatever else the process reads meanwhile, yet are far below the 4.5
  // GB that reading up to the offset would cost.
  EXPECT_LT(after - before, 16 << 20) << "the server read far more than the range";

  auto tail = get(ext(f), {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.header("Content-Range"), "bytes 4999999995-4999999999/5000000000");
  EXPECT_EQ(tail.body, std::string(5, '\0'));
  auto head = get(ext(f), {}, "HEAD");
  EXPECT_EQ(head.header("Content-Length"), "5000000000");
}

// Several ranges come back as one multipart body, ranges that match nothing give 416, and requests
// asking for too much fall back to the whole file with 200.
TEST_F(MediaServerTest, SeveralRangesUnsatisfiableRangesAndTooManyRanges) {
  const std::string data = pattern(1000);
  auto f = write(appDir / "a.mp3", data);
  auto m = get(ext(f), {{"Range", "bytes=0-9, 990-"}});
  EXPECT_EQ(m.status, 206);
  const std::string type = m.header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is the server's choice, so it is taken from the header, and the whole expected
  // body is then built around it and compared byte for byte.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expect = "--" + boundary + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: audio/mpeg\r\n\r\n" +
                             data.substr(0, 10) + "\r\n--" + boundary +
                             "\r\nContent-Range: bytes 990-999/1000\r\nContent-Type: audio/mpeg\r\n\r\n" +
                             data.substr(990) + "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(m.body == expect);

  for (const char* bad : {"bytes=1000-", "bytes=5000-6000", "bytes=-0"}) {
    auto r = get(ext(f), {{"Range", bad}});
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.header("Content-Range"), "bytes */1000") << bad;
  }
  // Ranges that cannot be parsed, here a reversed pair and an unknown unit, are refused with 416
  // as well, not ignored.
  EXPECT_EQ(get(ext(f), {{"Range", "bytes=9-2"}}).status, 416);
  EXPECT_EQ(get(ext(f), {{"Range", "items=0-1"}}).status, 416);

  // More ranges than allowed, or overlapping ranges adding up to more than the file: the file.
  std::string many = "bytes=0-0";
  // Builds 20 one-byte ranges, 0-0, 10-10 and so on to 190-190. They do not overlap and add up to
  // 20 bytes, so only their number can cause the fallback.
  for (int i = 1; i < 20; ++i) many += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
  // Two ranges of 1000 bytes add up to 2000, twice the file, although there are only two of them.
  std::string overlap = "bytes=0-999,0-999";
  for (const std::string& h : {many, overlap}) {
    auto r = get(ext(f), {{"Range", h}});
    EXPECT_EQ(r.status, 200) << h;
    EXPECT_TRUE(r.body == data);
  }
}

// Validators are derived from the file's own modification time. An equal or later
// If-Modified-Since gives 304 without a body, an earlier one gives the file, and a date that
// cannot be parsed is ignored.
TEST_F(MediaServerTest, ConditionalRequests) {
  auto f = write(appDir / "poster.jpg", "\xFF\xD8\xFFjpeg");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const std::string lm = formatHttpDate(st.st_mtim.tv_sec);
  auto r = get(ext(f), {{"If-Modified-Since", lm}});
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(get(ext(f), {{"If-Modified-Since", formatHttpDate(st.st_mtim.tv_sec + 3600)}}).status, 304);
  EXPECT_EQ(get(ext(f), {{"If-Modified-Since", formatHttpDate(st.st_mtim.tv_sec - 10)}}).status, 200);
  EXPECT_EQ(get(ext(f), {{"If-Modified-Since", "garbage"}}).status, 200);
  // A range whose validator no longer matches gets the whole file.
  EXPECT_EQ(get(ext(f), {{"Range", "bytes=0-1"}, {"If-Range", lm}}).status, 206);
  EXPECT_EQ(get(ext(f), {{"Range", "bytes=0-1"}, {"If-Range", formatHttpDate(st.st_mtim.tv_sec - 10)}}).status, 200);
}

TEST_F(MediaServerTest, TokenAndHostAreRequired) {
  auto f = write(appDir / "a.mp4", "data");
  const std::string url = ext(f);
  ASSERT_EQ(get(url).status, 200);
  std::string noToken = url;
  // One character more than the token goes, so its slash leaves with it and no empty segment stays
  // behind.
  noToken.erase(noToken.find(server->token()), server->token().size() + 1);
  EXPECT_EQ(get(noToken).status, 403);
  std::string wrongToken = url;
  // Changes just the first character, to another hex digit, so the token keeps its length and form
  // and only its value is wrong.
  char& c0 = wrongToken[wrongToken.find(server->token())];
  c0 = c0 == '0' ? '1' : '0';
  EXPECT_EQ(get(wrongToken).status, 403);
  // The Host header has to match address and port exactly. These are a foreign name, localhost in
  // place of the address, a missing port and a wrong port; each is refused even though the URL
  // carries the right token.
  for (const std::string& h : {std::string("evil.example:") + std::to_string(server->port()), std::string("localhost:") + std::to_string(server->port()),
                               std::string("127.0.0.1"), std::string("127.0.0.1:1")}) {
    auto r = get(url, {{"Host", h}});
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_EQ(r.body.find("data"), std::string::npos);
  }
  EXPECT_GE(server->token().size(), 32u);  // 128 bits as hex
  // Sent without get(), which has no way to pass a body. Token and host are right here, so the 405
  // comes from the method alone.
  HttpRequest post;
  post.method = "POST";
  post.url = url;
  post.body = "x";
  post.timeout = 10s;
  auto p = httpSend(post);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->status, 405);
}

TEST_F(MediaServerTest, OnlyRegularFilesAndNoClimbing) {
  write(appDir / "dir" / "inside.txt", "x");
  EXPECT_EQ(get(ext(appDir / "dir")).status, 404);   // no folder listing
  EXPECT_EQ(get(ext(appDir / "missing.mp4")).status, 404);
  // Opening a pipe for reading normally waits for a writer, and there is none here. A server that
  // did so would run into the 30 s limit in get().
  const fs::path fifo = appDir / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(get(ext(fifo)).status, 404);              // answered at once, never blocks
  // Joining paths with / does not fold the "..", so it reaches the server and is refused, although
  // the path leads to a file that exists.
  EXPECT_EQ(get(ext(appDir / "dir" / ".." / "dir" / "inside.txt")).status, 400);
  EXPECT_EQ(get(server->externalFileURL("relative/x.txt")).status, 404);

  write(root / "p1" / "audio" / "voice.wav", "RIFFxxxxWAVE");
  write(appDir / "secret.txt", "secret");
  // The link itself lies under the root and its target exists, so only following it and checking
  // where it leads can tell it from a plain project file.
  fs::create_symlink(appDir / "secret.txt", root / "p1" / "leak.txt");
  auto ok = get(server->projectFileURL("p1/audio/voice.wav"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "RIFFxxxxWAVE");
  EXPECT_EQ(ok.header("Content-Type"), "audio/wav");
  EXPECT_EQ(get(server->projectFileURL("p1/leak.txt")).status, 404);      // a link out of the root
  EXPECT_EQ(get(server->projectFileURL("p1/%2E%2E/%2E%2E/secret.txt")).status, 404);
  EXPECT_EQ(get(server->projectFileURL("p1/audio")).status, 404);
  EXPECT_EQ(get(server->projectFileURL("")).status, 404);
}

TEST_F(MediaServerTest, AwkwardNamesAreEscapedOnceAndDecodedOnce) {
  // Each name breaks if escaping or decoding happens twice or not at all. "%41.mp4" decoded once
  // too often would become "A.mp4", a bare "#" or "?" would end the path, and "+" must not turn
  // into a space.
  for (const std::string name : {"a b.mp4", "影片 #1.mp4", "100%.mp4", "what?.mp4", "semi;colon&amp.mp4", "%41.mp4", "plus+sign.mp4"}) {
    auto f = write(appDir / "dir with space" / name, "content of " + name);
    auto r = get(ext(f));
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, "content of " + name);
  }
  // No such file is needed, as only the URL text is checked. The slashes inside the path become
  // %2F, so the whole path is a single segment after /_external/.
  const std::string u = server->externalFileURL("/影片/a b.mp4");
  EXPECT_NE(u.find("/_external/%2F%E5%BD%B1%E7%89%87%2Fa%20b.mp4"), std::string::npos) << u;
}

TEST_F(MediaServerTest, TypeFromTheFirstBytesWhenTheExtensionIsUnknown) {
  EXPECT_EQ(get(ext(write(appDir / "img.bin", "\x89PNG\r\n\x1a\nrest"))).header("Content-Type"), "image/png");
  EXPECT_EQ(get(ext(write(appDir / "noext", "just text"))).header("Content-Type"), "text/plain; charset=utf-8");
  // An empty file is an ordinary answer with length 0, not an error.
  auto empty = get(ext(write(appDir / "empty.mp4", "")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(MediaServerTest, PlayingClientsDoNotStarveOthers) {
  // Eight clients start a large download and stop reading, as paused videos do; the server's
  // writes to them block. Another request must still be served.
  const std::string big(48 << 20, 'v');
  auto f = write(appDir / "big.mp4", big);
  const std::string url = ext(f);
  const std::string path = url.substr(url.find('/', 7));
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Set before connecting, because the receive window is first announced in the handshake. With
    // so small a buffer and nothing read, nearly all of the 48 MiB stays waiting on the server's
    // side.
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=0-\r\n\r\n";
    ASSERT_EQ(::send(s, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    stalled.push_back(s);
  }
  // Gives the server time to take up all eight requests and fill their socket buffers, so the next
  // request really competes with stalled ones.
  std::this_thread::sleep_for(200ms);
  auto r = get(ext(write(appDir / "small.txt", "still served")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "still served");
  // Closed only after the checks; closing earlier would free the server from the very load being
  // tested.
  for (int s : stalled) ::close(s);
}

TEST_F(MediaServerTest, ClientsLeavingMidTransferDoNotHurtTheServer) {
  // Seeking in a video drops the running download; the server must carry on (no SIGPIPE).
  auto f = write(appDir / "big.mp4", std::string(32 << 20, 'v'));
  const std::string url = ext(f);
  for (int i = 0; i < 4; ++i) {
    std::size_t got = 0;
    HttpRequest r;
    r.url = url;
    r.timeout = 30s;
    // Returning false breaks off the download. That happens once 1 MiB of the 32 MiB has arrived,
    // so httpSend has to report a failure, which the loop expects.
    r.onBody = [&got](std::string_view b) {
      got += b.size();
      return got < (1u << 20);
    };
    EXPECT_FALSE(httpSend(r).ok());
  }
  // Leaves the server time to run into the closed connections before it is asked for something
  // else.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(get(ext(write(appDir / "after.txt", "alive"))).body, "alive");
}

TEST_F(MediaServerTest, ListensWithALongBacklog) {
  // With the library's backlog of 5, a few video elements connecting at once lose their SYN and
  // wait a second for its retransmission.
  ProcessOptions o;
  // Lists listening TCP sockets on this port, with numbers and without a header line. For a
  // listening socket the third column is the backlog limit, not queued data, which is why it is
  // read into backlog.
  o.argv = {"ss", "-ltnH", "sport = :" + std::to_string(server->port())};
  o.timeout = 10s;
  auto r = runProcess(o);
  if (r.end == ProcessEnd::StartFailed) GTEST_SKIP() << "no ss here";
  ASSERT_TRUE(r.ok()) << r.err;
  std::istringstream line(r.out);
  std::string state, recvQ;
  long backlog = 0;
  line >> state >> recvQ >> backlog;
  EXPECT_EQ(state, "LISTEN") << r.out;
  EXPECT_GE(backlog, 64) << r.out;
}

// Both a port held by another server of this process and one held by a plain socket must lead to a
// different, working port.
TEST(MediaServerPort, ATakenPortGivesAnotherPort) {
  MediaServerOptions o;  // both want 26482
  MediaServer first(o);
  MediaServer second(o);
  const int a = first.start();
  const int b = second.start();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  // If some other program already holds 26482, neither server can have it. So either the first got
  // it, or the second did not.
  EXPECT_TRUE(a == 26482 || b != 26482);

  // A port held by another program altogether.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; getsockname then reads which, and that
  // becomes the preferred port of the third server.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(s, 1);
  o.preferredPort = ntohs(addr.sin_port);
  MediaServer third(o);
  const int c = third.start();
  ASSERT_GT(c, 0);
  EXPECT_NE(c, o.preferredPort);
  // The process id in the name keeps test runs going on at the same time from sharing the file.
  const fs::path f = fs::temp_directory_path() / ("media-port-" + std::to_string(::getpid()) + ".txt");
  ASSERT_TRUE(writeFile(placeOf(f), "served", 0644).ok());
  EXPECT_EQ(get(second.externalFileURL(f.string())).body, "served");
  EXPECT_EQ(get(third.externalFileURL(f.string())).body, "served");
  fs::remove(f);
  ::close(s);
}

// The process's own server.
class ProcessMediaServer : public q::testing::ShellFixture {};

// This can only be seen before the server has started, hence the skip. Port 0 and an empty token
// are what the process reports while no server runs.
TEST_F(ProcessMediaServer, EmptyPathGivesEmptyTextAndStartsNothing) {
  if (mediaServerPort() != 0) GTEST_SKIP() << "the process's server already runs";
  EXPECT_EQ(GetOriginalVideoURL(""), "");
  EXPECT_EQ(mediaServerPort(), 0);
  EXPECT_EQ(mediaServerToken(), "");
}

TEST_F(ProcessMediaServer, UrlsOfFilesAndAnalysisPieces) {
  MediaServerOptions o;
  o.preferredPort = 0;
  // Has to come before the first URL, since asking for that is what starts the server.
  setMediaServerOptions(o);
  const fs::path f = appDir / "影片" / "a b.mp4";
  ASSERT_TRUE(makeDirs(f.parent_path(), 0755).ok());
  ASSERT_TRUE(writeFile(placeOf(f), "film", 0644).ok());
  const std::string url = GetOriginalVideoURL(f.string());
  ASSERT_GT(mediaServerPort(), 0);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(mediaServerPort()) + "/" + mediaServerToken() + "/_external/" +
                     escapePathSegment(f.string()));
  std::string back = f.string();
  std::replace(back.begin(), back.end(), '/', '\\');
  EXPECT_EQ(GetOriginalVideoURL(back), url);  // backslashes and slashes name the same file
  EXPECT_EQ(get(url).body, "film");
  // The server never follows a link as the file's own name: a linked film is handed out as the
  // file the link leads to.
  fs::create_symlink(f, appDir / "linked.mp4");
  // The link and its target give the same URL, so the path is resolved before the URL is built.
  const std::string linked = GetOriginalVideoURL((appDir / "linked.mp4").string());
  EXPECT_EQ(linked, url);
  EXPECT_EQ(get(linked).body, "film");

  ASSERT_TRUE(makeDirs(appDir / "projects" / "p9" / "chunk", 0755).ok());
  ASSERT_TRUE(writeFile(placeOf(appDir / "projects" / "p9" / "chunk" / "chunk_007.mp4"), "piece", 0644).ok());
  // The piece number is padded to at least three digits: 7 becomes chunk_007, while 1234 below
  // keeps all four. That later URL is built although no such file exists.
  const std::string chunk = GetChunkVideoURL("p9", 7);
  EXPECT_EQ(chunk, "http://127.0.0.1:" + std::to_string(mediaServerPort()) + "/" + mediaServerToken() +
                       "/p9/chunk/chunk_007.mp4");
  EXPECT_EQ(get(chunk).body, "piece");
  EXPECT_NE(GetChunkVideoURL("p9", 1234).find("chunk_1234.mp4"), std::string::npos);
  // A project id that would climb out of the projects folder gives an empty text instead of a URL.
  EXPECT_EQ(GetChunkVideoURL("../x", 1), "");
  EXPECT_EQ(projectMediaURL("p9/audio/a.wav"),
            "http://127.0.0.1:" + std::to_string(mediaServerPort()) + "/" + mediaServerToken() + "/p9/audio/a.wav");
}

TEST_F(ProcessMediaServer, WithoutAServerFileUrlsOrNothing) {
  if (mediaServerPort() != 0) GTEST_SKIP() << "the process's server already runs";
  MediaServerOptions o;
  o.host = "192.0.2.1";  // not an address of this machine: neither listen works
  setMediaServerOptions(o);
  EXPECT_EQ(GetOriginalVideoURL("C:\\a.mp4"), "file:///C:/a.mp4");
  EXPECT_EQ(mediaServerPort(), 0);
  EXPECT_EQ(GetOriginalVideoURL("/x/a.mp4"), "file:////x/a.mp4");
  EXPECT_EQ(GetOriginalVideoURL("a.mp4"), "");
  EXPECT_EQ(GetOriginalVideoURL("C:"), "");
  EXPECT_EQ(GetChunkVideoURL("p", 1), "");
  EXPECT_EQ(projectMediaURL("p/audio/a.wav"), "");
}

TEST(ByteRanges, Table) {
  struct Case {
    const char* header;
    std::int64_t size;
    RangeParse kind;
    // Each pair is start and length, not start and end: "bytes=0-49" is {0, 50}.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  };
  // Ends past the size are cut, so 90-200 of 100 is 10 bytes from 90, and a suffix of 300 is the
  // whole file. A range starting past the end is dropped while another one fits; NoOverlap is left
  // for when none does. Spaces and empty items are passed over, the unit is case-sensitive, and a
  // number too large for 64 bits is Invalid.
  const std::vector<Case> cases = {
      {"", 100, RangeParse::None, {}},
      {"bytes=0-49", 100, RangeParse::Ok, {{0, 50}}},
      {"bytes=50-", 100, RangeParse::Ok, {{50, 50}}},
      {"bytes=-30", 100, RangeParse::Ok, {{70, 30}}},
      {"bytes=-300", 100, RangeParse::Ok, {{0, 100}}},
      {"bytes=90-200", 100, RangeParse::Ok, {{90, 10}}},
      {"bytes= 1-2 , 5-6", 100, RangeParse::Ok, {{1, 2}, {5, 2}}},
      {"bytes=1-2,,", 100, RangeParse::Ok, {{1, 2}}},
      {"bytes=100-", 100, RangeParse::NoOverlap, {}},
      {"bytes=100-,1-1", 100, RangeParse::Ok, {{1, 1}}},
      {"bytes=-0", 100, RangeParse::NoOverlap, {}},
      {"bytes=0-", 0, RangeParse::NoOverlap, {}},
      {"bytes=", 100, RangeParse::None, {}},
      {"bytes=5", 100, RangeParse::Invalid, {}},
      {"bytes=5-4", 100, RangeParse::Invalid, {}},
      {"bytes=-", 100, RangeParse::Invalid, {}},
      {"bytes=--5", 100, RangeParse::Invalid, {}},
      {"bytes=a-b", 100, RangeParse::Invalid, {}},
      {"bytes=+1-2", 100, RangeParse::Invalid, {}},
      {"Bytes=0-1", 100, RangeParse::Invalid, {}},
      {"bytes=99999999999999999999-", 100, RangeParse::Invalid, {}},
      {"bytes=4500000000-4500000099", 5000000000, RangeParse::Ok, {{4500000000, 100}}},
  };
  for (const auto& c : cases) {
    auto r = parseByteRanges(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Stops on a wrong count, because the loop below indexes both lists by the expected one.
    ASSERT_EQ(r.ranges.size(), c.ranges.size()) << c.header;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(r.ranges[i].start, c.ranges[i].first) << c.header;
      EXPECT_EQ(r.ranges[i].length, c.ranges[i].second) << c.header;
    }
  }
}

// One instant in the three forms HTTP allows. The second has a two-digit year, where 94 must
// become 1994; the third pads the day with a space and names no zone, so it is read as GMT.
TEST(HttpDates, ThreeFormsAndRoundTrip) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parseHttpDate(formatHttpDate(1700000000)), 1700000000);
  // Well-formed text is not enough: 31 February, hour 25, an unknown month and a zone other than
  // GMT are all turned down.
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 PST"})
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
}

// Extensions match in any case, and a dot in a folder name does not count as one. Sniffing sees
// only the first bytes and cannot tell Matroska from WebM, which begin alike, so the extension has
// to be asked first.
TEST(Mime, ExtensionThenSniffing) {
  EXPECT_EQ(mimeTypeByExtension("/a/B.MP4"), "video/mp4");
  EXPECT_EQ(mimeTypeByExtension("x.webm"), "video/webm");
  EXPECT_EQ(mimeTypeByExtension("noext"), "");
  EXPECT_EQ(mimeTypeByExtension("/dot.dir/noext"), "");
  EXPECT_EQ(detectContentType(""), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(detectContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  // The length is given because the text holds zero bytes, at which a plain literal would end
  // after "RIFF".
  EXPECT_EQ(detectContentType(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
  // The literal is split after \x18 because the f of "ftyp" is a hex digit and would be read into
  // the escape. 0x18 is 24, the length of the whole box and of the string.
  EXPECT_EQ(detectContentType(std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24)), "video/mp4");
  EXPECT_EQ(detectContentType("\x1A\x45\xDF\xA3"), "video/webm");
  // Leading spaces are skipped before the tag is looked for.
  EXPECT_EQ(detectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("<html>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("<?xml version"), "text/xml; charset=utf-8");
  EXPECT_EQ(detectContentType("%PDF-1.4"), "application/pdf");
  EXPECT_EQ(detectContentType("ID3\x03"), "audio/mpeg");
  EXPECT_EQ(detectContentType(std::string("bin\x01ary", 7)), "application/octet-stream");
  EXPECT_EQ(detectContentType("BMxxxx"), "image/bmp");
}
