/*
 * Pins down the pure helpers behind role frame extraction, with no ffmpeg run: frame file names,
 * progress events built from ffmpeg's output lines, the spacing of keyframes, and the ffmpeg
 * arguments and paths. Expected values are written out literally, so a change in a name, event
 * field or argument order shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/ffmpeg_paths.h"
#include "media/output_parsers.h"
#include "roles/frame_files.h"
#include "roles/role_frames.h"

using namespace q;

TEST(RoleFrameNames, FrameNumberGivesItsFilmTime) {
  struct Case {
    long n;
    const char* name;
  };
  // Numbers start at 1 and frames are 3 s apart: frame 1242 is at 1241 * 3 = 3723 s, which is
  // 01:02:03.
  for (const Case& c : std::vector<Case>{{1, "frame_00-00-00.000.jpg"},
                                         {2, "frame_00-00-03.000.jpg"},
                                         {21, "frame_00-01-00.000.jpg"},
                                         {1201, "frame_01-00-00.000.jpg"},
                                         {1242, "frame_01-02-03.000.jpg"}}) {
    EXPECT_EQ(roleFrameTimeName(kRoleFrameStep * static_cast<double>(c.n - 1)), c.name) << c.n;
  }
  // Keyframes keep their own times.
  EXPECT_EQ(roleFrameTimeName(8.008), "frame_00-00-08.008.jpg");
  EXPECT_EQ(roleFrameTimeName(3725.5), "frame_01-02-05.500.jpg");
  EXPECT_EQ(roleFrameSequenceName(42), "frame_000042.jpg");
}

TEST(RoleFrameProgress, OutTimeLinesBecomeEvents) {
  struct Case {
    const char* line;
    double duration;
    bool event;
    int progress;
    const char* current;
  };
  // Despite its name, out_time_ms counts microseconds: 61000000 is 61 s, half of 122 s. Progress
  // is held to 0..100, while the current time past the end is still shown as it came (500s).
  for (const Case& c : std::vector<Case>{
           {"out_time_ms=61000000", 122, true, 50, "61s"},
           {"  out_time_ms=61000000\r", 122, true, 50, "61s"},
           {"out_time_ms=500000000", 122, true, 100, "500s"},  // past the end
           {"out_time_ms=-9223372036854775807", 122, true, 0, "0s"},
           {"out_time_ms=N/A", 122, false, 0, ""},
           {"out_time=00:00:01.000000", 122, false, 0, ""},
           {"frame=12", 122, false, 0, ""},
       }) {
    SCOPED_TRACE(c.line);
    auto at = progressOutTimeSeconds(c.line);
    ASSERT_EQ(at.has_value(), c.event);
    // A line that carries no time makes no event, so there is nothing to compare.
    if (!at) continue;
    const json e = roleFramesProgress("P1", *at, c.duration);
    EXPECT_EQ(e, (json{{"code", "P1"}, {"progress", c.progress}, {"current", c.current}, {"total", "122s"}}));
  }
  EXPECT_EQ(roleFramesDone("P1", 122.4), (json{{"code", "P1"}, {"progress", 100}, {"current", "122s"},
                                               {"total", "122s"}, {"done", true}}));
  EXPECT_EQ(roleFramesCancelled("P1"), (json{{"code", "P1"}, {"progress", 0}, {"cancelled", true}}));
}

TEST(RoleFrameKeyframes, SpacingAndShowinfoTimes) {
  // The gap is measured from the last time kept, not from the previous one: 2 is dropped, 4 kept,
  // 6 dropped because it is only 2 s after 4, then 8 kept.
  EXPECT_EQ(selectSpacedTimes({0, 2, 4, 6, 8, 10}), (std::vector<double>{0, 4, 8}));
  EXPECT_EQ(selectSpacedTimes({0, 8, 16, 24}), (std::vector<double>{0, 8, 16, 24}));
  // A gap of exactly 3 s is enough: 4.4 is 2.9 s after 1.5 and dropped, 4.5 is kept.
  EXPECT_EQ(selectSpacedTimes({1.5, 4.4, 4.5, 9}), (std::vector<double>{1.5, 4.5, 9}));
  EXPECT_TRUE(selectSpacedTimes({}).empty());

  EXPECT_EQ(showinfoPtsTime("[Parsed_showinfo_1 @ 0x55a3] n:   1 pts:  81920 pts_time:8       pos:   318258 fmt:yuv420p"),
            8.0);
  EXPECT_EQ(showinfoPtsTime("[Parsed_showinfo_1 @ 0x55a3] n:   2 pts: 163840 pts_time:16.016"), 16.016);
  EXPECT_FALSE(showinfoPtsTime("[Parsed_showinfo_1 @ 0x55a3]   color_range:tv color_space:unknown"));
  EXPECT_FALSE(showinfoPtsTime("[Parsed_showinfo_1 @ 0x55a3] n: 3 pts: 1 pts_time:nan"));
  // A pts_time outside a showinfo line does not count, even when it is a valid number.
  EXPECT_FALSE(showinfoPtsTime("frame=  4 fps=0.0 q=5.0 size=N/A time=00:00:24.00 pts_time:24"));
}

TEST(RoleFrameArgs, BothModesAndPaths) {
  const auto full = roleFrameArgs("file:/films/a.mp4", "/p/role_frames/frame_%06d.jpg", false);
  EXPECT_EQ(full, (std::vector<std::string>{"-y", "-hwaccel", "auto", "-i", "file:/films/a.mp4", "-vf",
                                            "fps=1/3:round=up,scale=-1:540,setsar=1", "-vsync", "vfr", "-q:v", "5", "-threads", "0",
                                            "-progress", "pipe:1", "-nostats", "-atomic_writing", "1",
                                            "/p/role_frames/frame_%06d.jpg"}));
  // An anamorphic film's frames are stretched to square pixels.
  PictureShape pal;
  pal.width = 720;
  pal.height = 576;
  pal.sarNum = 64;
  pal.sarDen = 45;
  // Shown width is 720 * 64 / 45 = 1024, so at height 540 it becomes 1024 * 540 / 576 = 960. Index
  // 6 is the value after -vf.
  EXPECT_EQ(roleFrameArgs("file:/films/a.mp4", "/p/f/frame_%06d.jpg", false, pal)[6],
            "fps=1/3:round=up,scale=960:540,setsar=1");
  const auto keys = roleFrameArgs("file:/films/a.mp4", "/p/f/frame_%06d.jpg", true);
  ASSERT_GE(keys.size(), 8u);
  // ffmpeg applies an option to the next file named, so -skip_frame must stand before -i to reach
  // the decoder.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
            (std::vector<std::string>{"-y", "-hwaccel", "auto", "-skip_frame", "nokey", "-i", "file:/films/a.mp4"}));

  // The output name is a printf-style pattern, so a percent sign in the folder is doubled while
  // the %06d of the file name stays.
  EXPECT_EQ(ffmpegSequencePattern("/p/100%/role_frames", "frame_%06d.jpg"), "/p/100%%/role_frames/frame_%06d.jpg");
  EXPECT_FALSE(ffmpegInputPath("/nonexistent/film.mp4"));
  EXPECT_FALSE(ffmpegInputPath("/tmp"));  // a folder
  EXPECT_FALSE(ffmpegInputPath("concat:/etc/hostname|/etc/hostname"));
  const auto input = ffmpegInputPath("/etc/hostname");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->file.shown(), "/etc/hostname");
  // The file: prefix keeps ffmpeg from reading a colon in the name as a protocol.
  EXPECT_EQ(input->arg, "file:" + input->file.path());
}
