/*
 * Checks how a request path becomes a page file, first from the files embedded in the program,
 * then from a folder on disk passed as the second argument. The folder tests build their tree
 * under the system's temporary directory, with the process id in its name to keep parallel runs
 * apart. An empty result means the path is not served.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "platform/page_files.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

TEST(PageFiles, ExactlyTheFourBuiltFilesAreEmbedded) {
  // The whole vector is compared, so order counts too, and a new or renamed build output has to be
  // entered here.
  EXPECT_EQ(embeddedPageFiles(),
            (std::vector<std::string>{"assets/app.css", "assets/app.js", "assets/vendor.js", "index.html"}));
}

TEST(PageFiles, TheRootIsTheDocumentWithItsTitleAndPolicy) {
  auto root = findPageFile("");
  // Query and fragment play no part in the lookup: "index.html?x=1#y" finds the same body as the
  // empty path.
  auto index = findPageFile("index.html?x=1#y");
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->body, index->body);
  EXPECT_EQ(root->contentType, "text/html; charset=utf-8");
  EXPECT_NE(root->body.find("<title>QUIMBREL 项目工作台</title>"), std::string::npos);
  EXPECT_NE(root->body.find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(root->body.find("script-src 'self';"), std::string::npos);
  auto js = findPageFile("/assets/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(findPageFile("assets/app.css")->contentType, "text/css; charset=utf-8");
}

TEST(PageFiles, PathsThatClimbOrDoNotExistAreNotFound) {
  // Besides plain climbing, the list has a path that would end inside the root, an empty segment,
  // dots written as %2e, a folder, an encoded NUL that would cut a C string after "index.html",
  // and a backslash.
  for (const char* p : {"../index.html", "assets/../index.html", "assets//app.js", "%2e%2e/index.html",
                        "assets/%2e%2e/index.html", "nothing.js", "assets", "index.html%00.js", "a\\b"}) {
    EXPECT_FALSE(findPageFile(p)) << p;
  }
}

TEST(PageFiles, ATestFolderReplacesTheEmbeddedFiles) {
  const fs::path dir = fs::temp_directory_path() / ("quimbrel-pages-" + std::to_string(::getpid()));
  const fs::path outside = dir.string() + "-outside";
  fs::create_directories(dir / "sub");
  fs::create_directories(outside);
  ASSERT_TRUE(writeFile(placeOf(dir / "index.html"), "<p>test</p>", 0644).ok());
  ASSERT_TRUE(writeFile(placeOf(dir / "sub" / "x.js"), "1", 0644).ok());
  ASSERT_TRUE(writeFile(placeOf(outside / "secret.txt"), "s", 0644).ok());
  // The link's name lies inside the folder but its target does not, so a lookup that followed it
  // would return "s".
  fs::create_symlink(outside / "secret.txt", dir / "link.txt");
  EXPECT_EQ(findPageFile("", dir.string())->body, "<p>test</p>");
  EXPECT_EQ(findPageFile("sub/x.js", dir.string())->body, "1");
  EXPECT_FALSE(findPageFile("link.txt", dir.string()));
  EXPECT_FALSE(findPageFile("sub", dir.string()));
  fs::remove_all(dir);
  fs::remove_all(outside);
}

// A test folder's files are read the one way: what is no regular file at a page file's name (a
// FIFO, which a plain open waits on, a device, a socket), or a file over the bound, is no page
// file, answered at once.
TEST(PageFiles, ATestFolderServesRegularFilesOnlyWithinTheBound) {
  const fs::path dir = fs::temp_directory_path() / ("quimbrel-pages-special-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);
  // Making a device node needs privilege, so the outcome is remembered and the case skipped below
  // instead of failing the test.
  const bool device = ::mknod((dir / "zero.js").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the array, so the path stays
  // null-terminated.
  std::strncpy(a.sun_path, (dir / "sock.js").c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    const int fd = ::open((dir / "big.js").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file by ftruncate puts it one byte over the bound without writing that much
    // data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kPageFileMaxBytes) + 1), 0);
    ::close(fd);
  }
  ASSERT_TRUE(writeFile(placeOf(dir / "ok.js"), "1", 0644).ok());
  for (const char* name : {"pipe.js", "zero.js", "sock.js", "big.js"}) {
    if (std::string(name) == "zero.js" && !device) continue;  // no device nodes here
    EXPECT_FALSE(findPageFile(name, dir.string())) << name;
  }
  EXPECT_EQ(findPageFile("ok.js", dir.string())->body, "1");
  ::close(sock);
  fs::remove_all(dir);
}
