// Stills of the film kinds users import: the frame grab, the role frames and the character still
// have square pixels and the film's shown orientation; a file without a picture is refused and
// leaves nothing behind; a moment with no picture is said.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "core/files.h"
#include "event_support.h"
#include "library_test_support.h"
#include "media/probe.h"
#include "media/stills.h"
#include "roles/character_capture.h"
#include "roles/frame_files.h"
#include "roles/frame_match.h"
#include "roles/role_frames.h"
#include "roles/role_steps.h"
#include "shell/app.h"
#include "tests/roles/role_files.h"
#include "tests/support/film_kinds.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
namespace fs = std::filesystem;

namespace {

class RoleFilms : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    base = startBackend();
    fb.on("POST", "/desktop/image/upload", Reply::envelope({{"url", "https://cdn.example/still.jpg"}}));
    fb.on("GET", "/desktop/video/analysis/segments", Reply::envelope({{"segments", json::array()}}));
    sink = std::make_shared<RecordingSink>();
    useSink(app, sink);
  }
  std::string made(FilmKind k) {
    const std::string path = makeFilm(appDir / "films", k);
    EXPECT_FALSE(path.empty()) << filmKind(k).name;
    return path;
  }
  PictureFileShape shapeOf(const std::string& bytes) {
    const fs::path file = appDir / "picture.bin";
    EXPECT_TRUE(writeFile(file, bytes, 0644).ok());
    return probePictureFile(file);
  }
  json capture(const std::string& film, const std::string& time) {
    fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", film}}));
    return CaptureCharacterFrame("p1", 1, time, "tok", base);
  }
  static void expectSquare(const PictureFileShape& s, int width, int height, double slack = 0) {
    EXPECT_NEAR(s.width, width, slack);
    EXPECT_EQ(s.height, height);
    EXPECT_TRUE(s.sar.empty() || s.sar == "1:1") << s.sar;
  }
  std::string base;
  App app;
  std::shared_ptr<RecordingSink> sink;
};

double lengthOf(const std::string& film) {
  auto f = probeFilm(film);
  return f.ok() ? f->duration : -1;
}

}  // namespace

TEST_F(RoleFilms, StillsAreSquareAndUprightAndAFileWithoutAPictureIsRefused) {
  for (const auto& kind : filmKinds()) {
    SCOPED_TRACE(kind.name);
    const std::string path = made(kind.kind);
    fs::remove_all(project / "role_frames");
    fs::remove_all(project / "frames");
    fs::remove_all(faces);
    fs::create_directories(faces);

    const auto grab = ExtractVideoFrame(path, "00:00:00.000");
    const json frames = json::parse(ExtractRoleFrames(app, path, dir(), "P1"));
    const json withFaces = json::parse(ExtractAndDetectRoleFrames(app, path, dir(), "P1"));
    fs::create_directories(faces);
    const json still = capture(path, "0");  // 1.5 s into the film
    if (kind.width == 0) {
      EXPECT_EQ(grab.error().message(), kNoPictureMessage);
      EXPECT_EQ(frames["error"], kNoPictureMessage);
      EXPECT_EQ(withFaces["error"], kNoPictureMessage);
      EXPECT_EQ(still["error"], kNoPictureMessage);
      // Nothing made or marked: no frame folders, no still folder, the face folder untouched.
      EXPECT_FALSE(fs::exists(project / "role_frames"));
      EXPECT_FALSE(fs::exists(project / "frames"));
      EXPECT_TRUE(filesIn(faces).empty());
      continue;
    }

    ASSERT_TRUE(grab.ok()) << grab.error().message();
    auto png = base64DecodeStrict(grab->substr(grab->find(',') + 1));
    ASSERT_TRUE(png.ok());
    expectSquare(shapeOf(*png), kind.squareWidth, kind.height);

    ASSERT_EQ(frames["success"], true) << frames.dump();
    ASSERT_EQ(withFaces["success"], true) << withFaces.dump();
    // The combined step may take keyframes only: as many frames or fewer.
    EXPECT_GE(withFaces["frameCount"].get<int>(), 1);
    EXPECT_LE(withFaces["frameCount"].get<int>(), frames["frameCount"].get<int>());
    auto names = listJpgFiles((project / "role_frames").string());
    ASSERT_TRUE(names && !names->empty());
    expectSquare(probePictureFile(project / "role_frames" / names->front()), 540 * kind.squareWidth / kind.height, 540,
                 2);

    if (lengthOf(path) <= 1.5) {
      EXPECT_EQ(still["error"], "截取人物画面失败: " + stillMissingMessage(1.5, lengthOf(path))) << still.dump();
      EXPECT_FALSE(fs::exists(project / "frames"));
      continue;
    }
    ASSERT_EQ(still["success"], true) << still.dump();
    const auto up = fb.requestsTo("/desktop/image/upload").back();
    ASSERT_EQ(up.files.size(), 1u);
    EXPECT_EQ(up.files[0].content.substr(0, 2), "\xFF\xD8");
    expectSquare(shapeOf(up.files[0].content), kind.squareWidth, kind.height);
  }
}

TEST_F(RoleFilms, AMomentWithoutAPictureIsSaid) {
  const std::string late = made(FilmKind::LateStart), one = made(FilmKind::OneFrame);
  // Past 10 s of timestamps with one keyframe: a picture, decoded from the start.
  ASSERT_TRUE(ExtractVideoFrame(late, "1").ok());
  EXPECT_EQ(capture(late, "1")["success"], true);
  // After a one-frame film's only picture: said, with the moment and the film's length.
  EXPECT_EQ(ExtractVideoFrame(one, "1").error().message(), "截取画面失败: " + stillMissingMessage(1, lengthOf(one)));
  EXPECT_EQ(capture(one, "00:00:02")["error"], "截取人物画面失败: " + stillMissingMessage(3.5, lengthOf(one)));
  EXPECT_EQ(ExtractVideoFrame(late, "00:00:30").error().message(),
            "截取画面失败: " + stillMissingMessage(30, lengthOf(late)));
}
