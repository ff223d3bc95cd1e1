// Pure parts of media probing and detection: time texts, display formatters, the bar vote, the
// band scoring, the output parsers, the piece's scene list and the job slots.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "media/debuglog.h"
#include "media/frame_detect.h"
#include "core/job_slot.h"
#include "media/metadata.h"
#include "media/output_parsers.h"
#include "media/probe.h"
#include "media/proxy.h"
#include "media/scenes.h"
#include "media/segment_split.h"
#include "media/shots.h"
#include "media/timetext.h"
#include "tests/library/special_files.h"
#include "tests/shell/test_support.h"

using namespace q;
namespace fs = std::filesystem;

// The seconds are rounded to milliseconds after the split into hours and minutes, with no carry:
// 59.9996 prints as 60.000 in minute 0. Hours may take more than two digits, as 360000 s is 100 h.
TEST(TimeText, FormatSeconds) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "00:00:00.000"},       {3725.5, "01:02:05.500"}, {605.5, "00:10:05.500"},
      {59.9996, "00:00:60.000"}, {360000, "100:00:00.000"}, {4.171, "00:00:04.171"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSeconds(c.in), c.out) << c.in;
}

// Two fields are minutes and seconds, three add hours, and one or four give 0. A field that is no
// number counts as 0 while the rest is kept, so "1:xx" is 60. Space around the text is ignored.
TEST(TimeText, ParseTimeToSeconds) {
  struct Case {
    const char* in;
    double out;
  } cases[] = {
      {"  01:02:03.5 \n", 3723.5}, {"00:01:05.250", 65.25}, {"1:05.5", 65.5}, {"5", 0},
      {"1:2:3:4", 0},              {"1:xx", 60},            {"", 0},        {"00:10:00.000", 600},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseTimeToSeconds(c.in), c.out) << c.in;
}

TEST(Metadata, Formatters) {
  EXPECT_EQ(formatResolution(1280, 720), "1280 x 720 (高清 720P)");
  // One pixel of width decides the label here: 853 gets none, 854 does.
  EXPECT_EQ(formatResolution(853, 480), "853 x 480");
  EXPECT_EQ(formatResolution(854, 480), "854 x 480 (标清 480P)");
  EXPECT_EQ(formatResolution(1920, 1080), "1920 x 1080 (全高清 1080P)");
  EXPECT_EQ(formatResolution(2560, 1440), "2560 x 1440 (2K 高清)");
  EXPECT_EQ(formatResolution(3840, 2160), "3840 x 2160 (4K 超高清)");

  // 24000 / 1001 is 23.976...; the display text rounds it to two decimals, while the raw value
  // keeps the precision for calculations. A rate that can't be computed shows its own text and has
  // the raw value 0.
  EXPECT_EQ(parseFrameRate("24000/1001"), "23.98 fps");
  EXPECT_NEAR(parseRawFrameRate("24000/1001"), 23.976, 0.001);
  EXPECT_EQ(parseFrameRate("0/0"), "0/0 fps");
  EXPECT_EQ(parseRawFrameRate("0/0"), 0);
  EXPECT_EQ(parseFrameRate(""), "未知");
  EXPECT_EQ(parseRawFrameRate(""), 0);
  EXPECT_EQ(parseFrameRate("25"), "25.00 fps");
  EXPECT_EQ(parseFrameRate("abc"), "abc fps");

  // Sizes are divided by 1024: 4000000000 / 1024^3 is 3.725, shown as 3.73. 1000 bytes already
  // count as KB, giving 0.98.
  EXPECT_EQ(formatHumanSize(4000000000LL), "3.73 GB");
  EXPECT_EQ(formatHumanSize(5LL << 20), "5.00 MB");
  EXPECT_EQ(formatHumanSize(1000), "0.98 KB");
  EXPECT_EQ(formatHumanSize(0), "0 B");

  // The fraction is cut, not rounded: 7322 s is 2 h, 2 min and 2 s, where rounding up would give 3
  // s.
  EXPECT_EQ(formatHumanDuration(7322.9), "02:02:02");
  // Bit rates step by 1000, unlike sizes. The unit is chosen before rounding, so 999999 stays in
  // Kbps and prints as 1000.
  EXPECT_EQ(formatBitRate(999999), "1000 Kbps");
  EXPECT_EQ(formatBitRate(1000000), "1.00 Mbps");
  EXPECT_EQ(formatBitRate(999), "999 bps");
}

