// Image and video material libraries over generated pictures and lavfi videos.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/base64.h"
#include "core/image.h"
#include "core/process.h"
#include "library/images.h"
#include "library/videos.h"
#include "core/fd.h"
#include "core/sqlite.h"
#include "roles/frame_match.h"
#include "tests/library/library_support.h"
#include "tests/library/special_files.h"

namespace q::testing {
namespace {

// Runs the image and video material calls against media made with the ffmpeg program and files
// written byte by byte, in a media folder under appDir. The calls answer JSON text, which is
// parsed and compared; each kind keeps its rows in a database in the user's folder, so a call sees
// what earlier ones in the same test stored. The still grabber is a process-wide hook that SetUp
// saves, tests may replace and TearDown puts back. Rules shared by both kinds are tested in a loop
// over materialKinds, which gives the two sets of calls one shape.
class MaterialsTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    media = appDir / "media";
    fs::create_directories(media);
    savedGrab = videoFrameGrab();
  }
  void TearDown() override {
    // A hook set by a test may hold references to that test's locals, which are gone by now, so it
    // must not stay installed.
    videoFrameGrab() = savedGrab;
    LibraryFixture::TearDown();
  }
  VideoFrameGrab savedGrab;
  // Appends the output path after the arguments and returns it. A failed run is reported but does
  // not stop the test, so the returned path may name no file.
  std::string ffmpeg(const std::vector<std::string>& args, const std::string& out) {
    ProcessOptions o;
    o.argv = {"ffmpeg", "-v", "error", "-y"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.push_back((media / out).string());
    auto r = runProcess(o);
    EXPECT_TRUE(r.ok()) << r.err;
    return (media / out).string();
  }
  // Takes one frame of ffmpeg's test pattern; the ending of the name decides the file format. When
  // extra is given it is the pixel format, such as gray.
  std::string picture(const std::string& name, int w, int h, const std::string& extra = "") {
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc=s=" + std::to_string(w) + "x" + std::to_string(h) + ":d=1",
                                  "-frames:v", "1"};
    if (!extra.empty()) {
      a.push_back("-pix_fmt");
      a.push_back(extra);
    }
    return ffmpeg(a, name);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(media / name, std::ios::binary) << bytes;
    return (media / name).string();
  }
  fs::path media;
};

// Width and height of a thumbnail data URL (0 x 0 when empty).
std::pair<int, int> thumbSize(const std::string& url, const std::string& prefix, Image* out = nullptr) {
  if (url.empty()) return {0, 0};
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  auto bytes = base64DecodeStrict(url.substr(prefix.size()));
  // Bytes that do not decode give -1 x -1, so a broken thumbnail is not mistaken for a missing
  // one, which is 0 x 0.
  if (!bytes.ok()) return {-1, -1};
  auto img = decodeImage(*bytes);
  if (!img.ok()) return {-1, -1};
  if (out) *out = *img;
  return {img->width, img->height};
}

std::string cmykJpeg(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 200;  // cyan ink
  tjhandle tj = tjInitCompress();
  // With a null buffer and a size of zero the encoder allocates the output itself, so the bytes
  // are copied into the string before tjFree releases them.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, w * 4, h, TJPF_CMYK, &out, &size, TJSAMP_444, 90, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

// Builds a PNG whose header claims w x h but which has no valid checksum or image data behind it,
// so a huge claimed size costs only a few bytes.
std::string pngHeaderOnly(int w, int h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The chunk length of 13 is the two four-byte sizes plus the five bytes after them. Explicit
  // lengths keep the zero bytes in these literals.
  s += std::string("\0\0\0\x0dIHDR", 8);
  // PNG wants the high byte first: 20000 is 0x4E20 and is written as 00 00 4E 20.
  for (int v : {w, h})
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (k * 8)) & 0xff);
  s += std::string("\x08\x06\0\0\0", 5);
  s += "crc!garbage that is no image data";
  return s;
}

