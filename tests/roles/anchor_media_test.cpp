/*
 * Exercises the steps that prepare material for naming roles: random face picks, role keys, a
 * silent card video with captions, a numbered picture of cast candidates, and the upload of a
 * video through a pre-signed address. The fixture adds a work directory to the project fixture,
 * and the video tests put face pictures in place before they call the generator. Results are
 * judged from outside: ffprobe counts frames, a decoded frame shows the caption, and the fake
 * backend's request log shows what was sent. The image host and the clip limit are set outside the
 * fixture object, so tests that change them rely on a reset afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "core/base64.h"
#include "core/files.h"
#include "core/process.h"
#include "library_test_support.h"
#include "media/tools.h"
#include "roles/anchor_media.h"
#include "roles/frame_match.h"
#include "roles/image_host.h"
#include "tests/roles/role_files.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
namespace fs = std::filesystem;

namespace {

// The number in each name is its place in the list, counted from 1, so a test can parse it back to
// learn which face was picked. An n of 0 gives an empty list.
std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("f" + std::to_string(i) + ".jpg");
  return out;
}

struct VideoFacts {
  // The zeros also stand for output that did not parse, so a failed probe shows up in the size and
  // frame checks.
  int width = 0, height = 0, frames = 0, audioStreams = 0;
};

// Reads the stream list from ffprobe's JSON. Audio streams add up, while a later video stream
// would overwrite the size and frame count of an earlier one.
VideoFacts probe(const std::string& path) {
  ProcessOptions o;
  // With -count_frames ffprobe decodes the stream and counts, so nb_read_frames tells how many
  // frames can be read, not what the container claims.
  o.argv = {findFFprobe(), "-v", "error", "-count_frames", "-show_entries",
            "stream=codec_type,width,height,nb_read_frames", "-of", "json", path};
  auto r = runProcess(o);
  EXPECT_TRUE(r.ok()) << r.err;
  VideoFacts f;
  auto j = parseJson(r.out);
  if (!j) return f;
  for (const auto& s : (*j)["streams"]) {
    if (s["codec_type"] == "audio") ++f.audioStreams;
    if (s["codec_type"] != "video") continue;
    f.width = s["width"];
    f.height = s["height"];
    // ffprobe writes this count as a JSON string, unlike width and height, hence the stoi.
    f.frames = std::stoi(s["nb_read_frames"].get<std::string>());
  }
  return f;
}

class AnchorMedia : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    work = appDir / "work";
    fs::create_directories(work);
  }
  void TearDown() override {
    // The host is set through a free function and would outlive the fixture object, so it is reset
    // after each test.
    setTmdbImageHost("");
    ProjectTest::TearDown();
  }
  std::string out() const { return (work / "cards.mp4").string(); }
  fs::path work;
};

}  // namespace

// The expected size is the smaller of max and n / 2, but at least 1 when there is a face at all.
// With n = 5 and max = 2 the half is 2, so two are picked; n = 3 has a half of 1, so one; n = 12
// with max = 9 stops at 6.
TEST(AnchorFaces, PickCountsFollowTheFirstHalf) {
  struct Case {
    int n, max;
    std::size_t want;
  };
  for (const Case c : {Case{0, 2, 0}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 2}, {5, 2, 2}, {10, 2, 2}, {10, 1, 1},
                       {10, 4, 4}, {12, 9, 6}}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      const auto all = names(c.n);
      const auto got = pickRandomFaces(all, c.max, seeded(seed));
      ASSERT_EQ(got.size(), c.want) << c.n << " " << c.max;
      // The n = 0 case ends here, because got[0] needs an element.
      if (got.empty()) continue;
      EXPECT_EQ(got[0], "f1.jpg");
      std::set<std::string> distinct(got.begin(), got.end());
      EXPECT_EQ(distinct.size(), got.size());
      // Only the first half of the list, never the first face twice.
      for (std::size_t i = 1; i < got.size(); ++i) {
        // Skips the leading f; stoi stops at the dot, so f4.jpg gives 4.
        const int k = std::stoi(got[i].substr(1));
        EXPECT_GE(k, 2);
        EXPECT_LE(k, c.n / 2);
      }
    }
  }
  // Ten faces: the second pick ranges over faces 2 to 5.
  std::set<std::string> seen;
  for (unsigned seed = 1; seed <= 200; ++seed) seen.insert(pickRandomFaces(names(10), 2, seeded(seed))[1]);
  EXPECT_EQ(seen, (std::set<std::string>{"f2.jpg", "f3.jpg", "f4.jpg", "f5.jpg"}));
}

// A valid four-character code is itself the key; otherwise the key is P and the role id, here P7.
// The rejected codes cover empty, lower case, excluded characters, a wrong length and punctuation.
TEST(AnchorFaces, RoleKeys) {
  EXPECT_EQ(roleKey(makeRole(7, "x", {}, "AB23")), "AB23");
  // 0, 1, I and O are not in the alphabet.
  for (const char* code : {"", "ab23", "AB12", "AB0Z", "ABIO", "ABCDE", "A'B2", "AB:2"}) EXPECT_EQ(roleKey(makeRole(7, "x", {}, code)), "P7") << code;
}

TEST_F(AnchorMedia, CardVideoHasTwoFramesPerFaceAndNoSound) {
  for (const char* f : {"a1.jpg", "a2.jpg", "a3.jpg", "a4.jpg", "b1.jpg"}) putAstronautFace(f);
  putFace("wide.jpg", blockFace(3, 0, 300));
  // A file the generator did not make, to show that its clean-up leaves other files in the
  // directory alone.
  ASSERT_TRUE(writeFile(work / "keep.txt", "mine", 0644).ok());
  // Role 1: its first face and one of the first half; role 2: one face (its second is missing);
  // role 3 has a code outside the alphabet and is captioned P3.
  const std::vector<RoleCluster> batch = {makeRole(1, "a", {"a1.jpg", "a2.jpg", "a3.jpg", "a4.jpg"}, "AB23"),
                                          makeRole(2, "b", {"b1.jpg", "missing.jpg"}, "CD45"),
                                          makeRole(3, "c", {"wide.jpg", "../a1.jpg", "x", "y"}, "x'y:")};
  const Status s = generateAnchorCardVideo(dir(), out(), batch);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const VideoFacts f = probe(out());
  EXPECT_EQ(f.width, 426);
  EXPECT_EQ(f.height, 240);
  // Two frames for each of four faces: two of role 1, one of role 2, and only wide.jpg of role 3,
  // whose first half also holds ../a1.jpg, a name that yields no card.
  EXPECT_EQ(f.frames, 2 * 4);
  EXPECT_EQ(f.audioStreams, 0);
  EXPECT_EQ(filesIn(work), (std::set<std::string>{"cards.mp4", "keep.txt"}));
}

// The caption is drawn: white text on its box at the bottom of a black card, nothing above it.
TEST_F(AnchorMedia, CardCaptionIsDrawnAtTheBottom) {
  // With a black face, bright pixels in the frame can come only from the caption.
  putFace("black.jpg", makeImage(224, 224, [](int, int, std::uint8_t* p) { p[0] = p[1] = p[2] = 0; }));
  ASSERT_TRUE(generateAnchorCardVideo(dir(), out(), {makeRole(1, "a", {"black.jpg"}, "AB23")}).ok());
  const std::string url = ExtractVideoFrame(out(), "0.5").value();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto img = decodeImage(*base64DecodeStrict(url.substr(prefix.size())));
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->width, 426);
  // In a frame of 240 rows, low counts the bottom 40 and high the 200 above them. The threshold of
  // 200 per channel leaves room for soft edges and video compression, which dull pure white.
  int low = 0, high = 0;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) {
      std::uint8_t p[3];
      img->rgb8(x, y, p);
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++(y >= 200 ? low : high);
    }
  EXPECT_GT(low, 30);
  EXPECT_EQ(high, 0);
}

TEST_F(AnchorMedia, CardVideoFailures) {
  EXPECT_EQ(generateAnchorCardVideo(dir(), out(), {}).error().message(), "批次为空");
  // Half of four names is two, so more than one pick is possible here, and still no file exists.
  const Status s = generateAnchorCardVideo(dir(), out(), {makeRole(1, "a", {"gone1.jpg", "gone2.jpg", "gone3.jpg", "gone4.jpg"})});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "本批次无可用人脸图");
  EXPECT_TRUE(filesIn(work).empty());
  // A face that ffmpeg cannot read is dropped (it loops on it until the clip's limit); with nothing
  // else, the batch has no faces.
  cardVideoLimits().clip = std::chrono::seconds(3);
  ASSERT_TRUE(writeFile(faces / "broken.jpg", "not a picture", 0644).ok());
  EXPECT_EQ(generateAnchorCardVideo(dir(), out(), {makeRole(1, "a", {"broken.jpg"})}).error().message(), "本批次无可用人脸图");
  EXPECT_TRUE(filesIn(work).empty());
  // cardVideoLimits returns a reference to settings that last beyond this test, so the
  // three-second limit is replaced by the defaults for the tests that follow.
  cardVideoLimits() = CardVideoLimits{};
}

// The size of the naming batches: fifteen roles of two faces each (the note reports the time).
TEST_F(AnchorMedia, FifteenRoleBatch) {
  // Four names are the fewest that give a role two faces, since half of 4 is 2. Fifteen roles make
  // 30 faces, and two frames each make the 60 expected at the end.
  std::vector<RoleCluster> batch;
  for (int i = 1; i <= 15; ++i) {
    std::vector<std::string> fs_;
    for (int k = 1; k <= 4; ++k) {
      const std::string n = "r" + std::to_string(i) + "_" + std::to_string(k) + ".jpg";
      // i * 10 + k differs for each face because k stays below 10: role 2, face 3 gives 23.
      putFace(n, blockFace(static_cast<unsigned>(i * 10 + k), 0, 224));
      fs_.push_back(n);
    }
    batch.push_back(makeRole(i, "角色" + std::to_string(i), fs_));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Status s = generateAnchorCardVideo(dir(), out(), batch);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(s.ok()) << s.error().message();
  RecordProperty("card_video_ms", static_cast<int>(ms));
  std::printf("[FifteenRoleBatch] card video of 15 roles (30 faces): %lld ms\n", static_cast<long long>(ms));
  EXPECT_EQ(probe(out()).frames, 60);
}

// Candidates are filtered and cut to eight before the downloads. The two entries inserted at the
// front drop out, one for its blank character and one for having no picture, which leaves c0 to c7
// as the eight. c2 then fails to download and c8 does not take its place, so seven remain.
TEST_F(AnchorMedia, CastPictureOfTheFirstEightUsableCandidates) {
  setTmdbImageHost(startBackend());
  json cast = json::array();
  for (int j = 0; j < 10; ++j) {
    json c = {{"name", "演员" + std::to_string(j)}, {"character", "角色" + std::to_string(j)},
              {"profile_path", "/c" + std::to_string(j) + ".jpg"}};
    // A still wins over the profile picture: the caption says 剧照 and c1.jpg is not requested.
    if (j == 1) c["still_path"] = fb.url() + "/stills/one.png";
    if (j == 3) c["name"] = "";
    cast.push_back(c);
    if (j == 2) {
      fb.on("GET", "/t/p/w300/c2.jpg", Reply{.status = 500, .body = "down"});
    } else {
      fb.on("GET", "/t/p/w300/c" + std::to_string(j) + ".jpg",
            Reply{.body = *encodeJpeg(blockFace(static_cast<unsigned>(j), 0, 60), 90), .contentType = "image/jpeg"});
    }
  }
  cast.insert(cast.begin(), json{{"name", "无图"}, {"character", "甲"}});
  cast.insert(cast.begin(), json{{"name", "无名"}, {"character", " "}, {"profile_path", "/c0.jpg"}});
  // JPEG bytes are served as image/png here, and the picture still counts, so a wrong label does
  // not keep it out.
  fb.on("GET", "/stills/one.png", Reply{.body = *encodeJpeg(blockFace(99, 0, 80), 90), .contentType = "image/png"});

  const CastGrid g = buildCastCandidateGrid(cast.dump(), work.string());
  EXPECT_EQ(g.count, 7);
  // Numbers are given after failed downloads are dropped, so 角色3 is number 3 and the captions stay
  // in step with the tiles. An empty actor name leaves just the character.
  EXPECT_EQ(g.captions,
            "1. 演员0 饰 角色0（TMDB头像）\n2. 演员1 饰 角色1（剧照）\n3. 角色3（TMDB头像）\n4. 演员4 饰 角色4（TMDB头像）\n"
            "5. 演员5 饰 角色5（TMDB头像）\n6. 演员6 饰 角色6（TMDB头像）\n7. 演员7 饰 角色7（TMDB头像）");
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(g.dataURL.rfind(prefix, 0), 0u);
  auto img = decodeImage(*base64DecodeStrict(g.dataURL.substr(prefix.size())));
  ASSERT_TRUE(img.ok());
  // Seven tiles of 228 pixels plus 4 make 1600, so the failed picture leaves no gap.
  EXPECT_EQ(img->width, 7 * 228 + 4);
  EXPECT_TRUE(fb.requestsTo("/t/p/w300/c1.jpg").empty());
  EXPECT_TRUE(fb.requestsTo("/t/p/w300/c8.jpg").empty());
  for (const auto& l : fb.requests()) EXPECT_FALSE(l.hasHeader("Authorization"));

  EXPECT_EQ(buildCastCandidateGrid("not json", work.string()).count, 0);
  EXPECT_EQ(buildCastCandidateGrid(R"([{"character":"甲"}])", work.string()).count, 0);
  EXPECT_EQ(buildCastCandidateGrid("[]", work.string()).dataURL, "");
}

TEST_F(AnchorMedia, UploadThroughThePreSignedAddress) {
  // The base ends in a slash on purpose; the paths looked up below show that it is not doubled in
  // the request.
  const std::string base = startBackend() + "/";
  ASSERT_TRUE(writeFile(work / "v.mp4", "VIDEO BYTES", 0644).ok());
  auto up = uploadAnchorVideoToOSS((work / "v.mp4").string(), "P1", 901, "tok", base);
  ASSERT_TRUE(up.ok()) << up.error().message();
  const auto objects = fb.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects.begin()->second, "VIDEO BYTES");
  EXPECT_EQ(up->objectKey, objects.begin()->first);
  EXPECT_EQ(up->getURL, fb.objectUrl(up->objectKey));
  const auto tokenReq = fb.requestsTo("/desktop/video/oss-upload-token").at(0);
  EXPECT_EQ(tokenReq.bodyJson(), json({{"project_code", "P1"}, {"segment_index", 901}}));
  EXPECT_EQ(tokenReq.header("Authorization"), "Bearer tok");
  EXPECT_EQ(tokenReq.header("Content-Type"), "application/json");
  const auto put = fb.requestsTo("/oss/" + up->objectKey).at(0);
  // A pre-signed address carries its own permission, so the bearer token and the tenant code must
  // stay out of the PUT to the object store.
  EXPECT_FALSE(put.hasHeader("Authorization"));
  EXPECT_FALSE(put.hasHeader("X-Tenant-Code"));

  // A reply queued with once serves a single request, so each failure below has to queue its own.
  fb.once("POST", "/desktop/video/oss-upload-token", Reply{.status = 500, .body = "boom"});
  EXPECT_EQ(uploadAnchorVideoToOSS((work / "v.mp4").string(), "P1", 900, "", base).error().message(),
            "获取OSS上传令牌失败: HTTP 500, boom");
  // A refusal with an empty message is reported by quoting the whole body; the next case has a
  // message, and that alone is quoted.
  const std::string refused = R"({"code":500,"success":false,"message":"","data":null})";
  fb.once("POST", "/desktop/video/oss-upload-token", Reply{.body = refused});
  EXPECT_EQ(uploadAnchorVideoToOSS((work / "v.mp4").string(), "P1", 900, "", base).error().message(),
            "获取OSS上传令牌失败: " + refused);
  fb.once("POST", "/desktop/video/oss-upload-token", Reply::fail("额度不足"));
  EXPECT_EQ(uploadAnchorVideoToOSS((work / "v.mp4").string(), "P1", 900, "", base).error().message(),
            "获取OSS上传令牌失败: 额度不足");
  const std::string missing = uploadAnchorVideoToOSS((work / "none.mp4").string(), "P1", 900, "", base).error().message();
  EXPECT_EQ(missing.rfind("无法读取角色卡视频: ", 0), 0u) << missing;
  // Here the token step succeeds and the PUT is refused, which must give the upload's own error
  // text and not the token's.
  fb.once("POST", "/desktop/video/oss-upload-token",
          Reply::envelope({{"put_url", fb.url() + "/oss/refused"}, {"get_url", "g"}, {"object_key", "k"}}));
  fb.once("PUT", "/oss/refused", Reply{.status = 403, .body = "denied"});
  EXPECT_EQ(uploadAnchorVideoToOSS((work / "v.mp4").string(), "P1", 900, "", base).error().message(),
            "上传角色卡视频到OSS失败: HTTP 403, denied");
  EXPECT_EQ(uploadAnchorVideoToOSS((work / "v.mp4").string(), "P1", 900, "", "nowhere").error().message().rfind(
                "创建OSS上传令牌请求失败: ", 0),
            0u);
}