TEST(Metadata, RecordKeysInOrder) {
  VideoMetadata m;
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion; the plain json type would sort the keys and hide a
  // change of order.
  const ordered_json j = m.toJson();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "file_path",   "file_size",     "status",        "resolution",       "fps",           "duration",
      "codec",       "bit_rate",      "raw_fps",       "raw_width",        "raw_height",    "raw_seconds",
      "black_bar_top", "black_bar_bottom", "subtitle_top", "subtitle_bottom", "subtitle_detect_log"};
  EXPECT_EQ(keys, want);
}

// Unknown keys are skipped and absent ones leave their field empty, so even an empty object
// decodes. A known key with a value of the wrong type fails the whole decoding instead of giving a
// partial result.
TEST(Probe, DecodesTheFieldsItKnows) {
  auto d = decodeFFProbeOutput(R"({"streams":[{"codec_name":"h264","codec_type":"video","width":1920,
      "height":1080,"r_frame_rate":"24000/1001","extra":1}],"format":{"duration":"12.5","bit_rate":"800"}})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->Streams.size(), 1u);
  EXPECT_EQ(d->Streams[0].Width, 1920);
  EXPECT_EQ(d->Streams[0].RFrameRate, "24000/1001");
  EXPECT_EQ(d->Format.Duration, "12.5");
  EXPECT_EQ(d->Format.Size, "");
  EXPECT_TRUE(decodeFFProbeOutput("{\n\n}").ok());
  EXPECT_FALSE(decodeFFProbeOutput("not json").ok());
  EXPECT_FALSE(decodeFFProbeOutput(R"({"streams":[{"width":"wide"}]})").ok());
}

TEST(BlackBars, Moments) {
  // The sizes are compared first because the loop indexes both vectors; the ASSERT then leaves the
  // lambda before an index can run past the end.
  auto near = [](const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
  };
  // The moments lie at 20, 35, 50, 65 and 80 percent of the length.
  near(blackBarMoments(100), {20, 35, 50, 65, 80});
  // The 2-second window is pulled back to end with the film, never before 1 s.
  near(blackBarMoments(9), {1.8, 3.15, 4.5, 5.85, 7});
  // The latest start is 3 - 2 = 1, which is also the earliest. So 0.6 is raised to 1, and 1.05 up
  // to 2.4 are lowered to 1.
  near(blackBarMoments(3), {1, 1, 1, 1, 1});
}

TEST(BlackBars, CropLines) {
  // The numbers are read as width, height, x and y. An entry with negative sizes is dropped, yet
  // the search goes on in the same line and still finds the next entry.
  auto lines = parseCropLines("x1:0 crop=1920:800:0:140\n[Parsed] crop=-318:-238:320:240 crop=12:34:5:6");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].h, 800);
  EXPECT_EQ(lines[0].y, 140);
  EXPECT_EQ(lines[1].w, 12);
}

