#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "platform/page_files.h"

using namespace q;
namespace fs = std::filesystem;

TEST(PageFiles, ExactlyTheFourBuiltFilesAreEmbedded) {
  EXPECT_EQ(embeddedPageFiles(),
            (std::vector<std::string>{"assets/app.css", "assets/app.js", "assets/vendor.js", "index.html"}));
}

TEST(PageFiles, TheRootIsTheDocumentWithItsTitleAndPolicy) {
  auto root = findPageFile("");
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
  ASSERT_TRUE(writeFile(dir / "index.html", "<p>test</p>", 0644).ok());
  ASSERT_TRUE(writeFile(dir / "sub" / "x.js", "1", 0644).ok());
  ASSERT_TRUE(writeFile(outside / "secret.txt", "s", 0644).ok());
  fs::create_symlink(outside / "secret.txt", dir / "link.txt");
  EXPECT_EQ(findPageFile("", dir.string())->body, "<p>test</p>");
  EXPECT_EQ(findPageFile("sub/x.js", dir.string())->body, "1");
  EXPECT_FALSE(findPageFile("link.txt", dir.string()));
  EXPECT_FALSE(findPageFile("sub", dir.string()));
  fs::remove_all(dir);
  fs::remove_all(outside);
}
