// The fast way through a version file must give byte for byte what parsing and dumping the whole
// file gives; wherever the scan is unsure it must say so.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "writing/store.h"
#include "writing/version_file.h"

using namespace q;

namespace {

std::string dumped(const json& j) {
  std::string out;
  dumpIndentedHtmlSafe(j, out);
  return out;
}

// Texts that exercise every escape the dump writes and every UTF-8 length.
const std::vector<std::string> kTexts = {"", "plain", "<b>&amp;</b>", "引号\"与\\反斜杠", "行\n回车\r制表\t退格\b换页\f",
                                         std::string("\x01\x1f\x7f", 3), "😀 emoji", "é ü", "\xe2\x80\xa8 line sep",
                                         "[{\"shot_id\":\"S1\",\"text\":\"甲\"}]"};

json randomValue(std::mt19937& rng, int depth) {
  const int kind = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0: return kTexts[rng() % kTexts.size()];
    case 1: return static_cast<std::int64_t>(rng() % 2000000) - 1000000;
    case 2: return rng() % 2 == 0;
    case 3: return nullptr;
    case 4: return static_cast<std::uint64_t>(rng());
    case 5: {
      json a = json::array();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) o["k" + std::to_string(rng() % 12)] = randomValue(rng, depth + 1);
      return o;
    }
  }
}

json randomFile(std::mt19937& rng) {
  json list = json::array();
  for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
    json v = {{"content", kTexts[rng() % kTexts.size()]}, {"language", "中文"}, {"timestamp", "2026-03-05 14:07:09"}};
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) v["extra" + std::to_string(k)] = randomValue(rng, 1);
    list.push_back(v);
  }
  return list;
}

}  // namespace

TEST(VersionFile, TheWrittenFormIsRecognisedAndItsElementsFound) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    const json list = randomFile(rng);
    const std::string text = dumped(list);
    auto spans = canonicalElementSpans(text);
    ASSERT_TRUE(spans.has_value()) << text;
    ASSERT_EQ(spans->size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(text.substr((*spans)[i].begin, (*spans)[i].end - (*spans)[i].begin), dumpVersionElement(list[i]));
    }
  }
}

TEST(VersionFile, SplicingGivesWhatDumpingTheChangedArrayGives) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    json list = randomFile(rng);
    const std::string text = dumped(list);
    auto spans = canonicalElementSpans(text);
    ASSERT_TRUE(spans);
    const json element = {{"content", "新<内容>"}, {"language", ""}, {"timestamp", "t"}, {"voice_id", "v"}};
    const std::string elText = dumpVersionElement(element);
    for (std::size_t i = 0; i <= list.size(); ++i) {
      json changed = list;
      if (i == list.size()) changed.push_back(element);
      else changed[i] = element;
      EXPECT_EQ(spliceVersions(text, *spans, i, &elText), dumped(changed)) << "replace/append " << i;
      if (i < list.size()) {
        json removed = list;
        removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(spliceVersions(text, *spans, i, nullptr), dumped(removed)) << "remove " << i << " of " << list.size();
      }
    }
  }
}