TEST(BlackBars, VoteTable) {
  // The count needed grows with the number of lines but doesn't sink below 3, so a single crop
  // line can't decide an edge by itself.
  EXPECT_EQ(neededBarVotes(10), 3u);
  EXPECT_EQ(neededBarVotes(25), 5u);
  EXPECT_EQ(neededBarVotes(1), 3u);
  // Values are grouped on multiples of 4 before they are counted, with halves going up: 138 / 4 =
  // 34.5 becomes 35 x 4 = 140, and 142 / 4 = 35.5 becomes 36 x 4 = 144. This lets readings that
  // waver by a pixel or two vote together. A result of 0 means no bar.
  struct Case {
    std::vector<int> values;
    int want;
  } cases[] = {
      {{140, 140, 140, 140}, 140},
      {{138, 141, 140}, 140},                 // 138 and 141 fall on the key 140
      {{142, 142, 142}, 144},                 // 142 falls on 144
      {{140, 140, 140, 200, 200, 200}, 200},  // both keys reach the count: the larger wins
      {{140, 140, 200, 200}, 0},              // none reaches 3
      {{0, 0, 0, 1, 1}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(voteBarEdge(c.values), c.want);
  // 25 lines need 5: four of the same key are not enough.
  std::vector<int> v(21, 300);
  v.insert(v.end(), {100, 100, 100, 100});
  EXPECT_EQ(voteBarEdge(v), 300);
  std::vector<int> w;
  // Steps of 40 keep the 21 values on separate keys with one vote each. The key 1000 has four
  // votes, enough for the minimum of 3 but not for the 5 that 25 lines need.
  for (int i = 0; i < 21; ++i) w.push_back(i * 40);
  w.insert(w.end(), {1000, 1000, 1000, 1000});
  EXPECT_EQ(voteBarEdge(w), 0);
}

namespace {
// Rows not named in the list score 0. Each row must be below the row count, since the vector's
// operator[] checks nothing.
std::vector<std::int64_t> scoresWith(int rows, std::initializer_list<std::pair<int, std::int64_t>> set) {
  std::vector<std::int64_t> s(static_cast<std::size_t>(rows), 0);
  for (auto [r, v] : set) s[static_cast<std::size_t>(r)] = v;
  return s;
}
}  // namespace

TEST(SubtitleBand, ScoringOfOneFrame) {
  const int rows = 5;
  // One brightness byte per pixel, row after row, on an even background of 100.
  std::vector<unsigned char> px(static_cast<std::size_t>(rows * kBandFrameWidth), 100);
  // Returns a reference, so the lines below write straight into the frame.
  auto at = [&](int y, int x) -> unsigned char& { return px[static_cast<std::size_t>(y * kBandFrameWidth + x)]; };
  at(2, 10) = 200;  // bright with dark neighbours: counts
  at(2, 11) = 200;  // bright, dark neighbour above: counts
  at(3, 50) = 160;  // not above 160
  at(1, 0) = 255;   // outermost column: never scored
  at(0, 20) = 255;  // outermost row
  at(1, 70) = 170;  // above 160 but only 70 over its neighbours... counts (more than 32)
  at(3, 90) = 190;
  at(3, 91) = 170;  // 170 next to 190: but 70 above the rows around, counts
  std::vector<std::int64_t> scores(rows, 0);
  scoreBandFrame(px.data(), rows, scores);
  // Row 1 has its point from x 70, row 2 has two from x 10 and 11, and row 3 has two from x 90 and
  // 91. The first and last rows stay 0 because a pixel needs neighbours on all sides to be scored.
  EXPECT_EQ(scores, (std::vector<std::int64_t>{0, 1, 2, 2, 0}));
  // A bright flat area has no sharp edges: nothing counts.
  std::vector<unsigned char> flat(static_cast<std::size_t>(rows * kBandFrameWidth), 250);
  std::vector<std::int64_t> none(rows, 0);
  scoreBandFrame(flat.data(), rows, none);
  EXPECT_EQ(none, (std::vector<std::int64_t>(rows, 0)));
}

// The checks run in order: enough sampled frames, a clear peak, then the place and height of the
// band. The first that fails sets top and bottom to 0 and writes its reason into the report. In
// the accepted case the 90 rows stand for 1080 film lines, a factor of 12, so rows 60 and 71
// become 720 and 852. The empty rows between 63 and 70 don't split that band.
TEST(SubtitleBand, ScoreTable) {
  struct Case {
    std::vector<std::int64_t> scores;
    int sampled, filmHeight;
    int top, bottom;
    std::string report;
  } cases[] = {
      {std::vector<std::int64_t>(90, 0), 5, 1080, 0, 0, "采样帧数不足 sampled=5 frameH=90"},
      // peak 40 with median 16 passes (40 = 16 x 2.5)
      {[] {
         std::vector<std::int64_t> s(10, 16);
         // The peak has to reach max(40, 16 x 2.5) = 40 and does so exactly, so the case gets as
         // far as the height check. There the single row 8, scaled by 100 / 10, gives 80 for both
         // edges.
         s[8] = 40;
         return s;
       }(),
       10, 100, 0, 0, "字幕带过窄 top=80 bottom=80"},
      {scoresWith(90, {{70, 39}}), 80, 1080, 0, 0, "文本特征不明显 peak=39 median=0（要求 peak≥max(40, median*2.5)）"},
      {[] {
         std::vector<std::int64_t> s(10, 41);
         // With a median of 41 the peak would need 102.5, so 100 fails although it is far above
         // the fixed minimum of 40.
         s[8] = 100;
         return s;
       }(),
       80, 100, 0, 0, "文本特征不明显 peak=100 median=41（要求 peak≥max(40, median*2.5)）"},
      {scoresWith(90, {{60, 100}, {61, 100}, {63, 100}, {70, 100}, {71, 100}}), 80, 1080, 720, 852,
       "sampled=80/80 h=90 peak=100 median=0 → band=(60,71) raw=(720,852)"},
      {scoresWith(90, {{10, 100}, {11, 100}}), 80, 1080, 0, 0, "候选带均位于上半部（frameH=90）"},
      // a band reaching the middle row counts as lower half
      {scoresWith(90, {{40, 100}, {45, 100}}), 80, 90, 0, 0, "字幕带过窄 top=45 bottom=45"},
  };
  for (const auto& c : cases) {
    auto b = bandFromScores(c.scores, c.sampled, c.filmHeight);
    EXPECT_EQ(b.top, c.top) << c.report;
    EXPECT_EQ(b.bottom, c.bottom) << c.report;
    // Several cases share the edges 0 and 0; only the report shows that the intended check turned
    // them down.
    EXPECT_EQ(b.report, c.report);
  }
}

TEST(SubtitleBand, FramesOfAnotherRowCountAreNotScored) {
  std::vector<std::string> frames;
  frames.push_back("");                                      // failed grab
  frames.push_back(std::string(kBandFrameWidth * 3 + 1, 'x'));  // not whole rows
  frames.push_back(std::string(kBandFrameWidth * 4, '\0'));    // first kept: 4 rows
  frames.push_back(std::string(kBandFrameWidth * 5, '\0'));    // another row count
  frames.push_back(std::string(kBandFrameWidth * 4, '\0'));
  // The first frame made of whole rows sets the row count for the rest, because the scores hold
  // one entry per row. The second value counts the frames that were scored, here 2 of the 5 handed
  // in.
  auto [scores, sampled] = scoreBandFrames(frames);
  EXPECT_EQ(scores.size(), 4u);
  EXPECT_EQ(sampled, 2);
}

TEST(SceneParsers, PySceneDetectTable) {
  const std::string text =
      "| 7 | 1 | 00:00:00.000 | 101 | 00:00:04.171 |\n"  // before the header: not a scene
      "[PySceneDetect] Scene List:\n"
      "-----------------------------\n"
      " | Scene # | Start Frame |  Start Time  | End Frame |   End Time   |\n"
      "-----------------------------\n"
      " |      1  |           1 | 00:00:00.000 |       101 | 00:00:04.171 |\n"
      "\t|  2 |\t101 | 00:00:04.171 | 241 | 00:00:10.000 |\r\n"
      " |      3  |         241 | 00:00:10.000 |       241 | 00:00:10.000 |\n"
      " |      x  |         241 | 00:00:10.000 |       241 | 00:00:11.000 |\n"
      " |      4  |         241 | 10.0 |\n"
      "-----------------------------\n"
      "00:00:04.171,00:00:10.000\n";
  // Rows count only after the header, and tabs or a carriage return don't disturb them. A row
  // whose number isn't numeric, or that has too few columns, is dropped without ending the table.
  auto s = parsePySceneDetectOutput(text);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (SceneSegment{1, 0, 0, "00:00:00.000", "00:00:04.171", "00:00:04.171"}));
  // The index is the number printed in the table, while the local index counts kept rows from 0.
  // The duration is 10.000 - 4.171 = 5.829.
  EXPECT_EQ(s[1], (SceneSegment{2, 0, 1, "00:00:04.171", "00:00:10.000", "00:00:05.829"}));
  EXPECT_EQ(s[2].Duration, "");  // the end is not after the start
  EXPECT_TRUE(parsePySceneDetectOutput("no table here\n").empty());
  // The dump fixes the key names and their order as well as the values.
  EXPECT_EQ(s[0].toJson().dump(),
            R"({"index":1,"segmentIndex":0,"localSceneIndex":0,"start":"00:00:00.000","end":"00:00:04.171","duration":"00:00:04.171"})");
}

TEST(SceneParsers, ProgressLines) {
  EXPECT_EQ(pySceneDetectProgress("  Detecting:  45%|####      | 90/200 [00:01<00:01, 120.00frames/s]"), 45);
  // The fraction is cut, so 12.7 reports 12.
  EXPECT_EQ(pySceneDetectProgress("Progress: 12.7% done"), 12);
  EXPECT_EQ(pySceneDetectProgress("45% frame"), std::nullopt);  // one field before the %
  // A number with a percent sign and a field before it isn't enough; the line must also look like
  // a progress line.
  EXPECT_EQ(pySceneDetectProgress("Loading 45% of data"), std::nullopt);
  EXPECT_EQ(pySceneDetectProgress("frame x%"), std::nullopt);
}

TEST(SceneParsers, ShowInfo) {
  const std::string text =
      "[Parsed_showinfo_1 @ 0x1] n:   0 pts:    25 pts_time:12.5    duration:1\n"
      "frame=  10 fps=0.0 time=00:00:20.00\n"
      "[Parsed_showinfo_1 @ 0x1] n:   1 pts:    60 pts_time:30 duration:1\n";
  auto s = parseFFmpegShowInfo(text, 60);
  ASSERT_EQ(s.size(), 2u);
  // The list begins at the first cut, not at 0. Each scene ends where the next starts, and the
  // last one ends at the given length of 60.
  EXPECT_EQ(s[0], (SceneSegment{0, 0, 0, "00:00:12.500", "00:00:30.000", "00:00:17.500"}));
  EXPECT_EQ(s[1], (SceneSegment{1, 0, 1, "00:00:30.000", "00:01:00.000", "00:00:30.000"}));
  EXPECT_TRUE(parseFFmpegShowInfo("nothing", 60).empty());
  // An unknown length never gives a negative span.
  auto z = parseFFmpegShowInfo(text, 0);
  EXPECT_EQ(z[1].End, "00:00:30.000");
  EXPECT_EQ(z[1].Duration, "00:00:00.000");
  // Reads the time= field of the statistics line; the later pts_time of 30 isn't mistaken for it.
  EXPECT_EQ(lastStatsTime(text), 20);
}

TEST(SceneParsers, FFmpegEngineListStartsAtZero) {
  const std::string text = "pts_time:12.5\npts_time:30\n";
  auto s = ffmpegSceneList(text, 60);
  // Unlike parseFFmpegShowInfo, this list covers the film from 0, so two cuts give three scenes.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (SceneSegment{0, 0, 0, "00:00:00.000", "00:00:12.500", "00:00:12.500"}));
  EXPECT_EQ(s[2], (SceneSegment{2, 0, 2, "00:00:30.000", "00:01:00.000", "00:00:30.000"}));
  // Without a cut the whole film is one scene, provided its length is known; with neither there is
  // nothing to list.
  auto whole = ffmpegSceneList("", 42);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].End, "00:00:42.000");
  EXPECT_TRUE(ffmpegSceneList("", 0).empty());
  for (const auto& sc : ffmpegSceneList(text, 0)) EXPECT_GE(parseTimeToSeconds(sc.Duration), 0);
  EXPECT_EQ(ffmpegSceneList("pts_time:0\npts_time:5\n", 9).size(), 2u);  // a cut at 0 adds nothing
}

