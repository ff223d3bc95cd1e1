/*
 * Registers small lambdas under names and calls them with JSON, checking that arguments are
 * decoded by the lambda's own parameter types and that the answer is turned back into JSON. Both
 * tests build the same registry through makeRegistry. One follows calls that succeed, the other a
 * table of calls that must come back with ok false and an error text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/registry.h"

using namespace q;

namespace {
OperationRegistry makeRegistry() {
  OperationRegistry r;
  r.add("Concat", [](const std::string& a, std::int64_t n, bool flag) {
    return a + ":" + std::to_string(n) + (flag ? "!" : "");
  });
  r.add("Half", [](double x) { return x / 2; });
  r.add("Obj", [] { return json{{"k", 1}}; });
  r.add("MayFail", [](bool fail) -> Result<std::string> {
    if (fail) return Error("路径为空");
    return std::string("ok");
  });
  // A Status has no value to hand back, so a successful call answers null.
  r.add("OnlyError", [](const std::string& p) -> Status {
    if (p.empty()) return Error("路径为空");
    return Status::OK();
  });
  // The exception must not leave call: its text becomes the error of the result.
  r.add("Throws", []() -> std::string { throw std::runtime_error("boom"); });
  r.add("List", [](const std::vector<std::string>& v) { return static_cast<std::int64_t>(v.size()); });
  return r;
}
}  // namespace

TEST(OperationRegistry, DecodesTypedArgumentsAndAnswers) {
  auto r = makeRegistry();
  auto a = r.call("Concat", json::array({"x", 7, true}));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "x:7!");
  // Page numbers arrive as doubles: whole values are integers, nulls are zero values.
  a = r.call("Concat", json::parse(R"([null, 3.0, null])"));
  ASSERT_TRUE(a.ok) << a.error;
  // The first null became "", 3.0 became 3 and the last null became false, hence no "!" at the
  // end.
  EXPECT_EQ(a.value, ":3");
  EXPECT_DOUBLE_EQ(r.call("Half", json::array({3})).value.get<double>(), 1.5);
  EXPECT_EQ(r.call("Obj", json::array()).value["k"], 1);
  EXPECT_EQ(r.call("List", json::parse(R"([["a","b"]])")).value, 2);
}

TEST(OperationRegistry, BadCallsAreErrorsNotCrashes) {
  auto r = makeRegistry();
  struct Case {
    const char* name;
    const char* args;
    const char* errorHas;
  };
  const Case cases[] = {
      {"Concat", R"(["x", 7])", "received 2 arguments to method 'Concat', expected 3"},
      {"Concat", R"(["x", 7, true, 1])", "expected 3"},
      {"Concat", R"([1, 7, true])", "argument 1: expected string"},
      {"Concat", R"(["x", 7.5, true])", "argument 2: expected integer"},
      {"Concat", R"(["x", "7", true])", "argument 2: expected integer"},
      {"Half", R"(["1"])", "expected number"},
      {"List", R"([["a", 1]])", "expected list of strings"},
      {"Concat", R"({"a":1})", "expected 3"},
      {"NoSuchOperation", "[]", "unknown operation 'NoSuchOperation'"},
      {"Throws", "[]", "boom"},
      {"MayFail", "[true]", "路径为空"},
      {"OnlyError", R"([""])", "路径为空"},
  };
  for (const auto& c : cases) {
    // 7.5 is refused where 3.0 was taken above, because only a whole double passes as an integer.
    // An object in place of the array is reported as a wrong argument count.
    auto out = r.call(c.name, json::parse(c.args));
    EXPECT_FALSE(out.ok) << c.name << " " << c.args;
    EXPECT_NE(out.error.find(c.errorHas), std::string::npos) << out.error;
  }
  EXPECT_TRUE(r.call("OnlyError", json::array({"/tmp"})).ok);
  EXPECT_TRUE(r.call("OnlyError", json::array({"/tmp"})).value.is_null());
}
