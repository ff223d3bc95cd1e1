/*
 * Checks the text exchanged between page and program: tokens, reply envelopes, the two generated
 * scripts, and the pattern rewriting used for file dialogs. The tests call plain functions on
 * strings and JSON, so they need no window or main loop, and none depends on another.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/bridge_protocol.h"
#include "platform/gtk_dialogs.h"

using namespace q;

TEST(BridgeProtocol, TokensAreRandomHexOf128Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = newBridgeToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(BridgeProtocol, TokenComparison) {
  const std::string t = newBridgeToken();
  EXPECT_TRUE(sameToken(t, t));
  EXPECT_FALSE(sameToken(t, t.substr(1)));
  // The 32 zeros have the right length, so this case tests the comparison of contents rather than
  // of size.
  EXPECT_FALSE(sameToken(t, std::string(32, '0')));
  // Two empty strings are equal as text but must not match: a token missing on both sides is no
  // agreement.
  EXPECT_FALSE(sameToken("", ""));
}

TEST(BridgeProtocol, Envelopes) {
  EXPECT_EQ(envelopeOf({true, json{{"a", 1}}, ""}), json::parse(R"({"ok":true,"value":{"a":1}})"));
  EXPECT_EQ(envelopeOf({true, nullptr, ""}), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(envelopeOf({false, nullptr, "boom"}), json::parse(R"({"ok":false,"error":"boom"})"));
}

TEST(BridgeProtocol, ScriptsCarryTheTokenAndValidJson) {
  const std::string t = newBridgeToken();
  const std::string s = bridgeScript(t);
  EXPECT_NE(s.find("'" + t + "'"), std::string::npos);
  EXPECT_NE(s.find("window.top !== window"), std::string::npos);
  EXPECT_EQ(s.find("@TOKEN@"), std::string::npos);
  // The byte 0xff cannot occur in UTF-8, so a strict dump of this batch would throw instead of
  // giving a script.
  const json batch = json::array({json::array({"e", json::array({"\xff bad </script>"})})});
  const std::string d = deliveryScript(batch);
  const std::string prefix = "window.__quimbrelDeliver&&window.__quimbrelDeliver(";
  ASSERT_EQ(d.rfind(prefix, 0), 0u);
  ASSERT_EQ(d.substr(d.size() - 2), ");");
  // Cutting off the prefix and the closing two characters leaves the argument, which must parse as
  // JSON by itself.
  auto parsed = parseJson(d.substr(prefix.size(), d.size() - prefix.size() - 2));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0][1][0], "\xEF\xBF\xBD bad </script>");
}

TEST(GtkDialogs, PatternsIgnoreCase) {
  EXPECT_EQ(caseInsensitivePattern("*.mp4"), "*.[mM][pP]4");
  EXPECT_EQ(caseInsensitivePattern("*"), "*");
  EXPECT_EQ(caseInsensitivePattern("a?.JPG"), "[aA]?.[jJ][pP][gG]");
}