TEST(SegmentScenes, PieceEdgeCases) {
  // Cuts at 30, 36 and 300 of a 600 s clip of a piece starting at 600 s.
  auto s = segmentScenes({30, 36, 300}, 600, 600, 1);
  // The arguments after the cuts are the clip's length, the piece's start and its number. The
  // scene from 30 to 36 lasts only 6 s and is joined to the one before, giving 0 to 36. The index
  // keeps the numbering from before the join, hence 0, 2, 3, while the local index counts on
  // without a gap. Times are shifted by the start: 600 + 36 is 00:10:36.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (SceneSegment{0, 1, 0, "00:10:00.000", "00:10:36.000", "00:00:36.000"}));
  EXPECT_EQ(s[1], (SceneSegment{2, 1, 1, "00:10:36.000", "00:15:00.000", "00:04:24.000"}));
  EXPECT_EQ(s[2], (SceneSegment{3, 1, 2, "00:15:00.000", "00:20:00.000", "00:05:00.000"}));
  // A first scene shorter than 30 s stays as it is.
  auto f = segmentScenes({10}, 100, 0, 0);
  // The 10 s scene has no earlier scene to join.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Duration, "00:00:10.000");
  // No end and no cut: nothing (the caller answers the piece itself).
  EXPECT_TRUE(segmentScenes({}, std::nullopt, 0, 0).empty());
  // A cut at the very end makes no empty scene.
  EXPECT_EQ(segmentScenes({600}, 600, 0, 0).size(), 1u);
}

