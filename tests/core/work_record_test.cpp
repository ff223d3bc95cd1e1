// The records of work items under way: what a job's record holds, and that a sweep of the records
// removes only the items the jobs made, whatever else a records folder holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/work_record.h"
#include "tests/support/link_swap.h"
#include "tests/support/places.h"
#include "tests/support/test_folder.h"

using namespace q;
using q::testing_support::placeOf;

namespace {

constexpr const char* kTag = "crop-1712345678901234567-4242";

const WorkShape kBeside{"beside", WorkShape::At::BesideOutput, ".crop_tmp", ".mp4", WorkItem::File};
const WorkShape kTempFolder{"temp-folder", WorkShape::At::TempFolder, "montage_export_", "", WorkItem::Folder};
const WorkShape kTempFile{"temp-file", WorkShape::At::TempFolder, "fffilter_", ".txt", WorkItem::File};
const std::vector<WorkShape> kShapes{kBeside, kTempFolder, kTempFile};

std::set<std::string> entriesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path().filename());
  return out;
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void putText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool isThere(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class WorkRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = q::testing_support::freshTestFolder("q-work-record");
    fs::create_directories(dir / "records");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "temp");
    records = placeOf(dir / "records");
    const char* was = std::getenv("TMPDIR");
    if (was != nullptr) oldTmp = was;
    ::setenv("TMPDIR", (dir / "temp").c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(dir);
  }
  // A job's item as a kill leaves it: made, recorded, written to.
  fs::path leave(const WorkShape& shape, const fs::path& where) {
    auto made = WorkRecord::make(&records, shape, where, kTag);
    EXPECT_TRUE(made.ok() && made->recorded()) << (made.ok() ? "" : made.error().message());
    if (!made.ok()) return {};
    const fs::path item = made->path();
    if (shape.item == WorkItem::Folder) putText(item / "deep" / "seg_0000.mp4", "bytes");
    else putText(item, "bytes");
    made->keep();
    return item;
  }
  // A record in the records folder, as a forger or a copy would put it there.
  void plantRecord(const std::string& name, const json& record) { putText(dir / "records" / name, dumpJson(record)); }
  json recordOf(const std::string& kind, const fs::path& where, const fs::path& item, const fs::path& idOf) {
    struct stat st {}, rs {};
    ::lstat(idOf.c_str(), &st);
    ::stat((dir / "records").c_str(), &rs);
    json r = {{"kind", kind}, {"tag", kTag}, {"where", where.string()},
              {"records", {{"dev", static_cast<std::uint64_t>(rs.st_dev)}, {"ino", static_cast<std::uint64_t>(rs.st_ino)}}}};
    if (!item.empty()) {
      r["item"] = item.filename().string();
      r["dev"] = static_cast<std::uint64_t>(st.st_dev);
      r["ino"] = static_cast<std::uint64_t>(st.st_ino);
    }
    return r;
  }

  fs::path dir;
  BeneathPath records;
  std::optional<std::string> oldTmp;
};

}  // namespace

TEST_F(WorkRecordTest, AJobsItemAndRecordGoTogetherAndAKeptOneStays) {
  {
    auto made = WorkRecord::make(&records, kBeside, dir / "out" / "cut.mp4", kTag);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(made->path(), dir / "out" / ("cut.mp4." + std::string(kTag) + ".crop_tmp.mp4"));
    EXPECT_TRUE(fs::is_regular_file(made->path()));
    const auto names = entriesIn(dir / "records");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->rfind(std::string(kTag) + ".", 0), 0u) << *names.begin();  // its tag in its name
    WorkRecord moved = std::move(*made);
    EXPECT_FALSE(made->recorded());
    EXPECT_TRUE(moved.recorded());
    // A tool's own temporary renamed onto the item is the item from then on.
    putText(dir / "out" / "tool.tmp", "tool");
    fs::rename(dir / "out" / "tool.tmp", moved.path());
    ASSERT_TRUE(moved.refresh().ok());
  }
  EXPECT_TRUE(entriesIn(dir / "records").empty());
  EXPECT_EQ(entriesIn(dir / "out"), std::set<std::string>{});

  // Renamed to its final name: the output stays, the record goes.
  {
    auto made = WorkRecord::make(&records, kBeside, dir / "out" / "cut.mp4", kTag);
    ASSERT_TRUE(made.ok());
    fs::rename(made->path(), dir / "out" / "cut.mp4");
  }
  EXPECT_EQ(entriesIn(dir / "out"), std::set<std::string>{"cut.mp4"});
  EXPECT_TRUE(entriesIn(dir / "records").empty());

  // A folder of the temporary folder goes with all in it; outside the system's temporary folders
  // none is made.
  fs::path folder;
  {
    auto made = WorkRecord::make(&records, kTempFolder, dir / "temp", kTag);
    ASSERT_TRUE(made.ok()) << made.error().message();
    folder = made->path();
    putText(folder / "a" / "b.bin", "x");
  }
  EXPECT_FALSE(isThere(folder));
  EXPECT_FALSE(WorkRecord::make(&records, kTempFolder, dir / "out", kTag).ok());

  // Without a tag of a job's own nothing is recorded, and the job still has its item.
  auto untagged = WorkRecord::make(&records, kBeside, dir / "out" / "b.mp4", "short");
  ASSERT_TRUE(untagged.ok());
  EXPECT_FALSE(untagged->recorded());
  EXPECT_TRUE(entriesIn(dir / "records").empty());
}

