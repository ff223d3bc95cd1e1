/*
 * Exercises the application shell without a real window: event delivery through a recording sink,
 * process-wide limits, calling operations by name, and the built-in demo data. The operation test
 * registers everything against a fresh App and then goes through the registry, so it sees names
 * and argument checks as a caller would. The demo test carries values from one check to the next,
 * since scenes must join up and dialogue speakers must be known characters.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/json.h"
#include "shell/app.h"
#include "shell/demo.h"
#include "shell/globals.h"
#include "shell/operations.h"

using namespace q;

namespace {
// Reads fixed positions of "HH:MM:SS", so each field needs two digits: "00:14:00" gives 840.
int secondsOf(const std::string& hms) {
  return std::stoi(hms.substr(0, 2)) * 3600 + std::stoi(hms.substr(3, 2)) * 60 + std::stoi(hms.substr(6, 2));
}
}  // namespace

TEST(App, EventsGoToTheWindowOnlyOnceItExists) {
  App app;
  app.emit("x", json::object());  // no window yet: dropped, no crash
  EXPECT_EQ(app.jobParent(), background());
  auto sink = std::make_shared<RecordingSink>();
  auto wc = std::make_shared<WindowContext>();
  wc->events = sink;
  app.setWindowContext(wc);
  app.emit("detect-scenes-progress", {{"code", "p"}, {"progress", 5}});
  // A count of one also proves that the event emitted before the window existed was not queued and
  // delivered later.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "detect-scenes-progress");
  EXPECT_TRUE(app.analysis.analysisTasks.empty());
  EXPECT_TRUE(app.exportJobs.cropCancels.empty());
  EXPECT_TRUE(app.speech.transcribeCancels.empty());
  EXPECT_EQ(runningJobs(app.roles.roleExtract), 0u);
}

TEST(App, ProcessValues) {
  initProcessValues();
  const std::size_t p = availableProcessors();
  EXPECT_GE(p, 1u);
  EXPECT_EQ(faceAnnotateSemaphore().capacity(), 2u);
  EXPECT_EQ(faceAnnotateEmbedSemaphore().capacity(), 2u);
  // One processor is left free, within bounds of 1 and 6: p = 1 gives 1, p = 4 gives 3, p = 16
  // gives 6.
  EXPECT_EQ(faceAnnotateFrameSemaphore().capacity(), std::min<std::size_t>(std::max<std::size_t>(p - 1, 1), 6));
  EXPECT_EQ(sentencePieceRegex().matchAll("甲，乙")->size(), 2u);
}

TEST(App, RegisteredOperationsOnlyAndWrongArgumentCount) {
  App app;
  OperationRegistry reg;
  registerAllOperations(reg, app);
  for (const char* name : {"GetTenantCode", "GetDebugMode", "SetApiBase", "GetDemoScenes", "GetDemoCharacters",
                           "GetDemoObjects", "GetDemoDialogues"})
    EXPECT_TRUE(reg.has(name)) << name;
  EXPECT_FALSE(reg.has("getApiBase"));  // internal functions are not reachable
  auto out = reg.call("SetApiBase", json::array());
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("expected 1"), std::string::npos);
  out = reg.call("getApiBase", json::array());
  EXPECT_FALSE(out.ok);
  // a project's running jobs: none here
  out = reg.call("GetRunningJobs", json::array({"P1"}));
  ASSERT_TRUE(out.ok) << out.error;
  // The operation's value is a string holding JSON text, so it is parsed before the comparison.
  EXPECT_EQ(json::parse(out.value.get<std::string>()), (json{{"success", true}, {"error", ""}, {"jobs", json::array()}}));
  out = reg.call("GetRunningJobs", json::array({""}));
  EXPECT_EQ(json::parse(out.value.get<std::string>())["error"], "缺少项目标识");
}

TEST(Demo, ShapesAndRules) {
  json scenes = GetDemoScenes();
  ASSERT_EQ(scenes.size(), 5u);
  std::string prevEnd = "00:00:00";
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const auto& s = scenes[i];
    EXPECT_EQ(s["id"], static_cast<int>(i + 1));
    // Each scene starts exactly where the one before ended, so gaps and overlaps both fail.
    EXPECT_EQ(s["start_time"], prevEnd);
    const int len = secondsOf(s["end_time"]) - secondsOf(s["start_time"]);
    // Minutes and seconds carry no leading zeros: 125 seconds reads "2分5秒".
    EXPECT_EQ(s["duration"], std::to_string(len / 60) + "分" + std::to_string(len % 60) + "秒");
    prevEnd = s["end_time"];
  }
  EXPECT_EQ(prevEnd, "00:14:00");
  json chars = GetDemoCharacters();
  ASSERT_EQ(chars.size(), 8u);
  std::set<std::string> names;
  for (const auto& c : chars) {
    EXPECT_EQ(c["icon"], "👤");
    EXPECT_NE(c["name"].get<std::string>().find(" ("), std::string::npos);
    // The full name goes in, including the part from " (" on, and speakers are later looked up in
    // that form.
    names.insert(c["name"]);
  }
  json objects = GetDemoObjects();
  ASSERT_EQ(objects.size(), 8u);
  for (const auto& o : objects) EXPECT_EQ(o["icon"], "📦");
  json lines = GetDemoDialogues();
  ASSERT_EQ(lines.size(), 9u);
  // Starting at -1 lets the first line sit at 00:00:00 while times must still strictly increase.
  int prev = -1;
  for (const auto& l : lines) {
    const int t = secondsOf(l["time"]);
    EXPECT_GT(t, prev);
    // 5400 seconds is 01:30:00, well past the 00:14:00 at which the scenes end.
    EXPECT_LE(t, 5400);
    EXPECT_EQ(names.count(l["speaker"]), 1u);
    prev = t;
  }
}