TEST_F(MaterialsTest, PicturesGiveSizeFormatAndThumbnail) {
  const std::string png = picture("wide.png", 1000, 500);
  auto pngBytes = *readRegularFile(png, 1 << 30);
  struct Case {
    std::string path;
    int w, h;
    std::string format;
    int tw, th;
  };
  // Every row is added, but with three outcomes. A picture that decodes has size, format and
  // thumbnail. One with a good header and undecodable data keeps only its size. One whose header
  // is not understood has 0 x 0 and nothing else. The 20000 x 20000 claim would need 1.6 GB at
  // four bytes a pixel if it were decoded.
  const std::vector<Case> cases = {
      {png, 1000, 500, "png", 320, 160},
      {picture("tall.jpg", 500, 1000), 500, 1000, "jpeg", 160, 320},
      {picture("gray.jpg", 200, 100, "gray"), 200, 100, "jpeg", 200, 100},
      {write("cmyk.jpg", cmykJpeg(640, 320)), 640, 320, "jpeg", 320, 160},
      {picture("line.gif", 1000, 1), 1000, 1, "gif", 320, 1},
      {ffmpeg({"-f", "lavfi", "-i", "color=c=red@0.0:s=400x400:d=1,format=rgba", "-frames:v", "1"}, "clear.png"), 400, 400,
       "png", 320, 320},
      {write("huge.png", pngHeaderOnly(20000, 20000)), 20000, 20000, "", 0, 0},
      {write("cut.png", pngBytes.substr(0, pngBytes.size() / 2)), 1000, 500, "", 0, 0},
      {picture("pic.webp", 64, 32), 0, 0, "", 0, 0},
      {picture("pic.bmp", 64, 32), 0, 0, "", 0, 0},
      {write("notes.txt", "no picture here"), 0, 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto t0 = std::chrono::steady_clock::now();
    json r = parsed(AddImageMaterial("u1", c.path, ""));
    // Bounds the time of each add, so a picture may not cost work in proportion to a size it
    // merely claims.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_TRUE(r["success"]) << r["error"];
    const json& d = r["data"];
    EXPECT_EQ(d["width"], c.w);
    EXPECT_EQ(d["height"], c.h);
    EXPECT_EQ(d["format"], c.format);
    Image thumb;
    // Thumbnails are JPEG whatever the source format was; an empty one compares as 0 x 0.
    EXPECT_EQ(thumbSize(d["thumbnail"], "data:image/jpeg;base64,", &thumb), std::make_pair(c.tw, c.th));
    if (c.path.find("clear.png") != std::string::npos) {
      std::uint8_t rgb[3];
      thumb.rgb8(10, 10, rgb);
      // The source is red with zero alpha, and JPEG has no alpha. Dropping the alpha would leave a
      // sum near 255 and blending over white near 765, so a sum under 30 shows blending over
      // black, with room for JPEG loss.
      EXPECT_LT(rgb[0] + rgb[1] + rgb[2], 30);  // transparency comes out black
    }
  }
}

TEST_F(MaterialsTest, ImageRowsNamesDuplicatesAndOrder) {
  const std::string a = picture("cover.final.png", 40, 30);
  json r = parsed(AddImageMaterial("u1", a, ""));
  ASSERT_TRUE(r["success"]);
  EXPECT_EQ(r["data"]["name"], "cover.final");
  EXPECT_EQ(r["data"]["file_path"], a);
  EXPECT_EQ(r["data"]["file_size"], fs::file_size(a));
  EXPECT_EQ(r["data"]["created_at"].get<std::string>().size(), 19u);
  // Keys in the record's own order.
  const std::string text = AddImageMaterial("u1", picture("b.png", 10, 10), "Named  ");
  // Compared in the raw text, since a parsed object need not keep the order in which its keys were
  // written.
  EXPECT_LT(text.find("\"id\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"file_size\""), text.find("\"width\""));
  EXPECT_LT(text.find("\"thumbnail\""), text.find("\"created_at\""));
  // A given name is stored as it came, trailing blanks included; only an empty one is replaced by
  // the file's own name.
  EXPECT_EQ(parsed(text)["data"]["name"], "Named  ");
  EXPECT_EQ(parsed(AddImageMaterial("u1", a, "again"))["error"], "该图片文件已添加到素材库");
  // A different spelling of the same path still counts as the same file.
  EXPECT_EQ(parsed(AddImageMaterial("u1", (media / "." / "cover.final.png").string(), ""))["error"],
            "该图片文件已添加到素材库");
  EXPECT_EQ(parsed(AddImageMaterial("u1", "", ""))["error"], "文件路径为空");
  EXPECT_EQ(parsed(AddImageMaterial("u1", (media / "gone.png").string(), ""))["error"].get<std::string>().rfind("无法读取文件: ", 0), 0u);

  json list = parsed(GetImageMaterials("u1"));
  ASSERT_TRUE(list["success"]);
  EXPECT_EQ(list["data"].size(), 2u);
  const std::int64_t id = list["data"][0]["id"];
  EXPECT_TRUE(parsed(UpdateImageMaterial("u1", id, "renamed"))["success"]);
  EXPECT_EQ(parsed(UpdateImageMaterial("u1", 0, "x"))["error"], "无效的素材 ID");
  EXPECT_EQ(parsed(UpdateImageMaterial("u1", id, ""))["error"], "名称不能为空");
  EXPECT_TRUE(parsed(DeleteImageMaterial("u1", id))["success"]);
  // Deleting an id that has no row succeeds, unlike id 0, which is refused as invalid.
  EXPECT_TRUE(parsed(DeleteImageMaterial("u1", 999))["success"]);
  EXPECT_EQ(parsed(GetImageMaterials("u1"))["data"].size(), 1u);
  EXPECT_TRUE(fs::exists(a));  // the library never deletes the file

  // Id 0 is refused before the database is opened: no folder for a new user.
  EXPECT_EQ(parsed(DeleteImageMaterial("fresh", 0))["error"], "无效的素材 ID");
  EXPECT_FALSE(fs::exists(cfgDir / "users" / "fresh"));
  // Listing does create the folder and the database of a new user, and answers an empty array, not
  // null.
  json empty = parsed(GetImageMaterials("fresh"));
  EXPECT_TRUE(empty["success"]);
  EXPECT_EQ(empty["data"], json::array());
  // Folder and database are open to their owner alone.
  EXPECT_EQ(entryModeOf(cfgDir / "users" / "fresh"), 0700u);
  EXPECT_EQ(entryModeOf(cfgDir / "users" / "fresh" / "image_materials.db"), 0600u);
  // The user id becomes a folder name, so one that would lead out of the users folder is refused.
  EXPECT_FALSE(parsed(GetImageMaterials("../evil"))["success"]);
}

TEST_F(MaterialsTest, ConcurrentAddsOfOnePathLeaveOneRow) {
  const std::string a = picture("same.png", 600, 400);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { ok += parsed(AddImageMaterial("u1", a, ""))["success"].get<bool>() ? 1 : 0; });
  for (auto& t : ts) t.join();
  // Any of the four threads may win, but the duplicate check and the insert have to act as one
  // step, or two threads could both find no row and both add it.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(parsed(GetImageMaterials("u1"))["data"].size(), 1u);
}

