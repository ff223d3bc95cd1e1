// The harness bridge over real loopback HTTP: what it serves, what it refuses, and its event stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/http.h"
#include "tests/harness/bridge_server.h"
#include "tests/support/waits.h"

using namespace q;
using namespace std::chrono_literals;
using q::harness::BridgeServer;

namespace {

// Runs a real bridge server for each test and talks to it over HTTP, so that its token, cookie,
// origin and host checks are met the way a page or a client meets them. SetUp registers two
// operations, one that echoes its arguments and one that fails, and starts the server before a
// test body runs. Tests go through send, or through call when the token header should be right,
// and read the status and the JSON envelope. The stream tests hold a connection open on a second
// thread while the test thread emits events or stops the server.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes exactly two arguments, which lets a call with one show the wrong-count error.
    reg.add("Echo", [](const json& a, const std::string& b) { return json::array({a, b}); });
    reg.add("Fail", []() -> Result<std::string> { return Error("无法读取: boom"); });
    harness::BridgeServerOptions o;
    o.onQuit = [this] { ++quits; };
    server = std::make_unique<BridgeServer>(reg, o);
    ASSERT_GT(server->start(), 0);
  }

  // A transport failure is recorded without ending the test, and an empty response comes back, so
  // the caller's own checks still run on it.
  HttpResponse send(const std::string& method, const std::string& path, HttpHeaders headers = {},
                    std::optional<std::string> body = std::nullopt) {
    HttpRequest r;
    r.method = method;
    r.url = server->origin() + path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.timeout = 10s;
    auto resp = httpSend(r);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? *resp : HttpResponse{};
  }
  // The body goes out as given, so a test can send text that is not JSON or not an array.
  HttpResponse call(const std::string& name, const std::string& body, HttpHeaders extra = {}) {
    extra.emplace_back("X-Bridge-Token", server->token());
    extra.emplace_back("Content-Type", "application/json");
    return send("POST", "/__bridge/call/" + name, extra, body);
  }

  // Declared before the server, so it is destroyed after it: members go in reverse order.
  OperationRegistry reg;
  std::unique_ptr<BridgeServer> server;
  std::atomic<int> quits{0};
};

TEST_F(HarnessTest, PageFilesAreServedOnlyWithTheToken) {
  EXPECT_EQ(send("GET", "/").status, 403);
  auto page = send("GET", "/?token=" + server->token());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>QUIMBREL 项目工作台</title>"), std::string::npos);
  const std::string cookie = page.header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Keeps only the name=value part, as a browser would send it back; the attributes after the
  // first semicolon stay behind.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(send("GET", "/assets/app.js", {{"Cookie", pair}}).status, 200);
  EXPECT_EQ(send("GET", "/assets/app.js", {{"Cookie", "quimbrel_harness=" + std::string(32, 'a')}}).status, 403);
  EXPECT_EQ(send("GET", "/assets/app.js").status, 403);
  EXPECT_EQ(send("GET", "/missing.js?token=" + server->token()).status, 404);
}

TEST_F(HarnessTest, CallsNeedTheTokenHeaderTheHostAndTheOwnOrigin) {
  const std::string t = server->token();
  const std::string port = server->origin().substr(server->origin().rfind(':') + 1);
  // The first four cases lack a right token header, and a right token in the query or cookie does
  // not make up for it. The next three have the right header but a foreign Origin or Host. The
  // last two pass.
  struct Case {
    const char* what;
    HttpHeaders headers;
    std::string query;
    int status;
  } cases[] = {
      {"no token", {}, "", 403},
      {"wrong token", {{"X-Bridge-Token", std::string(32, '0')}}, "", 403},
      {"token only in the query", {}, "?token=" + t, 403},
      {"token in a cookie", {{"Cookie", "quimbrel_harness=" + t}}, "", 403},
      {"another origin", {{"X-Bridge-Token", t}, {"Origin", "http://127.0.0.1:1"}}, "", 403},
      {"a null origin", {{"X-Bridge-Token", t}, {"Origin", "null"}}, "", 403},
      {"another host name", {{"X-Bridge-Token", t}, {"Host", "localhost:" + port}}, "", 403},
      {"the page itself", {{"X-Bridge-Token", t}, {"Origin", server->origin()}}, "", 200},
      {"a client without an origin", {{"X-Bridge-Token", t}}, "", 200},
  };
  for (auto& c : cases) {
    c.headers.emplace_back("Content-Type", "application/json");
    auto r = send("POST", "/__bridge/call/Echo" + c.query, c.headers, R"([1,"x"])");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(r.body)["ok"], false) << c.what;
    }
  }
  // A preflight from a foreign origin must get neither a success status nor an Allow-Origin
  // header, since a browser goes on to the real call only with both.
  auto pre = send("OPTIONS", "/__bridge/call/Echo",
                  {{"Origin", "http://127.0.0.1:1"}, {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "x-bridge-token"}});
  EXPECT_EQ(pre.status, 403);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(send("GET", "/__bridge/events").status, 403);
}

