/*
 * Pins the exact results of the text helpers: number formatting and parsing, JSON output,
 * operation results, regular expressions and Base64. Many inputs sit at an edge, such as overflow,
 * invalid UTF-8, empty text or wrong padding. Refused input comes back as an empty optional or an
 * error result, so the tests also check that bad text is not partly accepted.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "core/json.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/base64.h"
#include "core/regex.h"

using namespace q;

TEST(Numbers, FormattingIgnoresTheLocale) {
  // GTK programs run with the user's locale; a decimal comma must never reach a file or ffmpeg.
  const char* old = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(formatFixed(3.14159, 3), "3.142");
  EXPECT_EQ(formatFixed(2.5, 0), "2");  // round half to even, like printf
  // The value rounds to zero at three places but keeps its sign, so text comparisons must expect
  // "-0.000".
  EXPECT_EQ(formatFixed(-0.0004, 3), "-0.000");
  EXPECT_EQ(formatShortest(0.1), "0.1");
  EXPECT_EQ(formatPadded(7, 3), "007");
  EXPECT_EQ(formatPadded(1234, 3), "1234");
  EXPECT_EQ(parseDouble("12.5").value(), 12.5);
  if (old != nullptr) std::setlocale(LC_NUMERIC, old);
}

TEST(Numbers, Readers) {
  EXPECT_FALSE(parseDouble("").has_value());
  // The whole text has to be a number: reading 1 and stopping at the comma would be a wrong
  // success.
  EXPECT_FALSE(parseDouble("1,5").has_value());
  EXPECT_FALSE(parseDouble(" 1").has_value());
  EXPECT_EQ(parseDouble("+2e3").value(), 2000);
  EXPECT_EQ(parseInt64("-42").value(), -42);
  EXPECT_FALSE(parseInt64("4.0").has_value());
  // Twenty nines exceed the 64-bit range, so the value clamps to the limit; text that is no
  // integer, such as 1e3, is still refused.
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
  // Each bad byte gets its own replacement character: C0 cannot start a sequence and 80 is a stray
  // continuation byte, so two come out.
  EXPECT_EQ(toValidUtf8("a\xC0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(toValidUtf8("影片"), "影片");
  EXPECT_FALSE(parseJson("{").has_value());
}

TEST(OpResult, PrefilledUntilTheEnd) {
  OpResult r(json{{"dir", ""}, {"exists", false}});
  // Before fail or succeed is called the text already reads as a failure with an empty error.
  EXPECT_EQ(json::parse(r.text()), json::parse(R"({"dir":"","error":"","exists":false,"success":false})"));
  r.set("dir", "/p");
  EXPECT_EQ(json::parse(r.fail("x"))["success"], false);
  // Success flips to true, but the error "x" from the earlier fail stays in the text.
  EXPECT_EQ(json::parse(r.succeed())["success"], true);
  // Keys come out sorted.
  EXPECT_EQ(r.text(), R"({"dir":"/p","error":"x","exists":false,"success":true})");
}

TEST(Regex, SentencePiecesAndPunctuation) {
  Regex sentences("[^，。！？；、,.!?;:：]*[，。！？；、,.!?;:：]?");
  // A piece is a run without punctuation plus at most one mark, so the last piece needs none. The
  // empty match possible at the end of the text is not returned, though an empty subject yields
  // one empty piece.
  EXPECT_EQ(*sentences.matchAll("你好，世界。再见"), (std::vector<std::string>{"你好，", "世界。", "再见"}));
  EXPECT_EQ(*sentences.matchAll(""), (std::vector<std::string>{""}));
  Regex punct("[\\p{P}\\x{3001}-\\x{303F}\\x{FF00}-\\x{FFEF}]");
  EXPECT_EQ(*punct.replaceAll("「你好」，world! 〜", ""), "你好world ");
  EXPECT_TRUE(*punct.search("，"));
  EXPECT_FALSE(*punct.search("abc 中文"));
}

// A match PCRE2 cannot finish is an error for every caller, not "no match".
TEST(Regex, MatchErrorsAreErrors) {
  Regex value(R"re("text"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  const std::string ok = R"({"text": "short"})";
  ASSERT_TRUE(value.findAll(ok).ok());
  EXPECT_EQ(value.findAll(ok)->size(), 1u);
  // The group in the pattern repeats once per character, so 200000 of them push the match past
  // what PCRE2 will finish.
  const std::string huge = "{\"text\": \"" + std::string(200000, 'x') + "\"}";
  auto all = value.findAll(huge);
  ASSERT_FALSE(all.ok());
  EXPECT_NE(all.error().message().find("regex match error"), std::string::npos) << all.error().message();
  EXPECT_FALSE(value.matchAll(huge).ok());
  EXPECT_FALSE(value.search(huge).ok());
  EXPECT_FALSE(value.replaceAll(huge, "").ok());
  // Invalid UTF-8 in the subject is an error as well.
  EXPECT_FALSE(value.search(std::string("\"text\": \"\xff\"")).ok());
  // No match stays a plain empty answer.
  EXPECT_TRUE(value.findAll("nothing here")->empty());
  EXPECT_FALSE(*value.search("nothing here"));
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  std::string all;
  // Covers every byte value including zero; 256 = 85 * 3 + 1, so the encoded text also ends in two
  // padding signs.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*base64DecodeStrict(base64Encode(all)), all);
  // Padding counts no bytes; line breaks are skipped.
  EXPECT_EQ(base64DecodeStrict("Zg==")->size(), 1u);
  EXPECT_EQ(*base64DecodeStrict("Zm9v\r\nZm8="), "foofo");
  EXPECT_EQ(*base64DecodeStrict(""), "");
  struct Bad {
    const char* text;
    const char* message;
  };
  // Offsets count from 0. Missing padding is reported at the end of the text (2 for "Zg"), other
  // faults at the offending character: the "=" after a lone "Z" is at 1, and text after complete
  // padding at 4. A space is refused although line breaks are skipped, and so is "-" of the
  // URL-safe alphabet.
  for (const Bad& b : {Bad{"Zg", "illegal base64 data at input byte 2"},
                       Bad{"Zg=", "illegal base64 data at input byte 3"},
                       Bad{"Z===", "illegal base64 data at input byte 1"},
                       Bad{"Zg==Zg==", "illegal base64 data at input byte 4"},
                       Bad{"Zm9v!", "illegal base64 data at input byte 4"},
                       Bad{"Zm 9v", "illegal base64 data at input byte 2"},
                       Bad{"Zm9v-_==", "illegal base64 data at input byte 4"}}) {
    auto r = base64DecodeStrict(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().message(), b.message) << b.text;
  }
}