TEST(Proxy, SoundThatMp4Holds) {
  // No sound track at all passes, as there is nothing to convert. Otherwise each codec has to fit:
  // one flac track beside aac is enough to refuse the copy.
  EXPECT_TRUE(mp4CanCopyAudio({}));
  EXPECT_TRUE(mp4CanCopyAudio({"aac"}));
  EXPECT_TRUE(mp4CanCopyAudio({"mp3", "ac3"}));
  EXPECT_FALSE(mp4CanCopyAudio({"pcm_s16le"}));
  EXPECT_FALSE(mp4CanCopyAudio({"aac", "flac"}));
  EXPECT_FALSE(mp4CanCopyAudio({"unknown"}));
}

TEST(JobSlots, EachRunKeepsItsOwnHandle) {
  // Declared before the tickets, so the slot outlives them; they take themselves off it when
  // destroyed.
  JobSlot slot;
  int firstFired = 0, secondFired = 0;
  // Held by pointer so that it can be ended by hand after the second run, which leaves with its
  // block.
  auto first = std::make_unique<JobTicket>(slot, [&] { ++firstFired; }, "/tmp/a");
  {
    JobTicket second(slot, [&] { ++secondFired; });
    EXPECT_EQ(runningJobs(slot), 2u);
    // A cancel reaches both runs, the first included.
    auto files = cancelSlot(slot);
    // The second ticket was given no file and adds no empty entry to the list.
    EXPECT_EQ(files, std::vector<std::string>{"/tmp/a"});
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(second.cancelled());
  }
  // The second run's end leaves the first registered and cancellable.
  EXPECT_EQ(runningJobs(slot), 1u);
  cancelSlot(slot);
  // The first run was still registered at the second cancel, so its callback ran again. A callback
  // must therefore bear more than one call. The second run had ended and stays at 1.
  EXPECT_EQ(firstFired, 2);
  EXPECT_EQ(secondFired, 1);
  first.reset();
  EXPECT_EQ(runningJobs(slot), 0u);
  // A new run starts uncancelled, whatever happened before.
  JobTicket third(slot, [] {});
  EXPECT_FALSE(third.cancelled());
}

