// The film kinds users import, read as they are shown: the size turned by the rotation flag, the
// subtitle band in rows of the picture as shown, stills with square pixels, and a file without a
// picture refused by the detectors that need one.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "media/metadata.h"
#include "media/probe.h"
#include "media/scenes.h"
#include "media/shots.h"
#include "media/stills.h"
#include "media/subtitle_position.h"
#include "tests/media/media_support.h"
#include "tests/support/film_kinds.h"
#include "tests/support/places.h"

namespace fs = std::filesystem;
using namespace q;
using namespace q::testing;

namespace {

// Fixture whose films are made on demand: film() writes one kind under appDir/films and hands back
// its path, and project() makes the folder a detector takes for one project code.
class RealFilms : public MediaTest {
 protected:
  // A film that cannot be made is reported by name and the path still goes back, because the fatal
  // ASSERT macros do not compile in a function that returns a value.
  std::string film(FilmKind k) {
    const std::string path = makeFilm(appDir / "films", k);
    EXPECT_FALSE(path.empty()) << filmKind(k).name;
    return path;
  }
  fs::path project(const std::string& code) {
    const fs::path dir = appDir / "projects" / code;
    fs::create_directories(dir);
    return dir;
  }
};

}  // namespace

TEST_F(RealFilms, MetadataAndStillsAsShown) {
  for (const auto& kind : filmKinds()) {
    SCOPED_TRACE(kind.name);
    const std::string path = film(kind.kind);
    auto m = GetVideoMetadata(path);
    // A width of 0 in the table marks the kind without a picture. Its metadata, probe and still
    // must fail for that same reason, and continue skips the shape checks, which have nothing to
    // measure.
    if (kind.width == 0) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), kNoPictureMessage);
      EXPECT_TRUE(isNoPicture(probePicture(path).error()));
      EXPECT_TRUE(isNoPicture(grabStill(path, 0).error()));
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    // RawWidth is held against the table's width and the probe against squareWidth, because the
    // two part when pixels are not square. The height is one number for both.
    EXPECT_EQ(m->RawWidth, kind.width);
    EXPECT_EQ(m->RawHeight, kind.height);
    auto shape = probePicture(path);
    ASSERT_TRUE(shape.ok());
    EXPECT_EQ(shape->squareWidth(), kind.squareWidth);
    // Comparing two truth values tests both directions: PortraitTurned has to report a quarter
    // turn and no other kind may. The interlaced check below works the same way.
    EXPECT_EQ(shape->rotation == 90 || shape->rotation == 270, kind.kind == FilmKind::PortraitTurned);
    EXPECT_EQ(shape->interlaced(), kind.kind == FilmKind::Interlaced);

    // A still of the first picture: upright, square pixels, the shown width.
    auto png = grabStill(path, 0);
    ASSERT_TRUE(png.ok()) << png.error().message();
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(appDir / "still.png"), *png, 0644).ok());
    const PictureFileShape still = probePictureFile(appDir / "still.png");
    EXPECT_EQ(still.width, kind.squareWidth);
    EXPECT_EQ(still.height, kind.height);
    EXPECT_TRUE(still.sar.empty() || still.sar == "1:1") << still.sar;

    // The back end's subtitle-position frame: 640 wide, the shown aspect.
    auto url = extractFrameDataURL(path, 640, 0);
    ASSERT_TRUE(url.ok()) << url.error().message();
    // The base64 payload of a data URL starts after its first comma, so the header is cut off
    // before the strict decoding.
    auto jpeg = base64DecodeStrict(url->substr(url->find(',') + 1));
    ASSERT_TRUE(jpeg.ok());
    ASSERT_TRUE(writeFile(q::testing_support::placeOf(appDir / "frame.jpg"), *jpeg, 0644).ok());
    const PictureFileShape frame = probePictureFile(appDir / "frame.jpg");
    EXPECT_EQ(frame.width, 640);
    // The height follows from the shown shape: 320 by 180 would give 640 * 180 / 320 = 360, and
    // 358 to 362 pass. The slack leaves room for rounding to whole rows.
    EXPECT_NEAR(frame.height, 640.0 * kind.height / kind.squareWidth, 2.0);
  }
}

