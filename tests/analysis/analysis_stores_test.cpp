// The analysis's own small stores beside the pieces, read and written the one way: a FIFO,
// device, socket or folder at the resume point reads as no point at once (so the sweep keeps every
// piece), and a resume point with a second name outside is replaced, never written through.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "analysis/resume_point.h"
#include "core/files.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/waits.h"

namespace q::testing {
namespace {

namespace fs = std::filesystem;

class AnalysisStores : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    chunk = projectDirOf("s1") / "chunk";
    fs::create_directories(chunk);
    point = chunk / kResumePointFile;
  }
  static std::string bytesOf(const fs::path& p) {
    auto b = readRegularFile(p, 1 << 20);
    return b.ok() ? *b : "<" + b.error().message() + ">";
  }
  fs::path chunk, point;
};

TEST_F(AnalysisStores, ASpecialFileAtTheResumePointIsNoPoint) {
  for (const char* piece : {"chunk_000_raw.mp4", "chunk_000.mp4", "chunk_000.annotated", "chunk_004.mp4"})
    ASSERT_TRUE(writeFile(chunk / piece, "piece", 0644).ok());
  enum Kind { Fifo, Device, Socket, Folder };
  for (Kind kind : {Fifo, Device, Socket, Folder}) {
    SCOPED_TRACE(kind);
    fs::remove_all(point);
    bool made = false;
    switch (kind) {
      case Fifo:
        made = ::mkfifo(point.c_str(), 0644) == 0;
        break;
      case Device:
        made = ::mknod(point.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
        break;
      case Socket: {
        // Bound by a short name relative to the chunk folder.
        const fs::path back = fs::current_path();
        fs::current_path(chunk);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, kResumePointFile);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (fd >= 0) ::close(fd);
        fs::current_path(back);
        break;
      }
      case Folder:
        made = fs::create_directory(point);
        break;
    }
    if (!made) {
      // mknod needs the right to make devices; without it the row is passed over.
      ASSERT_EQ(kind, Device) << std::strerror(errno);
      continue;
    }
    auto read = std::async(std::launch::async, [] { return savedResumePoint(projectDirOf("s1").string()); });
    ASSERT_EQ(read.wait_for(testing_support::kWorkBound), std::future_status::ready);
    EXPECT_FALSE(read.get().has_value());
    // Without a point the sweep keeps every piece file.
    removeLeftPieceFiles(projectDirOf("s1").string());
    for (const char* piece : {"chunk_000_raw.mp4", "chunk_000.mp4", "chunk_000.annotated", "chunk_004.mp4"})
      EXPECT_TRUE(fs::exists(chunk / piece)) << piece;
  }
}

TEST_F(AnalysisStores, AResumePointWithASecondNameIsReplacedNotWrittenThrough) {
  const fs::path outside = appDir / "outside.json";
  ASSERT_TRUE(writeFile(outside, R"({"currentIndex": 1})", 0644).ok());
  fs::create_hard_link(outside, point);
  saveResumePoint("s1", 3);
  EXPECT_EQ(bytesOf(outside), R"({"currentIndex": 1})");
  EXPECT_EQ(savedResumePoint(projectDirOf("s1").string()), std::optional<long>(3));
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

}  // namespace
}  // namespace q::testing