TEST_F(MaterialsTest, VideosTakeProbeValuesAndAStill) {
  std::vector<std::pair<std::string, std::string>> grabs;
  std::mutex mu;
  // Notes which path and time were asked for, then takes the real still. A failed extraction
  // becomes an empty string, which the entry shows as no thumbnail.
  videoFrameGrab() = [&](const std::string& path, const std::string& t) {
    {
      // The lock covers only the list, not the slow extraction after it.
      std::lock_guard<std::mutex> lk(mu);
      grabs.emplace_back(path, t);
    }
    auto still = ExtractVideoFrame(path, t);
    return still.ok() ? *still : std::string();
  };

  // The clips of 1.5 and 10 seconds lie on either side of the two-second rule for the still's
  // time, which the recorded grabs confirm below.
  const std::string shortClip = ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=20:d=1.5", "-pix_fmt", "yuv420p"}, "short.mp4");
  const std::string longClip = ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x90:r=30:d=10", "-pix_fmt", "yuv420p"}, "long.mp4");
  const std::string audio = ffmpeg({"-f", "lavfi", "-i", "sine=d=2"}, "tone.m4a");

  json s = parsed(AddVideoMaterial("u1", shortClip, ""));
  ASSERT_TRUE(s["success"]) << s;
  EXPECT_NEAR(s["data"]["duration"].get<double>(), 1.5, 0.05);
  EXPECT_EQ(s["data"]["width"], 320);
  EXPECT_EQ(s["data"]["height"], 240);
  EXPECT_NEAR(s["data"]["fps"].get<double>(), 20, 0.01);
  // Only the beginning is compared, so the codec text may say more after h264.
  EXPECT_EQ(s["data"]["codec"].get<std::string>().rfind("h264", 0), 0u);
  EXPECT_EQ(s["data"]["name"], "short");
  // Stills of videos are stored as PNG, while image thumbnails are JPEG.
  EXPECT_EQ(thumbSize(s["data"]["thumbnail"], "data:image/png;base64,"), std::make_pair(320, 240));

  json l = parsed(AddVideoMaterial("u1", longClip, "Long"));
  ASSERT_TRUE(l["success"]);
  EXPECT_NEAR(l["data"]["fps"].get<double>(), 30, 0.01);

  json a = parsed(AddVideoMaterial("u1", audio, ""));
  ASSERT_TRUE(a["success"]);
  // A file without a video stream is still added, with all the video values empty. Even the
  // duration is 0, although the tone lasts two seconds.
  EXPECT_EQ(a["data"]["width"], 0);
  EXPECT_EQ(a["data"]["duration"], 0.0);
  EXPECT_EQ(a["data"]["codec"], "");
  EXPECT_EQ(a["data"]["thumbnail"], "");

  // One grab for each added file, the tone included: its duration of 0 leads to the one-second
  // mark. The assertion also guards the indexing below.
  ASSERT_EQ(grabs.size(), 3u);
  EXPECT_EQ(grabs[0].second, "0.750");
  EXPECT_EQ(grabs[1].second, "00:00:01.000");
  EXPECT_EQ(grabs[2].second, "00:00:01.000");

  EXPECT_EQ(parsed(AddVideoMaterial("u1", shortClip, ""))["error"], "该视频文件已添加到素材库");
  json list = parsed(GetVideoMaterials("u1"));
  EXPECT_EQ(list["data"].size(), 3u);
  EXPECT_TRUE(parsed(UpdateVideoMaterial("u1", list["data"][0]["id"], "x"))["success"]);
  EXPECT_EQ(parsed(DeleteVideoMaterial("u1", -1))["error"], "无效的素材 ID");
  EXPECT_EQ(parsed(GetVideoMaterials("nobody"))["data"], json::array());
}

