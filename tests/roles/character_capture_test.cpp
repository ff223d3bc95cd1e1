/*
 * Runs the capture of a character's still from a film against a fake back end. A call asks the
 * back end for the film path, falling back to the project's file info, then for the pieces of the
 * film; it turns the time within a piece into a film time, grabs a frame, uploads it and normally
 * deletes the local copy. Each test reads the returned JSON, the requests the server saw, the
 * frames folder and the log, to which every call adds one block, failed calls included.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "library_test_support.h"
#include "roles/character_capture.h"
#include "tests/roles/role_files.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
namespace fs = std::filesystem;

namespace {

const char* const kSetting = "/desktop/project/setting";
const char* const kDetail = "/desktop/project/detail";
const char* const kSegments = "/desktop/video/analysis/segments";
const char* const kUpload = "/desktop/image/upload";

// Counts occurrences that do not overlap. The part must not be empty: the search position would
// then never advance and the loop would not end.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Starts with an upload that succeeds and two pieces, at 0 and 600 seconds. The film path has no
// default, so a test has to register it before a capture can succeed; a later registration of a
// route replaces the earlier one.
class CharacterCapture : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    base = startBackend();
    fb.on("POST", kUpload, Reply::envelope({{"url", "https://cdn.example/still.jpg"}}));
    fb.on("GET", kSegments, Reply::envelope({{"segments", {{{"index", 1}, {"start_time", "00:00:00.000"}},
                                                           {{"index", 2}, {"start_time", "00:10:00.000"}}}}}));
  }
  void filmAt(const std::string& path) { fb.on("GET", kSetting, Reply::envelope({{"value", path}})); }
  json capture(const std::string& code, int segment, const std::string& time) {
    return CaptureCharacterFrame(code, segment, time, "tok", base);
  }
  std::string log(const fs::path& dir) {
    auto t = readFile(dir / "character_capture.log");
    return t.ok() ? *t : "";
  }
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code overload turns a missing frames folder into an empty listing instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(project / "frames", ec)) out.push_back(e.path().string());
    return out;
  }
  std::string base;
};

}  // namespace

TEST_F(CharacterCapture, AStillPastThePieceStartIsUploaded) {
  filmAt(film("gray640.mp4"));
  // The leading blanks are dropped; the note in brackets stays in appear_time but does not disturb
  // the reading of the seconds.
  const json r = capture("p1", 2, "  00:00:30.000 (侧脸)");
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["url"], "https://cdn.example/still.jpg");
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["appear_time"], "00:00:30.000 (侧脸)");
  EXPECT_EQ(r["appear_seconds"], 30.0);
  // Piece start 600, plus 30 within the piece, plus a fixed 1.5 seconds past the stated moment.
  EXPECT_EQ(r["absolute_seconds"], 631.5);
  EXPECT_EQ(r["segment_start"], "00:10:00.000");
  EXPECT_EQ(r["source"], "original");
  EXPECT_EQ(r["debug"]["segment_index"], 2);
  EXPECT_EQ(r["debug"]["has_token"], true);
  EXPECT_GT(r["debug"]["frame_size"].get<int>(), 0);
  EXPECT_EQ(r["debug"]["frame_path"].get<std::string>().rfind((project / "frames" / "character_seg002_").string(), 0), 0u);
  const auto up = fb.requestsTo(kUpload).at(0);
  EXPECT_EQ(up.fields.at("category"), "character_frames");
  ASSERT_EQ(up.files.size(), 1u);
  // FF D8 are the bytes every JPEG starts with.
  EXPECT_EQ(up.files[0].content.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(fb.requestsTo(kSetting).at(0).queryValue("key"), "video_path");
  // The setting held a path, so the fallback lookup was not needed.
  EXPECT_TRUE(fb.requestsTo(kDetail).empty());
  EXPECT_TRUE(frames().empty());
  const std::string text = log(project);
  EXPECT_EQ(count(text, "\n----\n"), 1u);
  EXPECT_NE(text.find("截帧时刻: 631.500s"), std::string::npos) << text;
  EXPECT_NE(text.find("段落起点: \"00:10:00.000\" → 600.000s；原片绝对秒数: 631.500s"), std::string::npos);
}

TEST_F(CharacterCapture, OffsetsAndMoments) {
  struct Case {
    const char* film;
    int segment;
    const char* time;
    double absolute;
    const char* start;
    const char* moment;
  };
  // 599.5 is not below 600 - 1: it is a film time already.
  fb.on("GET", kSegments, Reply::envelope({{"segments", {{{"index", 3}, {"start_time", "600"}}, {{"index", 4}, {"start_time", 600}}}}}));
  // The first case is 599.5 + 1.5 = 601 with no piece start added. In the second no piece 9
  // exists, so the offset is zero and 1.7 becomes 3.2. In the third the start is a number, not a
  // string, and counts as zero: 2 + 1.5 = 3.5.
  for (const Case& c : {Case{"gray640.mp4", 3, "599.5", 601, "00:00:00.000", "截帧时刻: 601.000s"},
                        Case{"astronaut30.mp4", 9, "1.7", 3.2, "00:00:00.000", "截帧时刻: 3.200s"},
                        Case{"astronaut30.mp4", 4, "00:02", 3.5, "00:00:00.000", "截帧时刻: 3.500s"}}) {
    SCOPED_TRACE(c.time);
    filmAt(film(c.film));
    // The log grows with every call; removing it ensures the moment found below was written by
    // this case.
    fs::remove(project / "character_capture.log");
    const json r = capture("p1", c.segment, c.time);
    ASSERT_EQ(r["success"], true) << r.dump(1);
    EXPECT_DOUBLE_EQ(r["absolute_seconds"].get<double>(), c.absolute);
    EXPECT_EQ(r["segment_start"], c.start);
    EXPECT_NE(log(project).find(c.moment), std::string::npos);
  }
}

TEST_F(CharacterCapture, FilmPathFromTheFileInfo) {
  fb.on("GET", kSetting, Reply::envelope({{"value", "  "}}));
  // file_info is itself JSON held in a string. Its video_path is blank, so path is the one used.
  fb.once("GET", kDetail, Reply::envelope({{"project", {{"file_info", json({{"video_path", " "}, {"path", film("astronaut30.mp4")}}).dump()}}}}));
  json r = capture("p1", 1, "5");
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(fb.requestsTo(kDetail).at(0).queryValue("project_code"), "p1");
  EXPECT_NE(log(project).find("✅ 从项目 file_info.path 兜底获取到视频路径"), std::string::npos);

  // File info that does not parse is treated as having no path, and the call ends before a frame
  // is planned.
  fb.on("GET", kDetail, Reply::envelope({{"project", {{"file_info", "not json"}}}}));
  r = capture("p1", 1, "5");
  EXPECT_EQ(r["error"], "原始视频路径未设置（请先在桌面端设置原始视频路径）");
  EXPECT_FALSE(fs::exists(project / "frames" / "x"));
  EXPECT_FALSE(r["debug"].contains("frame_path"));
  // A path that names no regular file is no film.
  filmAt(project.string());
  r = capture("p1", 1, "5");
  EXPECT_EQ(r["error"].get<std::string>().rfind("原始视频不存在: ", 0), 0u) << r;
  // Three captures in this test, one log block each, although two of them failed.
  EXPECT_EQ(count(log(project), "\n----\n"), 3u);
}

TEST_F(CharacterCapture, KeepFramesOnlyWhenAskedExactly) {
  filmAt(film("astronaut30.mp4"));
  setEnv("TORVANEX_KEEP_FRAMES", "1");
  ASSERT_EQ(capture("p1", 1, "2")["success"], true);
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_NE(log(project).find("TORVANEX_KEEP_FRAMES=1，保留截帧文件: "), std::string::npos);
  // Clears the kept frame, so that the empty listing below speaks for the next call alone.
  fs::remove_all(project / "frames");
  setEnv("TORVANEX_KEEP_FRAMES", "yes");
  ASSERT_EQ(capture("p1", 1, "2")["success"], true);
  EXPECT_TRUE(frames().empty());
  // Also after a failed upload.
  fb.once("POST", kUpload, Reply::fail("图片过大"));
  const json r = capture("p1", 1, "2");
  EXPECT_EQ(r["error"], "图片过大");
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(frames().empty());
  // A failure that brings no message gets a fixed text in its place.
  fb.once("POST", kUpload, Reply::envelope({{"url", ""}}, false, 500, ""));
  EXPECT_EQ(capture("p1", 1, "2")["error"], "人物画面上传失败");
}

TEST_F(CharacterCapture, RefusedInputs) {
  filmAt(film("astronaut30.mp4"));
  json r = capture("p1", 1, "1:xx:5");
  EXPECT_EQ(r["error"], "无法解析时间戳: \"1:xx:5\"");
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(capture("p1", 1, "-3")["error"], "无法解析时间戳: \"-3\"");
  EXPECT_EQ(capture("p1", 1, "  ")["error"], "缺少人物出现时间");
  // A blank code: the block goes to the projects folder itself.
  EXPECT_EQ(capture(" ", 1, "2")["error"], "缺少项目标识");
  const fs::path projects = appDir / "projects";
  EXPECT_EQ(count(log(projects), "\n----\n"), 1u);
  EXPECT_NE(log(projects).find("❌ 缺少项目标识"), std::string::npos);
  r = capture("../escape", 1, "2");
  EXPECT_EQ(r["error"], "无效的项目编码");
  EXPECT_EQ(count(log(projects), "\n----\n"), 2u);
  // The code is refused before it can become a folder name outside the projects folder.
  EXPECT_FALSE(fs::exists(appDir / "escape"));
  // Five calls were made but the film path was asked for only twice, so some refusals come before
  // any request.
  EXPECT_EQ(fb.requestsTo(kSetting).size(), 2u);
  // The three bad times are logged in the project's folder; the two bad codes have none and went
  // to the projects folder.
  EXPECT_EQ(count(log(project), "\n----\n"), 3u);
}

TEST_F(CharacterCapture, AStalledBackEndEndsTheCallAtItsWait) {
  // Headers and the first bytes, then nothing until the client leaves.
  Reply silentAfterHeaders;
  // Announces 64 bytes but sends 6, so the client has a started answer that never completes. The
  // loop holds the connection until wait reports that it is over.
  silentAfterHeaders.contentLength = 64;
  silentAfterHeaders.producer = [](const Reply::Write& write, const Reply::Wait& wait) {
    if (!write("{\"succ", 6)) return false;
    while (wait(50)) {
    }
    return false;
  };
  Reply noAnswer;
  noAnswer.stall = true;
  struct Case {
    const char* name;
    const char* stalled;  // the lookup that stalls; those before it answer
    Reply reply;
  };
  const auto saved = kCaptureBackendWait;
  // The wait is a global, restored after the loop. Inside the loop only EXPECT is used, because an
  // ASSERT would return early and leave the short wait to later tests.
  kCaptureBackendWait = std::chrono::milliseconds(200);
  for (const Case& c : {Case{"no answer", kSetting, noAnswer}, Case{"headers, then nothing", kSetting, silentAfterHeaders},
                        Case{"the pieces, no answer", kSegments, noAnswer}}) {
    SCOPED_TRACE(c.name);
    fb.reset();
    filmAt(film("gray640.mp4"));
    fb.on("GET", kSegments, Reply::envelope({{"segments", json::array()}}));
    fb.on("POST", kUpload, Reply::envelope({{"url", "https://cdn.example/still.jpg"}}));
    // Registered last so that it replaces the working reply for the same route set just above.
    fb.on("GET", c.stalled, c.reply);
    const auto started = std::chrono::steady_clock::now();
    const json r = capture("p1", 1, "00:00:03.000");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r["success"], false);
    // The 0.2 in the message is derived from the 200 ms set above.
    EXPECT_EQ(r["error"], std::string("后端服务无响应（0.2 秒内未应答）: ") + c.stalled) << r.dump(1);
    // It waited out its limit and no more: nothing after the stalled lookup was asked or run.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(1));
    // A stalled setting lookup must not pass for a blank setting, which would lead on to the file
    // info.
    EXPECT_TRUE(fb.requestsTo(kDetail).empty());
    EXPECT_TRUE(fb.requestsTo(kUpload).empty());
    EXPECT_FALSE(r["debug"].contains("frame_path"));
    EXPECT_NE(log(project).find("❌ 后端服务无响应"), std::string::npos);
  }
  kCaptureBackendWait = saved;
}
