/*
 * Sends real requests through httpSend and httpDownloadToFile to a fake backend, then compares the
 * result with what that backend logged or stored. A route has to be registered before the request
 * that uses it. A response with any HTTP status counts as a success of the call, while time
 * limits, cancels, size caps and connection failures come back as errors. The last tests feed an
 * event stream to SseParser piece by piece and check the escaping of URL parts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/http.h"
#include "tests/fakes/backend/fake_backend.h"

using namespace q;
using namespace std::chrono_literals;
using fake::FakeBackend;
using fake::Reply;

class HttpTest : public ::testing::Test {
 protected:
  // Each test starts its own backend, so logged requests and stored objects do not carry over
  // between tests.
  void SetUp() override { ASSERT_GT(fb.start(), 0); }
  FakeBackend fb;
};

TEST_F(HttpTest, JsonRoundTripWithHeaders) {
  fb.on("POST", "/desktop/x", Reply::envelope({{"v", 1}}));
  HttpRequest r;
  r.method = "POST";
  // The route is registered without the query; the backend matches on the path and logs "a" as a
  // query value.
  r.url = fb.url() + "/desktop/x?a=1";
  r.headers = {{"Content-Type", "application/json"}, {"X-Tenant-Code", "t1"}};
  r.body = R"({"k":"v"})";
  auto resp = httpSend(r);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(json::parse(resp->body)["data"]["v"], 1);
  auto logged = fb.requestsTo("/desktop/x");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("X-Tenant-Code"), "t1");
  EXPECT_EQ(logged[0].queryValue("a"), "1");
  EXPECT_EQ(logged[0].bodyJson()["k"], "v");
}

TEST_F(HttpTest, MultipartParts) {
  fb.on("POST", "/up", Reply::envelope(nullptr));
  HttpRequest r;
  r.method = "POST";
  r.url = fb.url() + "/up";
  // The explicit length 5 is needed because the bytes begin with NUL. The part with a file name is
  // logged under files, the one without under fields.
  r.multipart = {{"file", std::string("\x00\x01img", 5), "a b.jpg", "application/octet-stream"},
                 {"category", "stills", std::nullopt, std::nullopt}};
  ASSERT_TRUE(httpSend(r).ok());
  auto l = fb.requestsTo("/up").at(0);
  ASSERT_EQ(l.files.size(), 1u);
  EXPECT_EQ(l.files[0].filename, "a b.jpg");
  EXPECT_EQ(l.files[0].content.size(), 5u);
  EXPECT_EQ(l.fields["category"], "stills");
}

TEST_F(HttpTest, TotalTimeLimitAndCancel) {
  fb.on("GET", "/stall", Reply{.stall = true});
  HttpRequest r;
  r.url = fb.url() + "/stall";
  // The stalled reply never completes, so only this limit can end the call; 5s below is a loose
  // upper bound.
  r.timeout = 300ms;
  auto t0 = Clock::now();
  auto resp = httpSend(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(ErrorKind::Timeout));
  EXPECT_LT(Clock::now() - t0, 5s);

  auto [ctx, cancel] = withCancel(background());
  HttpRequest c;
  c.url = fb.url() + "/stall";
  c.ctx = ctx;
  std::thread t([cc = cancel] {
    std::this_thread::sleep_for(100ms);
    cc();
  });
  t0 = Clock::now();
  resp = httpSend(c);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the process.
  t.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(ErrorKind::Cancelled)) << resp.error().message();
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(HttpTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  // A second backend has its own address, which makes it another origin than fb.
  FakeBackend other;
  ASSERT_GT(other.start(), 0);
  other.on("GET", "/landing", Reply::envelope("there"));
  // A relative Location stays on the same origin, so this hop must keep the credentials.
  fb.on("GET", "/same", Reply{.status = 302, .headers = {{"Location", "/landing"}}});
  fb.on("GET", "/landing", Reply::envelope("here"));
  fb.on("GET", "/away", Reply{.status = 302, .headers = {{"Location", other.url() + "/landing"}}});
  for (const char* path : {"/same", "/away"}) {
    HttpRequest r;
    r.url = fb.url() + path;
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Tenant-Code", "t1"}, {"X-Other", "1"}};
    auto resp = httpSend(r);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  // The only /landing request in this log comes from /same; the one that began at /away is logged
  // by the other backend.
  auto same = fb.requestsTo("/landing").at(0);
  EXPECT_EQ(same.header("Authorization"), "Bearer secret");
  auto away = other.requestsTo("/landing").at(0);
  EXPECT_FALSE(away.hasHeader("Authorization"));
  EXPECT_FALSE(away.hasHeader("X-Tenant-Code"));
  // Only the two credential headers are dropped; an ordinary custom header still follows the
  // redirect.
  EXPECT_EQ(away.header("X-Other"), "1");
}

TEST_F(HttpTest, StreamedUploadAndDownload) {
  auto dir = std::filesystem::temp_directory_path() / ("q-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string payload(3 << 20, 'p');
  // One differing byte in an otherwise uniform body, so a copy with shifted content does not
  // compare equal.
  payload[12345] = 'X';
  ASSERT_TRUE(writeFile(dir / "up.bin", payload, 0644).ok());

  HttpRequest put;
  put.method = "PUT";
  put.url = fb.objectUrl("k/piece.mp4");
  put.uploadFile = dir / "up.bin";
  auto resp = httpSend(put);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto l = fb.requestsTo("/oss/k/piece.mp4").at(0);
  EXPECT_FALSE(l.hasHeader("Authorization"));
  EXPECT_EQ(fb.objects()["k/piece.mp4"], payload);

  HttpRequest get;
  get.url = fb.objectUrl("k/piece.mp4");
  std::int64_t lastProgress = 0;
  get.onDownloadProgress = [&](std::int64_t now, std::int64_t) { lastProgress = now; };
  resp = httpDownloadToFile(get, dir / "down.bin");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(*readFile(dir / "down.bin"), payload);
  // The final progress report has to be the whole size, 3 << 20 = 3145728 bytes.
  EXPECT_EQ(lastProgress, static_cast<std::int64_t>(payload.size()));

  // The same request with a cap of 1000 bytes against a 3 MiB object has to fail, not return a
  // shortened body.
  get.maxBodyBytes = 1000;
  resp = httpSend(get);
  EXPECT_FALSE(resp.ok());

  // A body kept in memory is capped even when the request names no cap; a streamed one is not.
  HttpRequest big;
  big.method = "PUT";
  big.url = fb.objectUrl("k/big.bin");
  // One byte above the cap, the smallest body that has to be refused.
  big.body = std::string(kHttpMemoryBodyBytes + 1, 'b');
  ASSERT_TRUE(httpSend(big).ok());
  HttpRequest getBig;
  getBig.url = big.url;
  resp = httpSend(getBig);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("larger than"), std::string::npos) << resp.error().message();
  std::size_t streamed = 0;
  // With onBody set, pieces are handed over as they arrive and are not collected in memory;
  // returning true lets the transfer go on.
  getBig.onBody = [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  resp = httpSend(getBig);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(streamed, kHttpMemoryBodyBytes + 1);
  std::filesystem::remove_all(dir);
}

// An upload of undeclared length goes out chunked and arrives whole; a redirect is not followed
// when the request allows none.
TEST_F(HttpTest, ChunkedUploadArrivesWhole) {
  const auto dir = std::filesystem::temp_directory_path() / ("q-chunked-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string payload(300000, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...). That is a prime, so blocks of a
  // power-of-two size differ from their neighbours and a lost or swapped one shows.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) % 251);
  ASSERT_TRUE(writeFile(dir / "up.bin", payload, 0644).ok());

  HttpRequest put;
  put.method = "PUT";
  put.url = fb.objectUrl("k/chunked.mp4");
  put.uploadFile = dir / "up.bin";
  put.uploadChunked = true;
  auto resp = httpSend(put);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto l = fb.requestsTo("/oss/k/chunked.mp4").at(0);
  // The two headers are alternatives: a chunked body carries its own end and declares no length.
  EXPECT_EQ(l.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(l.hasHeader("Content-Length"));
  EXPECT_EQ(fb.objects()["k/chunked.mp4"], payload);

  Reply moved;
  moved.status = 307;
  moved.headers.emplace_back("Location", fb.objectUrl("k/elsewhere.mp4"));
  fb.once("PUT", "/oss/k/moved.mp4", moved);
  put.url = fb.objectUrl("k/moved.mp4");
  // A 307 keeps method and body, so following it would store the upload at k/elsewhere.mp4. With 0
  // the caller gets the 307 itself as a successful result.
  put.maxRedirects = 0;
  resp = httpSend(put);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 307);
  EXPECT_TRUE(fb.requestsTo("/oss/k/elsewhere.mp4").empty());
  std::filesystem::remove_all(dir);
}

// libcurl's own code stays on the error, for callers that branch on the kind of failure.
TEST_F(HttpTest, TransportFailureKeepsItsCode) {
  HttpRequest req;
  // Relies on nothing listening on local port 1, so the connection is refused.
  req.url = "http://127.0.0.1:1/";
  auto resp = httpSend(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().transportCode(), 7);  // CURLE_COULDNT_CONNECT
}

TEST_F(HttpTest, ServerSentEventsArriveSplitAnywhere) {
  // Mixes LF and CRLF line ends, a named event, two data lines, a comment and a last event with no
  // blank line after it.
  const std::string stream = "data: {\"a\":1}\n\nevent: done\r\ndata: x\r\ndata: y\r\n\r\n: comment\n\ndata: tail";
  std::vector<fake::Chunk> chunks;
  // One byte per chunk, so field names and CR LF pairs are all split between pieces.
  for (char c : stream) chunks.push_back({std::string(1, c), 0});
  fb.on("GET", "/sse", Reply{.contentType = "text/event-stream", .chunks = chunks});
  std::vector<SseEvent> events;
  SseParser parser([&](const SseEvent& e) { events.push_back(e); });
  HttpRequest r;
  r.url = fb.url() + "/sse";
  r.onBody = [&](std::string_view b) {
    parser.feed(b);
    return true;
  };
  ASSERT_TRUE(httpSend(r).ok());
  // "tail" has no closing blank line; finish() delivers it, and without this call only two events
  // would arrive.
  parser.finish();
  ASSERT_EQ(events.size(), 3u);
  // An event that names no type gets "message"; the comment block between the others yields no
  // event at all.
  EXPECT_EQ(events[0].event, "message");
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  EXPECT_EQ(events[1].event, "done");
  EXPECT_EQ(events[1].data, "x\ny");
  EXPECT_EQ(events[2].data, "tail");
}

TEST(HttpEscape, PathSegmentAndQuery) {
  // A slash inside a segment becomes %2F, or it would split the path. Other characters are escaped
  // per UTF-8 byte, so one Chinese character gives three escapes.
  EXPECT_EQ(escapePathSegment("C:/影片/a b.mp4"), "C:%2F%E5%BD%B1%E7%89%87%2Fa%20b.mp4");
  EXPECT_EQ(escapePathSegment("a#%?&=+$@~"), "a%23%25%3F&=+$@~");
  // In a query value & and = are escaped as well, since they separate pairs there, although a path
  // segment keeps them. A space is %20, not a plus sign.
  EXPECT_EQ(escapeQueryValue("a b&c=d/中"), "a%20b%26c%3Dd%2F%E4%B8%AD");
}