TEST_F(MaterialsTest, AFailedStillLeavesTheEntryWithoutThumbnail) {
  videoFrameGrab() = [](const std::string&, const std::string&) { return std::string(); };
  const std::string clip = ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:d=3", "-pix_fmt", "yuv420p"}, "c.mp4");
  json r = parsed(AddVideoMaterial("u1", clip, ""));
  ASSERT_TRUE(r["success"]);
  EXPECT_EQ(r["data"]["thumbnail"], "");
  // The size comes from the probe, so it is there even when the still fails.
  EXPECT_EQ(r["data"]["width"], 64);
}

// One material kind as the page calls it.
struct MaterialKind {
  // Also the first part of the table name: image gives image_materials.
  const char* name;
  // The error answered when the file is already in the library.
  const char* duplicate;
  std::function<std::string(const std::string& path)> add;
  std::function<std::string()> list;
  std::function<std::string(std::int64_t)> rename, remove;
  // The database file's name within the user's folder.
  const char* db;
};

// Both kinds work on user u1, but in separate databases, so rows of one do not show up in the
// other.
std::vector<MaterialKind> materialKinds() {
  return {
      {"image", "该图片文件已添加到素材库", [](const std::string& p) { return AddImageMaterial("u1", p, ""); },
       [] { return GetImageMaterials("u1"); }, [](std::int64_t id) { return UpdateImageMaterial("u1", id, "n"); },
       [](std::int64_t id) { return DeleteImageMaterial("u1", id); }, "image_materials.db"},
      {"video", "该视频文件已添加到素材库", [](const std::string& p) { return AddVideoMaterial("u1", p, ""); },
       [] { return GetVideoMaterials("u1"); }, [](std::int64_t id) { return UpdateVideoMaterial("u1", id, "n"); },
       [](std::int64_t id) { return DeleteVideoMaterial("u1", id); }, "video_materials.db"},
  };
}

TEST_F(MaterialsTest, EverySpellingOfOneFileIsOneRowKeptInOneForm) {
  // The files here hold plain text and not video, so the grabber is replaced by one that finds
  // nothing.
  videoFrameGrab() = [](const std::string&, const std::string&) { return std::string(); };
  const std::string file = write("film.mp4", "bytes");
  // The temp folder may itself be reached through a link, so the expected path is resolved too.
  // This needs the file to exist already.
  const std::string canonical = fs::canonical(file).string();
  fs::create_symlink(file, media / "link.mp4");
  // Must stay open for the whole test, because the /proc/self/fd spelling leads to the file only
  // while the descriptor is open.
  const Fd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  const std::string relative = fs::relative(file, fs::current_path()).string();
  // Makes sure that this spelling really climbs out of the current folder; otherwise it would test
  // less than it seems to.
  ASSERT_NE(relative.find(".."), std::string::npos) << relative;
  const std::vector<std::string> spellings = {
      "/proc/self/fd/" + std::to_string(held.get()),
      relative,
      "/" + (media.string() + "//film.mp4"),
      (media / "." / "sub" / ".." / "film.mp4").string(),
      (media / "link.mp4").string(),
      file,
  };
  // The spelling through sub/.. can be resolved only if sub exists; the list above merely holds
  // text, so creating it here is early enough.
  fs::create_directories(media / "sub");
  for (const auto& kind : materialKinds()) {
    SCOPED_TRACE(kind.name);
    // The descriptor spelling goes first because it differs most from the form that must be
    // stored.
    const json first = parsed(kind.add(spellings.front()));
    ASSERT_TRUE(first["success"]) << first;
    EXPECT_EQ(first["data"]["file_path"], canonical);
    // The default name comes from the resolved path; taken from the spelling it would be the
    // descriptor's number.
    EXPECT_EQ(first["data"]["name"], "film");
    for (std::size_t i = 1; i < spellings.size(); ++i)
      EXPECT_EQ(parsed(kind.add(spellings[i]))["error"], kind.duplicate) << spellings[i];
    const json list = parsed(kind.list());
    ASSERT_EQ(list["data"].size(), 1u) << list;
    EXPECT_EQ(list["data"][0]["file_path"], canonical);
  }
}