TEST(VersionFile, AnythingElseIsLeftToTheSlowWay) {
  const std::string good = "[\n  {\n    \"a\": 1,\n    \"b\": \"x\"\n  }\n]";
  ASSERT_TRUE(canonicalElementSpans(good));
  ASSERT_TRUE(canonicalElementSpans("[]"));
  const std::vector<std::string> others = {
      "[\n  {\n    \"a\": 1.5\n  }\n]",                          // a decimal number
      "[\n  {\n    \"a\": 1e3\n  }\n]",
      "[\n  {\n    \"a\": -0\n  }\n]",
      "[\n  {\n    \"a\": 01\n  }\n]",
      "[\n  {\n    \"a\": 1234567890123456789\n  }\n]",          // past 18 digits
      "[\n  {\n    \"b\": 1,\n    \"a\": 2\n  }\n]",              // keys out of order
      "[\n  {\n    \"a\": 1,\n    \"a\": 2\n  }\n]",              // a key twice
      "[\n  {\n    \"\\u0061\": 1\n  }\n]",                       // an escaped key
      "[\n  {\n    \"a\": \"<\"\n  }\n]",                         // unescaped <
      "[\n  {\n    \"a\": \"\\u4e2d\"\n  }\n]",                   // an escape the dump does not write
      "[\n  {\n    \"a\": \"\\/\"\n  }\n]",
      "[\n  {\n    \"a\": \"\\u000a\"\n  }\n]",                   // written as \n by the dump
      "[\n  {\n    \"a\": \"\\u001F\"\n  }\n]",                   // upper-case hex
      "[\n  {\n    \"a\": \"\xff\"\n  }\n]",                      // invalid UTF-8
      "[\n  {\n    \"a\": \"\xc0\xaf\"\n  }\n]",                  // an overlong form
      "[\n  {\n    \"a\": \"\xed\xa0\x80\"\n  }\n]",              // a surrogate
      "[\n  {\n    \"a\": \"tab\there\"\n  }\n]",                 // a raw control character
      good + "\n",                                                 // a trailing line break
      "[{\"a\":1,\"b\":\"x\"}]",                                   // compact
      "[\n    {\n        \"a\": 1\n    }\n]",                       // four blanks
      "[\n  {\n    \"a\" : 1\n  }\n]",
      "[\n  [],\n  {}\n]",                                         // an element that is not an object
      "[\n  \"x\"\n]",
      "{\n  \"a\": 1\n}",
      "[\n  {\n    \"a\": 1\n  }\n",                              // cut short
      "[\n  {\n    \"a\": \"x",
      "",
      "[\n  {}\n,]",
  };
  for (const auto& t : others) EXPECT_FALSE(canonicalElementSpans(t)) << t;
  // Deep nesting is not followed.
  std::string deep = "[\n  {\n    \"a\": ";
  std::string close;
  for (int d = 0; d < 80; ++d) {
    deep += "[\n" + std::string(6 + 2 * d, ' ');
    close = "\n" + std::string(4 + 2 * d, ' ') + "]" + close;
  }
  deep += "1" + close + "\n  }\n]";
  ASSERT_TRUE(json::parse(deep).is_array());
  EXPECT_FALSE(canonicalElementSpans(deep));
}

TEST(VersionFile, WhatTheScanAcceptsIsExactlyItsOwnDump) {
  // Damaged copies of written files: whenever the scan still accepts one, dumping its parse must
  // give the same bytes back.
  std::mt19937 rng(99);
  const std::string alphabet = "{}[]\",:\\ \nabu0123456789.-e<>&tfnrl\x7f\xc3\xa9\xe4\xb8\xad\x01";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = dumped(randomFile(rng));
    for (int m = static_cast<int>(rng() % 3) + 1; m > 0; --m) {
      const std::size_t at = text.empty() ? 0 : rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: if (!text.empty()) text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: if (!text.empty()) text.erase(at, 1);
      }
    }
    auto spans = canonicalElementSpans(text);
    if (!spans) continue;
    ++accepted;
    std::string why;
    auto parsed = parseJson(text, &why);
    ASSERT_TRUE(parsed) << why << "\n" << text;
    ASSERT_EQ(dumped(*parsed), text);
  }
  EXPECT_GT(accepted, 100);  // the damage often leaves a valid file (a changed digit or letter)
}

// A store's writes refuse what its reader would refuse, its bound included.
TEST(StoreShapes, ATextPastTheReadersBoundIsNotStorable) {
  const StoreShape shape{[](const json& v) { return v.is_object(); }, "a JSON object", 10};
  EXPECT_EQ(unstorableText("{}", shape), std::nullopt);
  EXPECT_EQ(unstorableText(R"({"a":"1"})", shape), std::nullopt);  // 9 bytes
  EXPECT_EQ(unstorableText(R"({"a":"12"})", shape), std::nullopt);   // 10 bytes
  EXPECT_EQ(unstorableText(R"({"a":"123"})", shape), "文件过大（上限 10 字节）");
  EXPECT_EQ(unstorableText("[]", shape), "the text is not a JSON object");
}
