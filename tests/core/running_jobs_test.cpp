/*
 * Feeds reports to a RunningJobs through note and checks which job keeps which. An Entry registers
 * a job for as long as it lives, with a project code, a kind and the event names it listens to;
 * ofProject lists the live ones as JSON, and destroying an Entry calls the onEnded callback.
 */
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "core/running_jobs.h"

using namespace q;

TEST(RunningJobs, EachJobKeepsTheLastReportOfItsOwnEventsAndProject) {
  RunningJobs jobs;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> ended;
  jobs.onEnded([&](const std::string& code, const std::string& kind, std::uint64_t id) { ended.emplace_back(code, kind, id); });
  // Held in an optional so that reset can end this job in the middle of the test. The other two
  // end at the closing brace, when ended and jobs still exist because they were declared earlier.
  std::optional<RunningJobs::Entry> a(std::in_place, jobs, "P1", "analysis", std::vector<std::string>{"run"},
                                      [](const json& kept, const json& next) {
                                        // a merge that skips the reports it has no use for
                                        return next.value("skip", false) ? kept : next;
                                      });
  RunningJobs::Entry b(jobs, "P1", "frames", std::vector<std::string>{"frames", "faces"});
  RunningJobs::Entry other(jobs, "P2", "frames", std::vector<std::string>{"frames"});
  struct Case {
    std::string event;
    json payload;
  };
  for (const Case& c : std::vector<Case>{
           {"run", {{"code", "P1"}, {"progress", 10}}},
           {"run", {{"code", "P1"}, {"progress", 11}, {"skip", true}}},
           {"run", {{"code", "P2"}, {"progress", 90}}},   // another project's
           {"frames", {{"code", "P1"}, {"progress", 5}}},
           {"faces", {{"code", "P1"}, {"faces", 2}}},
           {"faces", {{"progress", 7}}},                 // no code: nobody's
           {"other", {{"code", "P1"}, {"progress", 1}}},  // an event no job names
       })
    jobs.note(c.event, c.payload);

  const json p1 = jobs.ofProject("P1");
  ASSERT_EQ(p1.size(), 2u) << p1.dump();
  EXPECT_EQ(p1[0]["kind"], "analysis");
  // Still 10: the merge function kept the old report over the one marked skip, and 90 carried the
  // code of P2.
  EXPECT_EQ(p1[0]["progress"], (json{{"run", {{"code", "P1"}, {"progress", 10}}}}));
  EXPECT_EQ(p1[1]["kind"], "frames");
  EXPECT_EQ(p1[1]["progress"], (json{{"frames", {{"code", "P1"}, {"progress", 5}}}, {"faces", {{"code", "P1"}, {"faces", 2}}}}));
  EXPECT_LT(p1[0]["id"].get<std::uint64_t>(), p1[1]["id"].get<std::uint64_t>());
  EXPECT_GT(p1[0]["startedAt"].get<std::int64_t>(), 0);
  // The one report for P2 was a "run" event, which its job does not name.
  EXPECT_EQ(jobs.ofProject("P2")[0]["progress"], json::object());
  EXPECT_EQ(jobs.ofProject("P3"), json::array());

  const auto id = p1[0]["id"].get<std::uint64_t>();
  a.reset();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], std::make_tuple(std::string("P1"), std::string("analysis"), id));
  EXPECT_EQ(jobs.ofProject("P1").size(), 1u);
}
