/*
 * Runs chunkedStateHTTPCall against a FakeBackend started anew for each test, then checks the
 * number readers intVal and floatVal on a table of JSON values. A call test registers a reply for
 * a method and path, makes the call and inspects the result; the two header tests also look at the
 * request the fake recorded. The config is written before the call because the tenant header comes
 * from it.
 */
#include <cmath>

#include "core/context.h"
#include "shell/backend.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/shell/test_support.h"

using namespace q;
using namespace std::chrono_literals;
using fake::FakeBackend;
using fake::Reply;

class BackendCallTest : public q::testing::AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no call is made without a
    // started fake.
    ASSERT_GT(fb.start(), 0);
  }
  FakeBackend fb;
};

TEST_F(BackendCallTest, HeadersAndJoinedPath) {
  writeConfig(R"({"tenant_code":"tenant-7"})");
  fb.on("GET", "/desktop/chunkedState/get", Reply::envelope({{"status", "done"}}));
  // The base ends in a slash and the path begins with one, yet the request must arrive under a
  // single slash. The escaped space must not be escaped again: p%201 reads back as "p 1".
  auto r = chunkedStateHTTPCall("GET", fb.url() + "/", "tok", "/desktop/chunkedState/get?project_code=p%201", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["data"]["status"], "done");
  auto l = fb.requestsTo("/desktop/chunkedState/get").at(0);
  EXPECT_EQ(l.queryValue("project_code"), "p 1");
  EXPECT_EQ(l.header("Content-Type"), "application/json");
  EXPECT_EQ(l.header("Authorization"), "Bearer tok");
  EXPECT_EQ(l.header("X-Tenant-Code"), "tenant-7");
  EXPECT_TRUE(l.body.empty());
}

TEST_F(BackendCallTest, NoTokenAndNoTenantSendNeitherHeader) {
  writeConfig(R"({"tenant_code":"","debug":true})");
  fb.on("POST", "/desktop/chunkedState/set", Reply::envelope(nullptr));
  auto r = chunkedStateHTTPCall("POST", fb.url(), "", "/desktop/chunkedState/set",
                                json{{"project_code", "p"}, {"status", "<x>"}, {"nextStartSec", 0}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto l = fb.requestsTo("/desktop/chunkedState/set").at(0);
  EXPECT_FALSE(l.hasHeader("Authorization"));
  EXPECT_FALSE(l.hasHeader("X-Tenant-Code"));
  EXPECT_EQ(l.body, R"({"nextStartSec":0,"project_code":"p","status":"\u003cx\u003e"})");
}

// The body decides, not the status: a 500 with a JSON object is a success, a 502 with HTML is a
// parse error.
TEST_F(BackendCallTest, AnyStatusWithAJsonObjectIsReturned) {
  fb.on("GET", "/e500", Reply{.status = 500, .body = R"({"code":500,"success":false,"message":"x","data":null})"});
  fb.on("GET", "/html", Reply{.status = 502, .body = "<html>bad gateway</html>", .contentType = "text/html"});
  fb.on("GET", "/null", Reply{.body = "null"});
  fb.on("GET", "/array", Reply{.body = "[1]"});
  fb.on("GET", "/empty", Reply{.body = ""});
  auto r = chunkedStateHTTPCall("GET", fb.url(), "", "/e500", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["message"], "x");
  r = chunkedStateHTTPCall("GET", fb.url(), "", "/html", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("parse response: ", 0), 0u);
  EXPECT_NE(r.error().message().find("(body: <html>bad gateway</html>)"), std::string::npos);
  r = chunkedStateHTTPCall("GET", fb.url(), "", "/null", std::nullopt);
  ASSERT_TRUE(r.ok());
  // A JSON null body counts as an empty object, while an array or an empty body is refused below.
  EXPECT_TRUE(r->is_object() && r->empty());
  for (const char* p : {"/array", "/empty"}) {
    r = chunkedStateHTTPCall("GET", fb.url(), "", p, std::nullopt);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message().rfind("parse response: ", 0), 0u);
  }
  // Nothing is expected to listen on port 1, so the connection itself fails; the malformed URL
  // below fails earlier, while the request is built.
  r = chunkedStateHTTPCall("GET", "http://127.0.0.1:1", "", "/x", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("request failed: ", 0), 0u);
  r = chunkedStateHTTPCall("GET", "not a url", "", "/x", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("create request: ", 0), 0u);
}

TEST_F(BackendCallTest, HugeErrorBodyIsCappedInTheMessage) {
  fb.on("GET", "/big", Reply{.status = 502, .body = std::string(100000, 'h'), .contentType = "text/html"});
  auto r = chunkedStateHTTPCall("GET", fb.url(), "", "/big", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().message().size(), 6000u);
}

TEST_F(BackendCallTest, StallingServerEndsAfterFifteenSeconds) {
  fb.on("GET", "/stall", Reply{.stall = true});
  const auto t0 = Clock::now();
  auto r = chunkedStateHTTPCall("GET", fb.url(), "tok", "/stall", std::nullopt);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("request failed: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  // The lower bound sits 100 ms under fifteen seconds to tolerate timer differences; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 18s);
}

TEST(NumberReaders, Table) {
  json o = json::parse(R"({"f":3.9,"n":-3.9,"i":12,"s":"12","b":true,"z":null,"big":1e300,"u":18446744073709551615})");
  EXPECT_EQ(intVal(o, "f"), 3);
  // Fractions are cut toward zero: -3.9 gives -3, where rounding down would give -4.
  EXPECT_EQ(intVal(o, "n"), -3);
  EXPECT_EQ(intVal(o, "i"), 12);
  EXPECT_EQ(intVal(o, "s"), 0);
  EXPECT_EQ(intVal(o, "b"), 0);
  EXPECT_EQ(intVal(o, "z"), 0);
  EXPECT_EQ(intVal(o, "missing"), 0);
  // Values beyond the signed 64-bit range stop at its maximum instead of wrapping;
  // 18446744073709551615 would otherwise turn into -1.
  EXPECT_EQ(intVal(o, "big"), INT64_MAX);
  EXPECT_EQ(intVal(o, "u"), INT64_MAX);
  EXPECT_DOUBLE_EQ(floatVal(o, "f"), 3.9);
  EXPECT_DOUBLE_EQ(floatVal(o, "i"), 12);
  EXPECT_EQ(floatVal(o, "s"), 0);
  EXPECT_EQ(floatVal(o, "z"), 0);
  EXPECT_EQ(floatVal(json::array(), "f"), 0);
}