// What killed jobs left, by record, among records that no job of this folder wrote: each made
// item goes, every good record goes, every other record is set aside once, and nothing else
// changes (the user's files, what links point to, a place a forged record names).
TEST_F(WorkRecordTest, TheSweepRemovesOnlyTheItemsTheJobsMade) {
  q::testing_support::OutsideWatch outside(dir / "outside");
  const fs::path out = dir / "out", temp = dir / "temp";
  struct Planted {
    fs::path path;
    bool gone;
  };
  std::vector<Planted> planted;
  auto keep = [&](const fs::path& p, const std::string& text = "users") {
    putText(p, text);
    planted.push_back({p, false});
  };

  // The jobs' own items.
  planted.push_back({leave(kBeside, out / "cut.mp4"), true});
  planted.push_back({leave(kTempFolder, temp), true});
  planted.push_back({leave(kTempFile, temp), true});
  keep(out / "cut.mp4");
  // Killed between making the file and recording it: only the empty file made is the job's.
  const fs::path unrecorded = out / ("a.mp4." + std::string(kTag) + ".crop_tmp.mp4");
  putText(unrecorded, "");
  plantRecord(std::string(kTag) + ".1-1.json", recordOf("beside", out / "a.mp4", {}, {}));
  planted.push_back({unrecorded, true});
  keep(out / ("b.mp4." + std::string(kTag) + ".crop_tmp.mp4"), "the user's bytes");
  plantRecord(std::string(kTag) + ".1-2.json", recordOf("beside", out / "b.mp4", {}, {}));
  // The user's file renamed onto a recorded item's name: another file than the one made.
  putText(out / "mine.mp4", "moved here by the user");
  const fs::path swapped = leave(kBeside, out / "c.mp4");
  fs::rename(out / "mine.mp4", swapped);
  planted.push_back({swapped, false});
  // A link put in place of a recorded folder: neither it nor what it leads to is touched.
  const fs::path linkedFolder = leave(kTempFolder, temp);
  fs::remove_all(linkedFolder);
  fs::create_directory_symlink(outside.dir(), linkedFolder);
  planted.push_back({linkedFolder, false});

  // Records no job of this folder wrote, each naming a file of the user's.
  keep(dir / "photos" / "holiday-2024.mp4");
  keep(temp / "montage_export_x-a1B2c3" / "keep.txt");
  const std::vector<std::pair<std::string, json>> forged = {
      // The user's file named as an item, with its own identity.
      {std::string(kTag) + ".9-1.json", recordOf("beside", dir / "photos" / "x.mp4",
                                               dir / "photos" / "holiday-2024.mp4", dir / "photos" / "holiday-2024.mp4")},
      // A folder of the temporary folder that is no item of the shape for its tag.
      {std::string(kTag) + ".9-2.json", recordOf("temp-folder", temp, temp / "montage_export_x-a1B2c3",
                                               temp / "montage_export_x-a1B2c3")},
      // A place no kind has: the temporary folder's items are only made in a system's one.
      {std::string(kTag) + ".9-3.json", recordOf("temp-folder", dir / "photos", {}, {})},
      {std::string(kTag) + ".9-4.json", recordOf("no-such-kind", out / "cut.mp4", {}, {})},
      // The tag is not the one its name carries, or none of a job's.
      {"other-tag-123456.9-5.json", recordOf("beside", out / "cut.mp4", {}, {})},
      {"user.json", json{{"kind", "beside"}, {"tag", "user"}, {"where", (dir / "photos" / "x").string()}}},
  };
  for (const auto& [name, r] : forged) plantRecord(name, r);
  // A copy of another records folder's live record: written there, not here.
  json copied = recordOf("beside", out / "cut.mp4", out / "cut.mp4", out / "cut.mp4");
  copied["records"]["ino"] = copied["records"]["ino"].get<std::uint64_t>() + 1;
  plantRecord(std::string(kTag) + ".9-6.json", copied);
  // Records that are no records: too big, not JSON, a FIFO, a link, a folder, a misnamed file.
  putText(dir / "records" / (std::string(kTag) + ".9-7.json"), std::string(20 * 1024, ' '));
  putText(dir / "records" / (std::string(kTag) + ".9-8.json"), "{\"kind");
  ASSERT_EQ(::mkfifo((dir / "records" / (std::string(kTag) + ".9-9.json")).c_str(), 0600), 0);
  fs::create_symlink(dir / "photos" / "holiday-2024.mp4", dir / "records" / (std::string(kTag) + ".9-10.json"));
  fs::create_directories(dir / "records" / (std::string(kTag) + ".9-11.json"));
  putText(dir / "records" / "notes.txt", "{}");
  // A record whose write a kill cut short.
  putText(dir / "records" / ("." + std::string(kTag) + ".1-9.json.tmp-a1B2c3"), "{\"ki");

  EXPECT_EQ(removeRecordedWork(records, kShapes), 4);
  for (const auto& p : planted) EXPECT_EQ(isThere(p.path), !p.gone) << p.path;
  EXPECT_EQ(contentOf(dir / "photos" / "holiday-2024.mp4"), "users");
  EXPECT_EQ(outside.changes(), "");
  // The records folder holds only what was set aside, each once.
  EXPECT_EQ(entriesIn(dir / "records"), std::set<std::string>{kSetAsideRecordsFolder});
  EXPECT_EQ(entriesIn(dir / "records" / kSetAsideRecordsFolder).size(), forged.size() + 7);
  // Once more: nothing left to do, nothing more set aside.
  EXPECT_EQ(removeRecordedWork(records, kShapes), 0);
  EXPECT_EQ(entriesIn(dir / "records" / kSetAsideRecordsFolder).size(), forged.size() + 7);
}