// Both tests look for the log in appDir; a log kept from another test would upset the line count
// and the first line read.
class DebugLog : public q::testing::AppDirFixture {};

TEST_F(DebugLog, ConcurrentWritersGiveWholeLines) {
  std::thread a([] {
    for (int i = 0; i < 50; ++i) tsDebugLog("worker a line %d value %.2f", i, 1.5);
  });
  std::thread b([] {
    for (int i = 0; i < 50; ++i) tsDebugLog("worker b line %d %s", i, "text");
  });
  // Both writers must be done before the file is read, or the count of 100 would depend on timing.
  a.join();
  b.join();
  std::ifstream f(appDir / "timestamp_debug.log");
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    // Each line starts with a time such as 12:34:56.789 and a space, 13 characters in all. A
    // shorter line has to stop the test here, because the indexing and substr(13) below rely on
    // that length.
    ASSERT_GE(line.size(), 13u);
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[5], ':');
    EXPECT_EQ(line[8], '.');
    EXPECT_EQ(line[12], ' ');
    const std::string text = line.substr(13);
    // Two lines mixed together would break this beginning, the separator positions or the total
    // count.
    EXPECT_TRUE(text.rfind("worker a line ", 0) == 0 || text.rfind("worker b line ", 0) == 0) << text;
    if (text.rfind("worker a", 0) == 0) {
      EXPECT_NE(text.find("value 1.50"), std::string::npos);
    }
  }
  EXPECT_EQ(n, 100);
}