TEST_F(HarnessTest, CallsAnswerTheEnvelope) {
  // A null `want` means the exact error text is not fixed: the answer must only be not ok and name
  // the operation. Errors from the operation or its arguments come with status 200; a body that is
  // no JSON array gives 400.
  struct Case {
    std::string name, body;
    int status;
    json want;
  } cases[] = {
      {"Echo", R"([{"k":[1,2]},"二"])", 200, json::parse(R"({"ok":true,"value":[{"k":[1,2]},"二"]})")},
      {"Fail", "[]", 200, json::parse(R"({"ok":false,"error":"无法读取: boom"})")},
      {"Echo", "[1]", 200, json::parse(R"({"ok":false,"error":"received 1 arguments to method 'Echo', expected 2"})")},
      {"Nope", "[]", 200, nullptr},
      {"Echo", R"({"a":1})", 400, json::parse(R"({"ok":false,"error":"bridge: the body must be a JSON array"})")},
      {"Echo", "not json", 400, json::parse(R"({"ok":false,"error":"bridge: the body must be a JSON array"})")},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.body;
    const json got = json::parse(r.body);
    if (c.want.is_null()) {
      EXPECT_EQ(got["ok"], false);
      EXPECT_NE(got["error"].get<std::string>().find("Nope"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name << " " << c.body;
    }
  }
}

TEST_F(HarnessTest, WindowControlsAnswerWithoutAWindow) {
  const HttpHeaders h{{"X-Bridge-Token", server->token()}};
  EXPECT_EQ(json::parse(send("POST", "/__bridge/window/isMaximised", h, "[]").body),
            json::parse(R"({"ok":true,"value":false})"));
  EXPECT_EQ(send("POST", "/__bridge/window/minimise", h, "[]").status, 200);
  EXPECT_EQ(send("POST", "/__bridge/window/quit", h, "[]").status, 200);
  // Read straight after the answer, so the quit callback must have run before the server replied.
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(send("POST", "/__bridge/window/explode", h, "[]").status, 404);
  EXPECT_EQ(send("POST", "/__bridge/window/quit", {}, "[]").status, 403);
  // Still 1: the quit without a token was refused before it reached the callback.
  EXPECT_EQ(quits, 1);
}

TEST_F(HarnessTest, TheEventStreamCarriesNativeAndPageEventsInOrder) {
  // Filled by the reader thread without a lock, so the test thread may read it only after the
  // join.
  std::vector<json> got;
  std::atomic<bool> open{false};
  std::thread reader([&] {
    HttpRequest r;
    r.url = server->origin() + "/__bridge/events?token=" + server->token();
    r.timeout = 20s;
    SseParser parser([&](const SseEvent& e) { got.push_back(json::parse(e.data)); });
    r.onHeaders = [&](int status, const HttpHeaders&) { open = status == 200; };
    // Returning false ends the request once all 202 events are in: 200 ticks, one page event and
    // "last". If some are lost, the 20 s timeout ends it instead.
    r.onBody = [&](std::string_view b) {
      parser.feed(b);
      return got.size() < 202;
    };
    (void)httpSend(r);
  });
  // Nothing is emitted until the server counts the stream, so that the reader is there for the
  // first tick.
  EXPECT_TRUE(q::testing_support::eventually([&] { return server->eventStreams() > 0; }));
  ASSERT_EQ(server->eventStreams(), 1u);
  for (int i = 0; i < 200; ++i) server->events()->emit("tick", json{{"i", i}});
  auto emitted = send("POST", "/__bridge/emit", {{"X-Bridge-Token", server->token()}},
                      R"({"name":"scenes-updated","args":[{"id":7},"x"]})");
  EXPECT_EQ(emitted.status, 200);
  server->windowContext()->events->emit("last", nullptr);
  reader.join();
  EXPECT_TRUE(open);
  // Must stop the test on a short count, as the lines below index up to got[201].
  ASSERT_EQ(got.size(), 202u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], (json{{"name", "tick"}, {"data", {{"i", i}}}})) << i;
  // A page event carries its first argument as `data` and the whole list as `args`; native events
  // have no `args`.
  EXPECT_EQ(got[200], json::parse(R"({"name":"scenes-updated","data":{"id":7},"args":[{"id":7},"x"]})"));
  EXPECT_EQ(got[201], json::parse(R"({"name":"last","data":null})"));
  EXPECT_EQ(send("POST", "/__bridge/emit", {{"X-Bridge-Token", server->token()}}, "[1]").status, 400);
}

TEST_F(HarnessTest, StoppingEndsOpenStreams) {
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    HttpRequest r;
    r.url = server->origin() + "/__bridge/events?token=" + server->token();
    r.timeout = 30s;
    // Always asks for more, so the client never closes the stream by its own choice.
    r.onBody = [](std::string_view) { return true; };
    (void)httpSend(r);
    ended = true;
  });
  EXPECT_TRUE(q::testing_support::eventually([&] { return server->eventStreams() > 0; }));
  ASSERT_EQ(server->eventStreams(), 1u);
  server->stop();
  reader.join();
  EXPECT_TRUE(ended);
}

}  // namespace

TEST(HarnessPageConfig, IndexCarriesTheConfigEscapedAndScriptsDoNot) {
  OperationRegistry reg;
  harness::BridgeServerOptions o;
  // The value holds a quote, a closing bracket and a script tag, which would break out of the meta
  // attribute if written raw. Quotes and angle brackets become entities, while the JSON backslash
  // stays as it is.
  o.pageConfig = R"({"apiBase":"http://127.0.0.1:9/\"><script>x</script>"})";
  BridgeServer server(reg, o);
  ASSERT_GT(server.start(), 0);
  HttpRequest r;
  r.url = server.pageUrl();
  r.timeout = 10s;
  auto page = httpSend(r);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_NE(page->body.find(R"(<meta name="quimbrel-page-config" content="{&quot;apiBase&quot;:&quot;http://127.0.0.1:9/\&quot;&gt;&lt;script&gt;x&lt;/script&gt;&quot;}" />)"),
            std::string::npos)
      << page->body;
  EXPECT_LT(page->body.find("quimbrel-page-config"), page->body.find("</head>"));
  r.url = server.origin() + "/assets/app.js?token=" + server.token();
  auto js = httpSend(r);
  ASSERT_TRUE(js.ok());
  // Looks for the name followed by the content attribute, so a script that merely mentions the
  // config's name does not fail this.
  EXPECT_EQ(js->body.find("quimbrel-page-config\" content"), std::string::npos);
}
