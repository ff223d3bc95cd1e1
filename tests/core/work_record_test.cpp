// The records of work items under way: what a record may name, and what a sweep of the records
// removes after a kill.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/work_record.h"
#include "tests/support/link_swap.h"
#include "tests/support/test_folder.h"

using namespace q;

namespace {

constexpr const char* kTag = "crop-1712345678901234567-4242";

std::set<std::string> entriesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path().filename());
  return out;
}

class WorkRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("q-work-record");
    ASSERT_TRUE(makeDirs(dir / "records", 0700).ok());
    ASSERT_TRUE(makeDirs(dir / "out", 0755).ok());
    auto r = pathBeneath(dir, "records");
    ASSERT_TRUE(r.ok());
    records = *r;
  }
  void TearDown() override { fs::remove_all(dir); }
  // A record as a killed job leaves it.
  void leave(const fs::path& place, const char* mark, WorkItem kind = WorkItem::File) {
    WorkRecord r(records, place, mark, kTag, kind);
    ASSERT_TRUE(r.recorded()) << place;
    r.keep();
  }
  fs::path dir;
  BeneathPath records;
};

}  // namespace

TEST_F(WorkRecordTest, ARecordNamesOnlyAWorkItemsName) {
  struct Case {
    std::string place, mark, tag;
    bool ok;
  } cases[] = {
      {"/data/out/cut.mp4." + std::string(kTag) + ".crop_tmp.mp4", ".crop_tmp", kTag, true},
      {"/tmp/montage_export_" + std::string(kTag) + "_XXXXXX", "montage_export_", kTag, true},
      {"/home/user", "user", "user", false},                            // a tag too short to be a job's
      {"/home/user", ".crop_tmp", kTag, false},                         // the name holds neither
      {"/data/out/cut.mp4", ".crop_tmp", kTag, false},                  // the user's own output
      {"/data/" + std::string(kTag) + "/cut.mp4", ".crop_tmp", kTag, false},  // the tag in a folder above
      {"/data/out/x." + std::string(kTag) + ".mp4", ".crop_tmp", kTag, false},  // no mark
      {"/data/out/x." + std::string(kTag) + ".crop_tmp", "", kTag, false},
      {"out/x." + std::string(kTag) + ".crop_tmp", ".crop_tmp", kTag, false},         // relative
      {"/data/../x." + std::string(kTag) + ".crop_tmp", ".crop_tmp", kTag, false},    // climbs
      {"/tmp/XXXXXX", "XXX", "XXXXXXXXXXXXXX", false},                  // a template that names anything
      {"/data/x." + std::string(kTag) + ".crop_tmp", ".crop_tmp", "crop 1712345678901234567", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRecordableWork(c.place, c.mark, c.tag), c.ok) << c.place;
}

TEST_F(WorkRecordTest, AJobsRecordGoesWithItAndAKeptOneStays) {
  const fs::path item = dir / "out" / ("cut.mp4." + std::string(kTag) + ".crop_tmp.mp4");
  {
    WorkRecord r(records, item, ".crop_tmp", kTag, WorkItem::File);
    ASSERT_TRUE(r.recorded());
    EXPECT_EQ(entriesIn(dir / "records").size(), 1u);
    WorkRecord moved = std::move(r);
    EXPECT_FALSE(r.recorded());
    EXPECT_EQ(entriesIn(dir / "records").size(), 1u);
  }
  EXPECT_TRUE(entriesIn(dir / "records").empty());
  // A place of another shape is not recorded, and the job goes on.
  EXPECT_FALSE(WorkRecord(records, dir / "out" / "cut.mp4", ".crop_tmp", kTag, WorkItem::File).recorded());
  leave(item, ".crop_tmp");
  const auto kept = entriesIn(dir / "records");
  ASSERT_EQ(kept.size(), 1u);
  const auto text = readFile(dir / "records" / *kept.begin());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(json::parse(*text)["place"], item.string());
}

// What killed jobs left, by record: each item goes (a link in its place as a link), every record
// goes, and nothing else changes: not the user's files beside them, not what a link points to,
// not an item of another kind than recorded, not a place a forged record names.
TEST_F(WorkRecordTest, TheSweepRemovesWhatTheRecordsNameAndNothingElse) {
  q::testing_support::OutsideWatch outside(dir / "outside");
  const std::string tag = kTag;
  const fs::path out = dir / "out", temp = dir / "temp";
  ASSERT_TRUE(makeDirs(temp, 0755).ok());
  struct Planted {
    fs::path path;
    bool gone;
  };
  std::vector<Planted> planted;
  auto file = [&](const fs::path& p, bool gone) {
    ASSERT_TRUE(writeFile(p, "bytes", 0644).ok());
    planted.push_back({p, gone});
  };
  auto folder = [&](const fs::path& p, bool gone) {
    ASSERT_TRUE(makeDirs(p / "deep", 0700).ok());
    ASSERT_TRUE(writeFile(p / "deep" / "seg_0000.mp4", "bytes", 0644).ok());
    planted.push_back({p, gone});
  };
  auto link = [&](const fs::path& p) {
    fs::create_directory_symlink(outside.dir(), p);
    planted.push_back({p, true});
  };
  // Files beside an output, and the user's own files there.
  const fs::path crop = out / ("cut.mp4." + tag + ".crop_tmp.mp4");
  file(crop, true);
  leave(crop, ".crop_tmp");
  file(out / "cut.mp4", false);
  const fs::path join = out / ("clip.mp4." + tag + ".join_tmp.mp4");
  link(join);
  leave(join, ".join_tmp");
  // A folder a template names: each name mkdtemp could have made of it, and none else.
  const fs::path templ = temp / ("montage_export_" + tag + "_XXXXXX");
  leave(templ, "montage_export_", WorkItem::Folder);
  folder(temp / ("montage_export_" + tag + "_a1B2c3"), true);
  link(temp / ("montage_export_" + tag + "_Zz9Yy8"));
  folder(temp / ("montage_export_" + tag + "_a1B2c3d"), false);
  folder(temp / ("montage_export_" + tag + "_a1-2c3"), false);
  folder(temp / "montage_export_other_a1B2c3", false);
  // Recorded as a file, found a folder: another kind, left as it is.
  const fs::path wrongKind = out / ("b.mp4." + tag + ".crop_tmp.mp4");
  folder(wrongKind, false);
  leave(wrongKind, ".crop_tmp");
  // A record gone wrong, naming a user's folder: it must never remove it.
  folder(dir / "home-user", false);
  ASSERT_TRUE(writeFile(dir / "records" / "forged.json",
                        dumpJson(json{{"place", (dir / "home-user").string()}, {"mark", "user"}, {"tag", "user"}, {"folder", true}}),
                        0600)
                  .ok());
  // A record the kill cut short in its write, and one naming what is gone already.
  ASSERT_TRUE(writeFile(dir / "records" / ".x.json.tmp-a1B2c3", "{\"pla", 0600).ok());
  leave(out / "missing" / ("c.mp4." + tag + ".crop_tmp.mp4"), ".crop_tmp");

  EXPECT_EQ(removeRecordedWork(records), 4);
  for (const auto& p : planted) {
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(p.path, ec)), p.gone) << p.path;
  }
  EXPECT_TRUE(fs::exists(dir / "home-user" / "deep" / "seg_0000.mp4"));
  EXPECT_EQ(outside.changes(), "");
  EXPECT_TRUE(entriesIn(dir / "records").empty());
  // Once more: nothing left to do.
  EXPECT_EQ(removeRecordedWork(records), 0);
}