TEST_F(DebugLog, ALogThatIsNoFileOfItsOwnIsNeitherWaitedOnNorWrittenThrough) {
  const fs::path log = appDir / "timestamp_debug.log";
  const fs::path outside = appDir / "outside.txt";
  struct Case {
    const char* name;
    // Made only when its turn comes, since the cases all use the same path.
    std::function<bool()> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { return ::mkfifo(log.c_str(), 0600) == 0; }},
      {"a link out", [&] { return ::symlink(outside.c_str(), log.c_str()) == 0; }},
      {"a second name of a file outside", [&] { return ::link(outside.c_str(), log.c_str()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(outside) << "kept"; }
    // link() needs an existing source, and the text must already be on disk for the comparison
    // below; hence the inner block above, which closes the stream first.
    ASSERT_TRUE(c.make());
    // The answer "done" comes only after tsDebugLog has returned. A plain open of a FIFO for
    // writing would wait until some reader appears.
    const auto answered = q::testing::answerOf([] {
      tsDebugLog("a line %d", 1);
      return std::string("done");
    });
    EXPECT_EQ(answered, "done");
    std::ifstream in(outside);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For both links, a write through the log's name would have changed this text.
    EXPECT_EQ(text, "kept");
    // Removes the name only, not the file outside. The next case needs the path free, as mkfifo,
    // symlink and link fail on an existing name.
    fs::remove(log);
  }
  // Its own file again: written.
  tsDebugLog("a line %d", 2);
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("a line 2"), std::string::npos);
}

TEST(SsimOutput, StatsAndSummary) {
  const std::string stats =
      "n:1 R:0.530768 G:0.549185 B:0.487983 All:0.522646 (3.211590)\n"
      "n:3 Y:1.000000 U:1.000000 V:1.000000 All:1.000000 (inf)\n"
      "n:9 Y:0.1 All:0.1 (0.4)\n"
      "garbage All:0.3\n";
  // The frame number picks the place, n:1 being index 0, and the second argument fixes the size.
  // Frame 2 is absent and leaves its place empty, so later scores don't move up. Frame 9 lies past
  // the end and the line without a number belongs nowhere; both are dropped.
  auto v = parseSsimStats(stats, 3);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 0.522646);
  EXPECT_EQ(v[1], std::nullopt);
  EXPECT_EQ(v[2], 1.0);
  // The value after All is taken, not the one of a single channel.
  EXPECT_EQ(parseSsimSummary("[Parsed_ssim_0 @ 0x1] SSIM R:0.5 (3.2) All:0.540591 (3.378003)\n"), 0.540591);
  EXPECT_EQ(parseSsimSummary("no summary"), std::nullopt);
  // A nan counts as no value, since it would make every later comparison with a limit false.
  EXPECT_EQ(parseSsimSummary("SSIM All:nan"), std::nullopt);
}
