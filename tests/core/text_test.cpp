#include <gtest/gtest.h>

#include <clocale>

#include "core/json.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/regex.h"

using namespace q;

TEST(Numbers, FormattingIgnoresTheLocale) {
  // GTK programs run with the user's locale; a decimal comma must never reach a file or ffmpeg.
  const char* old = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(formatFixed(3.14159, 3), "3.142");
  EXPECT_EQ(formatFixed(2.5, 0), "2");  // round half to even, like printf
  EXPECT_EQ(formatFixed(-0.0004, 3), "-0.000");
  EXPECT_EQ(formatShortest(0.1), "0.1");
  EXPECT_EQ(formatPadded(7, 3), "007");
  EXPECT_EQ(formatPadded(1234, 3), "1234");
  EXPECT_EQ(parseDouble("12.5").value(), 12.5);
  if (old != nullptr) std::setlocale(LC_NUMERIC, old);
}

TEST(Numbers, Readers) {
  EXPECT_FALSE(parseDouble("").has_value());
  EXPECT_FALSE(parseDouble("1,5").has_value());
  EXPECT_FALSE(parseDouble(" 1").has_value());
  EXPECT_EQ(parseDouble("+2e3").value(), 2000);
  EXPECT_EQ(parseInt64("-42").value(), -42);
  EXPECT_FALSE(parseInt64("4.0").has_value());
  EXPECT_EQ(parseInt64Saturating("99999999999999999999").value(), INT64_MAX);
  EXPECT_EQ(parseInt64Saturating("-99999999999999999999").value(), INT64_MIN);
  EXPECT_FALSE(parseInt64Saturating("1e3").has_value());
  EXPECT_EQ(trimCopy(" \t a b \n"), "a b");
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8AndEscapesHtml) {
  json j = {{"name", std::string("bad\xff\xfe name")}, {"html", "<b>&"}};
  std::string s = dumpJson(j);
  EXPECT_NE(s.find("bad\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(dumpJsonHtmlSafe(json{{"h", "<b>&"}}), R"({"h":"\u003cb\u003e\u0026"})");
  EXPECT_EQ(toValidUtf8("a\xC0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(toValidUtf8("影片"), "影片");
  EXPECT_FALSE(parseJson("{").has_value());
}

TEST(OpResult, PrefilledUntilTheEnd) {
  OpResult r(json{{"dir", ""}, {"exists", false}});
  EXPECT_EQ(json::parse(r.text()), json::parse(R"({"dir":"","error":"","exists":false,"success":false})"));
  r.set("dir", "/p");
  EXPECT_EQ(json::parse(r.fail("x"))["success"], false);
  EXPECT_EQ(json::parse(r.succeed())["success"], true);
  // Keys come out sorted.
  EXPECT_EQ(r.text(), R"({"dir":"/p","error":"x","exists":false,"success":true})");
}

TEST(Regex, SentencePiecesAndPunctuation) {
  Regex sentences("[^，。！？；、,.!?;:：]*[，。！？；、,.!?;:：]?");
  EXPECT_EQ(sentences.matchAll("你好，世界。再见"), (std::vector<std::string>{"你好，", "世界。", "再见"}));
  EXPECT_EQ(sentences.matchAll(""), (std::vector<std::string>{""}));
  Regex punct("[\\p{P}\\x{3001}-\\x{303F}\\x{FF00}-\\x{FFEF}]");
  EXPECT_EQ(punct.replaceAll("「你好」，world! 〜", ""), "你好world ");
  EXPECT_TRUE(punct.search("，"));
  EXPECT_FALSE(punct.search("abc 中文"));
}
