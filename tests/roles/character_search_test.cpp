/*
 * Covers finding a role's character name from its faces. A search joins some faces into one strip,
 * posts it with the film title and prompt, reads a name out of the model's free-form answer and
 * renames the role when the name is usable. The second variant adds evidence: film frames, a grid
 * of cast portraits, names and dialogue supplied by the caller, and the role's rank; it also
 * insists on a Chinese name. The portrait cache, its clock, the image host and the time limits are
 * shared by the whole process, so tests that change them must put them back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/base64.h"
#include "library_test_support.h"
#include "roles/character_search.h"
#include "roles/face_crops.h"
#include "roles/frame_match.h"
#include "roles/image_host.h"
#include "tests/roles/role_files.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
namespace fs = std::filesystem;

namespace {

const char* const kSearch = "/desktop/image/search-character";
const char* const kTranslateCast = "/desktop/movie/translateCast";

// Returns -1 for a wrong prefix, bad base64 or an undecodable picture, which no expected width
// equals, so a malformed image fails the comparison.
int widthOf(const std::string& dataURL) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (dataURL.rfind(prefix, 0) != 0) return -1;
  auto bytes = base64DecodeStrict(dataURL.substr(prefix.size()));
  if (!bytes.ok()) return -1;
  auto img = decodeImage(*bytes);
  return img.ok() ? img->width : -1;
}

// The three fields are tried in this order, a blank one passing to the next; tests fill just the
// one they want read.
Reply answer(const std::string& result, const std::string& analysis = "", const std::string& character = "") {
  return Reply::envelope({{"result", result}, {"analysis", analysis}, {"character", character}});
}

// Clears the portrait cache before and after each test, because a grid left by one would hide the
// download another expects.
class CharacterSearch : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    base = startBackend();
    setTmdbImageHost(base);
    clearCastGridCache();
  }
  void TearDown() override {
    // Drops the test's clock before the fixture goes, so no later test runs on a time that stands
    // still.
    setCastGridClock({});
    clearCastGridCache();
    setTmdbImageHost("");
    ProjectTest::TearDown();
  }
  // A role whose faces are named after the given film seconds.
  std::vector<std::string> timedFaces(const std::vector<int>& seconds) {
    std::vector<std::string> out;
    for (int s : seconds) {
      // Second 4 becomes frame_00-00-04.000_person_1.jpg, the form parseFaceTimestamp reads. The
      // minutes are fixed at 00, so the seconds must stay below 60.
      const std::string n = "frame_00-00-" + std::string(s < 10 ? "0" : "") + std::to_string(s) + ".000_person_1.jpg";
      putAstronautFace(n);
      out.push_back(n);
    }
    return out;
  }
  json v1(std::int64_t id, const RandomIndex& rnd = processRandom()) {
    return parse(SearchCharacter(dir(), id, "片名", "prompt-x", "[\"甲\"]", "tok", base, rnd));
  }
  json v2(std::int64_t id, const std::string& video = "", const std::string& cast = "", const json& evidence = nullptr) {
    // A null evidence is sent as an empty string, not as the text "null", so the default means
    // that none was given.
    return parse(SearchCharacterV2(dir(), id, video, "片名", "prompt-x", "", cast, evidence.is_null() ? "" : evidence.dump(),
                                   "tok", base));
  }
  std::string base;
};

}  // namespace

TEST(CharacterNames, Extraction) {
  // A blank answer gives an empty name, while an answer that says the face is unknown, or holds an
  // empty character_name, gives the marker "unknow". JSON may stand among other text or inside a
  // code fence, and plain text loses its quotes or backticks.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {R"({"character_name": " 张三 "})", "张三"},
      {"结果如下 {\"character_name\": \"李四\", \"x\": 1} 完", "李四"},
      {"```json\n{\"character_name\": \"王五\"}\n```", "王五"},
      {R"({"character_name": "Unknown"})", "unknow"},
      {R"({"character_name": ""})", "unknow"},
      {"`渡边博子`", "渡边博子"},
      {"```json\n\"赵六\"\n```", "赵六"},
      {"```\n'孙七'```", "孙七"},
      {"无法识别该角色", "unknow"},
      {"暂时未能识别", "unknow"},
      {"Face NOT RECOGNIZED", "unknow"},
      {"UNKNOW", "unknow"},
      {"Tom", "Tom"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractCharacterName(in), want) << in;
}

TEST(CharacterNames, FaceTimes) {
  // 1 × 3600 + 2 × 60 + 3.5 = 3723.5 seconds.
  EXPECT_EQ(parseFaceTimestamp("frame_01-02-03.500_person_2.jpg"), std::make_pair(true, 3723.5));
  EXPECT_EQ(parseFaceTimestamp("frame_00-00-59.250_person_1.jpg"), std::make_pair(true, 59.25));
  // Refused in turn: 60 minutes, 60 seconds, a negative hour, a missing part, text before the
  // prefix, no person suffix, and letters for digits.
  for (const char* n : {"frame_00-60-00.000_person_1.jpg", "frame_00-00-60.000_person_1.jpg", "frame_-1-00-00.000_person_1.jpg",
                        "frame_00-00_person_1.jpg", "x_frame_00-00-01.000_person_1.jpg", "frame_00-00-01.000.jpg",
                        "frame_aa-00-01.000_person_1.jpg"})
    EXPECT_FALSE(parseFaceTimestamp(n).first) << n;
}

TEST_F(CharacterSearch, StripOfUpToFiveFacesAndARename) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) {
    twelve.push_back("f" + std::to_string(i) + ".jpg");
    putFace(twelve.back(), blockFace(static_cast<unsigned>(i), 0, 100));
  }
  saveRoles({makeRole(1, "角色1", {"f0.jpg", "f1.jpg", "f2.jpg"}), makeRole(2, "角色2", twelve)});
  fb.on("POST", kSearch, answer(R"({"character_name": "张三"})"));
  json r = v1(1, seeded(3));
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["character_name"], "张三");
  EXPECT_EQ(r["oldName"], "角色1");
  EXPECT_EQ(r["newName"], "张三");
  EXPECT_EQ(nameOf(1), "张三");
  const json body = fb.requestsTo(kSearch).at(0).bodyJson();
  // Each face adds 228 pixels to a fixed 4: three faces give 688. Role 2 below has twelve faces
  // but sends five, which gives 1144.
  EXPECT_EQ(widthOf(body["image"]), 3 * 228 + 4);
  EXPECT_EQ(body["movie_title"], "片名");
  EXPECT_EQ(body["prompt_identifier"], "prompt-x");
  EXPECT_EQ(body["role_id"], 1);
  // The excluded names travel as the caller's JSON text, not as a parsed array.
  EXPECT_EQ(body["excluded_names"], "[\"甲\"]");
  EXPECT_FALSE(body.contains("images"));

  r = v1(2, seeded(5));
  EXPECT_EQ(widthOf(fb.requestsTo(kSearch).at(1).bodyJson()["image"]), 5 * 228 + 4);
  // Different seeds pick different faces.
  v1(2, seeded(6));
  EXPECT_NE(fb.requestsTo(kSearch).at(1).bodyJson()["image"], fb.requestsTo(kSearch).at(2).bodyJson()["image"]);
}

TEST_F(CharacterSearch, AnswerHandling) {
  putAstronautFace("a.jpg");
  saveRoles({makeRole(1, "角色1", {"a.jpg"}), makeRole(2, "角色2", {})});
  EXPECT_EQ(v1(2)["error"], "该角色没有人脸图片");
  EXPECT_EQ(v1(9)["error"], "未找到角色 ID=9");
  EXPECT_EQ(parse(SearchCharacter(appDir.string(), 1, "", "", "", "", base))["error"], "非法的项目目录路径");

  fb.once("POST", kSearch, answer("", "  李四 "));
  json r = v1(1);
  // The data keeps the answer as it came; only the name taken from it is trimmed.
  EXPECT_EQ(r["data"], "  李四 ");
  EXPECT_EQ(r["character_name"], "李四");
  EXPECT_EQ(nameOf(1), "李四");

  fb.once("POST", kSearch, answer("", "", "该角色无法识别"));
  r = v1(1);
  EXPECT_EQ(r["success"], true);
  // Not recognizing the face is still a successful call, but the marker must not become the role's
  // name.
  EXPECT_EQ(r["character_name"], "unknow");
  EXPECT_FALSE(r.contains("newName"));
  EXPECT_EQ(nameOf(1), "李四");

  // Code 4023 is what sets insufficient_tokens here, so the caller can tell a lack of credit from
  // other failures.
  fb.once("POST", kSearch, Reply::fail("积分不足", 4023));
  r = v1(1);
  EXPECT_EQ(r, json({{"success", false}, {"data", ""}, {"error", "积分不足"}, {"insufficient_tokens", true}}));
  // With no message to show, the error quotes the raw response instead.
  const std::string silent = R"({"code":500,"success":false,"message":""})";
  fb.once("POST", kSearch, Reply{.body = silent});
  EXPECT_EQ(v1(1)["error"], "LLM分析失败, 响应: " + silent);
  fb.once("POST", kSearch, Reply{.body = "<html>"});
  EXPECT_EQ(v1(1)["error"].get<std::string>().rfind("解析LLM响应失败: ", 0), 0u);
  fb.once("POST", kSearch, Reply{.stall = true});
  // Shortens the limit so the stalled reply fails quickly. The limits are shared, hence the reset
  // right after the check.
  searchLimits().v1 = std::chrono::milliseconds(300);
  EXPECT_EQ(v1(1)["error"].get<std::string>().rfind("调用LLM失败: ", 0), 0u);
  searchLimits() = SearchLimits{};
}

TEST_F(CharacterSearch, FilmFramesAtTheRolesMoments) {
  struct Case {
    std::vector<int> seconds;
    int frames;
  };
  fb.on("POST", kSearch, answer("unknow"));
  std::int64_t id = 0;
  // Even a single moment gives two frames; two moments also give two, and ten are cut down to
  // three.
  for (const auto& c : {Case{{4}, 2}, Case{{9, 3}, 2}, Case{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3}}) {
    ++id;
    saveRoles({makeRole(id, "角色", timedFaces(c.seconds))});
    const json r = v2(id, film("astronaut30.mp4"));
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["evidence"]["framesUsed"], c.frames);
    const json body = fb.requestsTo(kSearch).back().bodyJson();
    ASSERT_EQ(body["images"].size(), static_cast<std::size_t>(c.frames));
    for (const auto& img : body["images"]) EXPECT_EQ(widthOf(img), 640);
    const std::string text = body["evidence_text"];
    // The face strip is image 1, so the frames are numbered from 2: three frames read as images 2
    // to 4.
    EXPECT_NE(text.find("1. 剧情画面：第2~" + std::to_string(c.frames + 1) + "张图片为该角色出场时间点的完整视频截图"),
              std::string::npos)
        << text;
  }
  // No video, or one that does not exist: no frames and, for a single role, no evidence at all.
  const json r = v2(id, film("missing.mp4"));
  // A missing film is no error: the search still runs, on the faces alone.
  EXPECT_EQ(r["evidence"]["framesUsed"], 0);
  EXPECT_EQ(fb.requestsTo(kSearch).back().bodyJson()["evidence_text"], "");
}

// Ten moments: the earliest, the sixth and the latest are grabbed, in that order.
TEST_F(CharacterSearch, FramesComeFromTheEarliestMedianAndLatestMoments) {
  fb.on("POST", kSearch, answer("unknow"));
  // The moments are given out of order, so the search has to sort them. Of the ten sorted ones,
  // index 10 / 2 = 5 is the sixth.
  saveRoles({makeRole(1, "角色", timedFaces({10, 3, 7, 1, 9, 2, 8, 4, 6, 5}))});
  ASSERT_EQ(v2(1, film("kf2.mp4"))["evidence"]["framesUsed"], 3);
  const json images = fb.requestsTo(kSearch).back().bodyJson()["images"];
  ASSERT_EQ(images.size(), 3u);
  // Decodes what follows the comma of the data URL. Every picture is brought to 160 by 90, a blank
  // one on failure, because distance reads both images with the bounds of the first.
  auto picture = [](const std::string& url) {
    const std::size_t comma = url.find(',');
    auto img = decodeImage(*base64DecodeStrict(url.substr(comma + 1)));
    EXPECT_TRUE(img.ok());
    return img.ok() ? scaleImage(*img, 160, 90) : Image::makeRGBA(160, 90);
  };
  std::vector<Image> film10;
  // film10[t - 1] holds the frame at second t, for comparison with the frames that were sent.
  for (int t = 1; t <= 10; ++t) film10.push_back(picture(ExtractVideoFrame(film("kf2.mp4"), std::to_string(t)).value()));
  // Sums the differences of the colour channels over all pixels; identical pictures give 0.
  auto distance = [](const Image& a, const Image& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        std::uint8_t p[3], q[3];
        a.rgb8(x, y, p);
        b.rgb8(x, y, q);
        for (int c = 0; c < 3; ++c) sum += std::abs(int(p[c]) - int(q[c]));
      }
    return sum;
  };
  const int want[] = {1, 6, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    const Image got = picture(images[i]);
    int nearest = 0;
    // Zero means no candidate yet. On a tie the earlier second stays, since only a smaller
    // distance replaces it.
    for (int t = 1; t <= 10; ++t)
      if (nearest == 0 || distance(got, film10[t - 1]) < distance(got, film10[nearest - 1])) nearest = t;
    EXPECT_EQ(nearest, want[i]) << i;
  }
}

TEST_F(CharacterSearch, CastPictureCacheServesForTenMinutes) {
  // The clock's lambda holds its own share of the time point, so the test moves time by changing
  // *now and the value lives as long as the clock.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  setCastGridClock([now] { return *now; });
  putAstronautFace("a.jpg");
  putAstronautFace("b.jpg");
  saveRoles({makeRole(1, "角色1", {"a.jpg", "b.jpg"}, "AB23"), makeRole(2, "角色2", {"a.jpg"})});
  fb.on("GET", "/t/p/w300/a.jpg", Reply{.body = *encodeJpeg(blockFace(1, 0, 50), 90), .contentType = "image/jpeg"});
  fb.on("POST", kSearch, answer("unknow"));
  const std::string cast = R"([{"name": "演员", "character": "甲", "profile_path": "/a.jpg"}])";
  // The entry without a name is counted in the evidence, which reports 2 suspected, but gets no
  // line in the text.
  const json evidence = {{"suspectedNames", {{{"name", "张三"}, {"count", 2}}, {{"name", ""}, {"count", 1}}}},
                         {"dialogueExcerpt", " - 你好 "}};
  json r = v2(1, "", cast, evidence);
  // Role 1 has two faces and role 2 one, hence rank 1 of 2.
  EXPECT_EQ(r["evidence"], json({{"castUsed", 1}, {"framesUsed", 0}, {"suspected", 2}, {"rank", 1}, {"total", 2}}));
  const json body = fb.requestsTo(kSearch).back().bodyJson();
  ASSERT_EQ(body["images"].size(), 1u);
  EXPECT_EQ(body["evidence_text"],
            "【角色识别参考资料】（系统根据项目数据自动生成）\n\n"
            "1. 电影《片名》演员表候选：第2张图片为候选头像网格，从左到右与下方编号一一对应，用于比对确定该角色对应哪一位候选。注意：候选列表中的角色名可能为英文原名，仅用于身份比对，**不要直接照抄英文名作为最终答案**。\n1. 演员 饰 甲（TMDB头像）\n\n"
            "2. 分段视频识别中该角色被标注过的中文名（依据剧情与对白推断得出，被标注次数越多越可信，**优先采用这里的名字作为最终角色名**）：\n- 张三（被标注 2 次）\n\n"
            "3. 该角色出场场景的对白节选（可通过对白中的称呼辅助推断角色身份及其中文名）：\n- 你好\n\n"
            "4. 出场频次提示：该角色人脸共 2 张，在全部 2 个角色中排第 1 位——排位越靠前戏份越重，通常对应演员表中越靠前的候选。"
            "\n\n请优先依据上述参考资料比对判断；仅当资料均无法确定时，再结合联网搜索。\n"
            "【重要】最终给出的角色名必须是中文：优先采用分段识别标注过的中文名；若演员表候选为英文名，须换算为该角色在中文语境的通用译名（如 Hiroko Watanabe → 渡边博子）。禁止直接输出英文角色名。按原要求格式返回结果。");
  EXPECT_EQ(fb.requestsTo("/t/p/w300/a.jpg").size(), 1u);

  *now += std::chrono::seconds(599);
  // At 599 seconds the grid is still served, and to another role: the cache goes by the cast, not
  // by the role.
  v2(2, "", cast);
  EXPECT_EQ(fb.requestsTo("/t/p/w300/a.jpg").size(), 1u);
  EXPECT_EQ(fb.requestsTo(kSearch).back().bodyJson()["images"], body["images"]);

  *now += std::chrono::seconds(2);
  // At 601 seconds the grid is fetched again. The hit two seconds earlier did not extend its life,
  // so age counts from when it was stored.
  v2(2, "", cast);
  EXPECT_EQ(fb.requestsTo("/t/p/w300/a.jpg").size(), 2u);
  // Storing a picture drops the expired ones.
  *now += std::chrono::seconds(601);
  // A different cast needs a new entry; if the expired one had stayed, the size would be 2.
  v2(2, "", R"([{"name": "", "character": "乙", "profile_path": "/a.jpg"}])");
  EXPECT_EQ(castGridCacheSize(), 1u);
}

TEST_F(CharacterSearch, EnglishNamesOnlyAsChinese) {
  putAstronautFace("a.jpg");
  saveRoles({makeRole(1, "角色1", {"a.jpg"})});
  fb.once("POST", kSearch, answer(R"({"character_name": "Hiroko Watanabe"})"));
  // The translation comes back blank, so the English name is reported but the role keeps its old
  // one.
  fb.once("POST", kTranslateCast, Reply::envelope({{"cast_list", {{{"character", ""}}}}}));
  json r = v2(1);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["character_name"], "Hiroko Watanabe");
  EXPECT_EQ(r["rename_skipped_english"], true);
  EXPECT_EQ(nameOf(1), "角色1");

  fb.once("POST", kSearch, answer(R"({"character_name": "Hiroko Watanabe"})"));
  // Tom comes first with the same count, yet the Chinese name is chosen. It answers the question
  // without a translation, so the request count below stays at 1.
  r = v2(1, "", "", {{"suspectedNames", {{{"name", "Tom"}, {"count", 1}}, {{"name", "渡边博子"}, {"count", 1}}}}});
  EXPECT_EQ(r["character_name"], "渡边博子");
  EXPECT_EQ(nameOf(1), "渡边博子");
  EXPECT_EQ(fb.requestsTo(kTranslateCast).size(), 1u);

  fb.once("POST", kSearch, answer("Hiroko Watanabe"));
  // Without suspected names the translation decides, and its inner space is kept in the new name.
  fb.once("POST", kTranslateCast, Reply::envelope({{"cast_list", {{{"character", "渡边 博子"}}}}}));
  r = v2(1);
  EXPECT_EQ(r["newName"], "渡边 博子");
  EXPECT_EQ(r["oldName"], "渡边博子");
}