TEST_F(RealFilms, ATurnedCopyAnswersWhatItsUprightFilmAnswers) {
  auto upright = GetVideoMetadata(film(FilmKind::Portrait));
  auto turned = GetVideoMetadata(film(FilmKind::PortraitTurned));
  ASSERT_TRUE(upright.ok()) << upright.error().message();
  ASSERT_TRUE(turned.ok()) << turned.error().message();
  // The band lies around the text, drawn from row 270 of 320, in rows of the picture as shown.
  EXPECT_GE(upright->SubtitleTop, 255) << upright->SubtitleDetectLog;
  EXPECT_LE(upright->SubtitleBottom, 310) << upright->SubtitleDetectLog;
  // Top 300 with bottom 260 would pass the two bounds above, so the order of the edges is checked
  // as well.
  EXPECT_GT(upright->SubtitleBottom, upright->SubtitleTop) << upright->SubtitleDetectLog;
  EXPECT_EQ(turned->SubtitleTop, upright->SubtitleTop) << turned->SubtitleDetectLog;
  EXPECT_EQ(turned->SubtitleBottom, upright->SubtitleBottom) << turned->SubtitleDetectLog;
  EXPECT_EQ(turned->Resolution, upright->Resolution);
  EXPECT_EQ(turned->RawWidth, upright->RawWidth);
  EXPECT_EQ(turned->RawHeight, upright->RawHeight);
  EXPECT_EQ(turned->FPS, upright->FPS);
  EXPECT_EQ(turned->BlackBarTop, upright->BlackBarTop);
  EXPECT_EQ(turned->BlackBarBottom, upright->BlackBarBottom);
}

TEST_F(RealFilms, AFileWithoutAPictureIsRefusedByTheDetectorsAndLeavesNothing) {
  const std::string sound = film(FilmKind::AudioOnly);
  const fs::path dir = project("P1");
  // The pass without the detector has to come first: installScenedetect leaves its script in place
  // for the rest of the test.
  for (bool withStandIn : {false, true}) {
    SCOPED_TRACE(withStandIn ? "PySceneDetect" : "ffmpeg");
    if (withStandIn) installScenedetect("stdout");
    auto scenes = json::parse(DetectScenes(app, sound, "", "P1"));
    EXPECT_EQ(scenes["success"], false);
    EXPECT_EQ(scenes["error"], kNoPictureMessage);
  }
  auto shots = json::parse(DetectShots(app, sound, dir.string(), "P1"));
  EXPECT_EQ(shots["success"], false);
  EXPECT_EQ(shots["error"], kNoPictureMessage);
  // project() made the folder empty, so a refusal that came after a first write would show here.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(events("detect-shots-result").empty());
  EXPECT_TRUE(events("detect-scenes-progress").empty());
}

TEST_F(RealFilms, AFailedRunSaysWhyAndNotWhoItIs) {
  // Not a film at all: ffmpeg's own reason, and no banner before it.
  const fs::path junk = appDir / "junk.mp4";
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(junk), std::string(4096, 'x'), 0644).ok());
  auto shots = json::parse(DetectShots(app, junk.string(), "", "P1"));
  // Fatal, because the next lines turn the error into a string, and that throws when a successful
  // answer holds none.
  ASSERT_EQ(shots["success"], false);
  const std::string why = shots["error"];
  EXPECT_NE(why.find("\n详细: "), std::string::npos) << why;
  EXPECT_NE(why.find("Invalid data found when processing input"), std::string::npos) << why;
  EXPECT_EQ(why.find("ffmpeg version"), std::string::npos) << why;
  auto scenes = json::parse(DetectScenes(app, junk.string(), "", "P1"));
  ASSERT_EQ(scenes["success"], false);
  EXPECT_NE(scenes["error"].get<std::string>().find("Invalid data found when processing input"), std::string::npos)
      << scenes["error"];
  EXPECT_EQ(scenes["error"].get<std::string>().find("ffmpeg version"), std::string::npos);
}

TEST_F(RealFilms, AMomentWithoutAPictureIsSaid) {
  struct Case {
    FilmKind kind;
    double at;
    bool picture;
  } cases[] = {
      // One keyframe at the start of timestamps past 10 s: the seek lands where nothing decodes,
      // so the still comes from decoding the film from its start.
      {FilmKind::LateStart, 1, true},
      {FilmKind::LateStart, 2.5, true},
      {FilmKind::OneFrame, 0, true},
      {FilmKind::OneFrame, 1, false},
      {FilmKind::LateStart, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(filmKind(c.kind).name) + " at " + std::to_string(c.at));
    const std::string path = film(c.kind);
    auto still = grabStill(path, c.at);
    if (c.picture) {
      ASSERT_TRUE(still.ok()) << still.error().message();
      // A PNG file begins with one non-ASCII byte followed by the letters PNG, hence the offset of
      // 1.
      EXPECT_EQ(still->substr(1, 3), "PNG");
    } else {
      ASSERT_FALSE(still.ok());
      // The expected message quotes the film's length, so it is probed here. This local name hides
      // the film() helper inside the block.
      auto film = probeFilm(path);
      ASSERT_TRUE(film.ok());
      EXPECT_EQ(still.error().message(), stillMissingMessage(c.at, film->duration));
    }
  }
}
