/*
 * Checks the steps that turn stored face vectors into labels on a video: building a library of
 * role codes, matching a face against it, and writing the ffmpeg arguments, filter and commands.
 * The tests compare returned values and strings with literals and do not start ffmpeg themselves,
 * so a changed space or digit in the generated text fails here. Vectors come from unit() and roles
 * from role(). Each test builds its own data, so no order between them is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/ffmpeg_paths.h"
#include "roles/face_annotate.h"

using namespace q;

namespace {

// Builds a vector of length 1, so its dot product with unit(axis) is the wanted cosine score. With
// along = 0.6 the rest goes to the other axis as sqrt(1 - 0.36) = 0.8. Below 1, other has to
// differ from axis, or the second write would replace the first.
std::vector<float> unit(std::size_t axis, float along = 1.0f, std::size_t other = 1) {
  std::vector<float> v(kEmbeddingDim, 0.0f);
  v[axis] = along;
  if (along < 1.0f) v[other] = std::sqrt(1.0f - along * along);
  return v;
}

RoleCluster role(std::int64_t id, std::string code, std::vector<std::string> faces) {
  RoleCluster r;
  r.ID = id;
  r.RoleCode = std::move(code);
  r.Faces = std::move(faces);
  return r;
}

}  // namespace

TEST(FaceAnnotateLibrary, OnlyCodesOfTheAlphabetAndTheLaterRoleWins) {
  for (const char* good : {"AB23", "2345", "ZZZZ", "HJKN"}) EXPECT_TRUE(isRoleCodeText(good)) << good;
  // AB12 is refused for its 1, since AB23 passes. The quote, colon and comma matter because they
  // are syntax in an ffmpeg filter, where the code ends up as label text.
  for (const char* bad : {"", "AB12", "IO01", "AB1", "AB123", "ab12", "AB1a", "A'B:", "AB,1", "AB 1", "AB-1", "宇航"})
    EXPECT_FALSE(isRoleCodeText(bad)) << bad;

  const std::vector<FaceEmbedding> vectors{
      {"a.jpg", unit(0)}, {"b.jpg", unit(1)}, {"c.jpg", unit(2)}, {"d.jpg", unit(3)},
      {"e.jpg", std::vector<float>(100, 0.1f)},  // another length: never compared
      {"f.jpg", unit(4)}, {"stray.jpg", unit(5)}};
  // AB23 loses a.jpg to role 5 and b.jpg to role 2, so it is absent from the result although its
  // code is valid.
  const std::vector<RoleCluster> roles{
      role(1, "AB23", {"a.jpg", "b.jpg", "e.jpg"}),
      role(2, "CD34", {"b.jpg"}),           // read later: b.jpg is CD34's
      role(3, "", {"c.jpg"}),               // no code
      role(4, "x'y:", {"d.jpg"}),           // page text, not a code
      role(5, "EF56", {"a.jpg", "f.jpg"}),  // a.jpg moves again
      role(6, "ab12", {"f.jpg"}),           // takes f.jpg, but contributes nothing
  };
  const auto lib = buildRoleLibrary(roles, vectors);
  // Two of the seven vectors remain: c.jpg, d.jpg and f.jpg end with roles that have no valid
  // code, e.jpg has the wrong length, and stray.jpg belongs to no role.
  ASSERT_EQ(lib.size(), 2u);
  EXPECT_EQ(lib[0].code, "EF56");  // a.jpg, in the order of the stored vectors
  EXPECT_EQ(lib[0].vec, unit(0));
  EXPECT_EQ(lib[1].code, "CD34");
  EXPECT_EQ(lib[1].vec, unit(1));

  EXPECT_TRUE(buildRoleLibrary({role(1, "", {"a.jpg"}), role(2, "AB1", {"b.jpg"})}, vectors).empty());
  RoleCluster noFaces;
  noFaces.RoleCode = "AB23";
  EXPECT_TRUE(buildRoleLibrary({noFaces}, vectors).empty());
}

TEST(FaceAnnotateLibrary, MatchNeedsAScoreOfAtLeast042) {
  const std::vector<libVec> lib{{"AB23", unit(0)}, {"CD34", unit(1)}, {"CD34", unit(2)}};
  struct Case {
    std::vector<float> face;
    std::optional<std::string> want;
  };
  // The third face scores about 0.436 against AB23, which also passes 0.42, so the highest score
  // has to win and not the first one above the threshold. A face of another length, like the last
  // one, counts as no match.
  for (const Case& c : std::vector<Case>{
           {unit(0, 0.42f, 7), "AB23"},
           {unit(0, 0.419f, 7), std::nullopt},
           {unit(2, 0.9f, 0), "CD34"},   // CD34's better vector decides
           {unit(1, 0.6f, 0), "AB23"},   // 0.8 against CD34's 0.6
           {unit(9), std::nullopt},      // resembles nothing
           {std::vector<float>(kEmbeddingDim, -0.044f), std::nullopt},
           {std::vector<float>(10, 1.0f), std::nullopt},
       }) {
    EXPECT_EQ(matchRoleCode(c.face, lib), c.want);
  }
  EXPECT_EQ(matchRoleCode(unit(0), {}), std::nullopt);
  // Scores of 0 or less never win, whatever the threshold.
  EXPECT_EQ(matchRoleCode(unit(0), {{"AB23", unit(1)}}), std::nullopt);
}

TEST(FaceAnnotateScript, LabelSitsAboveTheBoxFrom40RowsDown) {
  struct Case {
    int y1, y2;
    const char* want;
  };
  // A label needs 40 rows above the box. At y1 = 39 it goes 6 pixels below the bottom edge, 139 /
  // 540 = 0.2574. At y1 = 40 it goes above the top edge, 40 / 540 = 0.0741, raised by its own
  // height th and 6 more.
  for (const Case& c : std::vector<Case>{{39, 139, "main_h*0.2574+6"},
                                         {40, 140, "main_h*0.0741-th-6"},
                                         {0, 54, "main_h*0.1000+6"},
                                         {270, 400, "main_h*0.5000-th-6"}}) {
    faceAnnotation a{0, "AB23", 10, c.y1, 110, c.y2};
    EXPECT_EQ(labelYExpression(a, 540), c.want) << c.y1;
  }
}

TEST(FaceAnnotateScript, RenderedLengthWithinOneAndAHalfSeconds) {
  struct Case {
    double measured;
    long frames;
    std::string error;
  };
  // One frame stands for one second, so 600 frames call for 600 seconds. Both limits are
  // inclusive: 598.5 and 601.5 pass, 601.6 does not.
  for (const Case& c : std::vector<Case>{
           {597.0, 600, "标注视频时长异常: 597.0 秒（期望 600 秒），放弃标注"},
           {598.6, 600, ""},
           {598.5, 600, ""},
           {601.5, 600, ""},
           {601.6, 600, "标注视频时长异常: 601.6 秒（期望 600 秒），放弃标注"},
           {30.0, 30, ""},
           {0.0, 30, "标注视频时长异常: 0.0 秒（期望 30 秒），放弃标注"},
       }) {
    const Status st = checkRenderedDuration(Result<double>(c.measured), c.frames);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.measured;
  }
  // A comparison with NaN is false, so a check that only asks whether the difference exceeds 1.5
  // would let this value through.
  EXPECT_FALSE(checkRenderedDuration(Result<double>(std::nan("")), 30).ok());
  const Status unreadable = checkRenderedDuration(Result<double>(Error("exit status 1")), 600);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "读取标注视频时长失败: exit status 1");
}

TEST(FaceAnnotateScript, SampleArgsGiveStartAndLengthOnlyWhenPositive) {
  const std::string pat = "/p/chunk_000.mp4_anno_frames/frame_%06d.jpg";
  const std::vector<std::string> tail{"-i", "file:/f.mp4", "-vf", "fps=1:start_time=0,scale=-1:540", "-q:v", "5",
                                      "-atomic_writing", "1", pat};
  // Puts the varying options in front of the common tail. Start and length have to stand before
  // -i, where ffmpeg applies them to the input and not to the output.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(annotationSampleArgs("file:/f.mp4", pat, 0, 0), with({"-y", "-hwaccel", "auto"}));
  EXPECT_EQ(annotationSampleArgs("file:/f.mp4", pat, -1, -5), with({"-y", "-hwaccel", "auto"}));
  EXPECT_EQ(annotationSampleArgs("file:/f.mp4", pat, 1200, 600.25),
            with({"-y", "-hwaccel", "auto", "-ss", "1200.000", "-t", "600.250"}));
  EXPECT_EQ(annotationSampleArgs("file:/f.mp4", pat, 0.25, 0), with({"-y", "-hwaccel", "auto", "-ss", "0.250"}));
}

TEST(FaceAnnotateScript, OneBoxAndLabelPerSlotMovedByCommands) {
  // Fields are frame, code, left, top, right, bottom. The list is out of frame order on purpose:
  // the builder has to sort by frame, then by top edge.
  std::vector<faceAnnotation> anns{
      {2, "CD34", 500, 300, 700, 500},
      {0, "AB23", 96, 108, 288, 324},
      {0, "EF56", 480, 20, 600, 140},  // smaller y1: drawn first
      {2, "AB23", 0, 0, 100, 100},
  };
  const auto s = buildAnnotationScripts(anns, 960, 540, "Noto Sans CJK SC", "/tmp/x it's/c.txt");
  // The slot count is the largest number of boxes on one frame, not the number of annotations.
  EXPECT_EQ(s.slots, 2);
  // A label's position follows the frame number; its text changes only by command.
  EXPECT_EQ(s.filter,
            "[0:v]scale=-2:240,sendcmd=f=/tmp/x\\\\\\ it\\\\\\'s/c.txt"
            ",drawbox@b0=color=white@0.95:t=2:enable=0"
            ",drawtext@t0=font=Noto\\\\\\ Sans\\\\\\ CJK\\\\\\ SC:expansion=none:text=EF56"
            ":x='min(main_w*(eq(n,0)*0.5000+eq(n,2)*0.0000),main_w-tw-4)'"
            ":y='eq(n,0)*(main_h*0.2593+6)+eq(n,2)*(main_h*0.1852+6)'"
            ":fontsize=20:fontcolor=white:box=1:boxcolor=black@0.65:boxborderw=4:enable=0"
            ",drawbox@b1=color=white@0.95:t=2:enable=0"
            ",drawtext@t1=font=Noto\\\\\\ Sans\\\\\\ CJK\\\\\\ SC:expansion=none:text=AB23"
            ":x='min(main_w*(eq(n,0)*0.1000+eq(n,2)*0.5208),main_w-tw-4)'"
            ":y='eq(n,0)*(main_h*0.2000-th-6)+eq(n,2)*(main_h*0.5556-th-6)'"
            ":fontsize=20:fontcolor=white:box=1:boxcolor=black@0.65:boxborderw=4:enable=0[v]");
  // The filter already starts slot 0 with EF56, so frame 0 sends no reinit. On frame 2 the slot
  // becomes AB23, and the new text is sent before the slot is enabled. Frames 1 and 3 carry no
  // boxes, so both slots go off there.
  EXPECT_EQ(s.commands,
            "0 drawbox@b0 x 'iw*0.5000', drawbox@b0 y 'ih*0.0370', drawbox@b0 w 'iw*0.1250', "
            "drawbox@b0 h 'ih*0.2222', drawbox@b0 enable 1, drawtext@t0 enable 1, "
            "drawbox@b1 x 'iw*0.1000', drawbox@b1 y 'ih*0.2000', drawbox@b1 w 'iw*0.2000', "
            "drawbox@b1 h 'ih*0.4000', drawbox@b1 enable 1, drawtext@t1 enable 1;\n"
            "1 drawbox@b0 enable 0, drawtext@t0 enable 0, drawbox@b1 enable 0, drawtext@t1 enable 0;\n"
            "2 drawbox@b0 x 'iw*0.0000', drawbox@b0 y 'ih*0.0000', drawbox@b0 w 'iw*0.1042', "
            "drawbox@b0 h 'ih*0.1852', drawtext@t0 reinit text=AB23, drawbox@b0 enable 1, drawtext@t0 enable 1, "
            "drawbox@b1 x 'iw*0.5208', drawbox@b1 y 'ih*0.5556', drawbox@b1 w 'iw*0.2083', "
            "drawbox@b1 h 'ih*0.3704', drawtext@t1 reinit text=CD34, drawbox@b1 enable 1, drawtext@t1 enable 1;\n"
            "3 drawbox@b0 enable 0, drawtext@t0 enable 0, drawbox@b1 enable 0, drawtext@t1 enable 0;\n");
  // Frames further apart switch the slots off in between; the same code keeps its text.
  const auto t = buildAnnotationScripts({{0, "AB23", 0, 100, 10, 110}, {6, "AB23", 0, 200, 10, 210}}, 960, 540,
                                        "F", "/c.txt");
  EXPECT_EQ(t.slots, 1);
  EXPECT_EQ(t.commands,
            "0 drawbox@b0 x 'iw*0.0000', drawbox@b0 y 'ih*0.1852', drawbox@b0 w 'iw*0.0104', "
            "drawbox@b0 h 'ih*0.0185', drawbox@b0 enable 1, drawtext@t0 enable 1;\n"
            "1 drawbox@b0 enable 0, drawtext@t0 enable 0;\n"
            "6 drawbox@b0 x 'iw*0.0000', drawbox@b0 y 'ih*0.3704', drawbox@b0 w 'iw*0.0104', "
            "drawbox@b0 h 'ih*0.0185', drawbox@b0 enable 1, drawtext@t0 enable 1;\n"
            "7 drawbox@b0 enable 0, drawtext@t0 enable 0;\n");
  // Without annotations there is nothing to command, so sendcmd is left out and only the scaling
  // remains.
  EXPECT_EQ(buildAnnotationScripts({}, 960, 540, "Noto Sans CJK SC", "/c.txt").filter, "[0:v]scale=-2:240[v]");
}

TEST(FfmpegFilterValue, EscapedForOptionThenGraph) {
  struct Case {
    const char* in;
    const char* want;
  };
  // ffmpeg unescapes twice, so the value is escaped twice. For a:b the option level puts one
  // backslash before the colon and the graph level doubles that backslash. Brackets, commas and
  // semicolons mean something to the graph only and get a single one. The C++ literals double each
  // backslash again.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"a:b", "a\\\\:b"},
           {"it's", "it\\\\\\'s"},
           {"a\\b", "a\\\\\\\\b"},
           {"[x],y;z", "\\[x\\]\\,y\\;z"},
           {" lead", "\\\\\\ lead"},
           {"50%", "50%"},
       }) {
    EXPECT_EQ(ffmpegFilterValue(c.in), c.want) << c.in;
  }
}