TEST_F(MaterialsTest, WhatIsNoRegularFileIsRefusedWithItsReason) {
  videoFrameGrab() = [](const std::string&, const std::string&) { return std::string(); };
  for (const auto& kind : materialKinds()) {
    for (const auto& special : specialKinds()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + special.name);
      const fs::path at = media / "special";
      if (!makeSpecial(special.kind, at)) {
        // Making a device node needs privileges, so that kind may be skipped; failing to make any
        // other kind fails the test.
        ASSERT_EQ(special.kind, Special::Device);
        continue;
      }
      // Opening some special files, a FIFO for one, can block for good. An empty result means that
      // the call did not come back.
      const auto answer = answerOf([&] { return kind.add(at.string()); });
      ASSERT_TRUE(answer.has_value()) << "did not answer";
      const json r = parsed(*answer);
      EXPECT_EQ(r["error"], "无法读取文件: 不是普通文件: " + at.string()) << r;
      // The same path is used for the next kind, so it has to be free again.
      removeSpecial(at);
    }
    EXPECT_EQ(parsed(kind.add("/dev/zero"))["error"], "无法读取文件: 不是普通文件: /dev/zero");
    // A refused file leaves no row behind.
    EXPECT_EQ(parsed(kind.list())["data"], json::array());
  }
}

TEST_F(MaterialsTest, RowsOfAnOlderSpellingStillListChangeAndCountAsTheirFile) {
  videoFrameGrab() = [](const std::string&, const std::string&) { return std::string(); };
  const std::string file = write("old.mp4", "bytes");
  for (const auto& kind : materialKinds()) {
    SCOPED_TRACE(kind.name);
    // Rows as earlier versions stored them: the caller's spelling as it came.
    ASSERT_TRUE(parsed(kind.list())["success"]);
    {
      // Opens the database that the listing above has created. The handle closes with this block,
      // before the library's own calls go on.
      auto db = SqliteDb::open(cfgDir / "users" / "u1" / kind.db);
      ASSERT_TRUE(db.ok());
      const std::string table = std::string(kind.name) + "_materials";
      // One spelling leads to the real file, one to a file that is not there, and one depends on
      // what this process has open as descriptor 0.
      for (const std::string& p : {"/" + media.string() + "//old.mp4", std::string("../../gone.mp4"),
                                   std::string("/proc/self/fd/0")}) {
        auto ins = db->prepare("INSERT INTO " + table + " (name, file_path, created_at) VALUES ('old', ?, '2020')");
        ASSERT_TRUE(ins.ok());
        ins->bind(1, p);
        ASSERT_TRUE(ins->run().ok());
      }
    }
    // The stored text differs from the canonical path, so the duplicate is found only if stored
    // paths are resolved as well, not compared as text.
    EXPECT_EQ(parsed(kind.add(file))["error"], kind.duplicate);
    const json list = parsed(kind.list());
    ASSERT_EQ(list["data"].size(), 3u) << list;
    // Renaming and deleting go by the row's id, so they work even where the path leads nowhere.
    for (const auto& row : list["data"]) {
      EXPECT_TRUE(parsed(kind.rename(row["id"]))["success"]);
      EXPECT_TRUE(parsed(kind.remove(row["id"]))["success"]);
    }
    EXPECT_EQ(parsed(kind.list())["data"], json::array());
  }
}

}  // namespace
}  // namespace q::testing
