// The page's files, embedded in the program at build time. The window serves them on
// quimbrel://app/ and the browser-test harness over loopback HTTP; both go through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

struct PageFile {
  std::string body;
  std::string contentType;
};

// `path` is the request path below the page root ("", "index.html", "assets/app.js"); the root
// is index.html. None for anything that is not one of the embedded files. With `dir` non-empty
// the files come from that folder instead (tests use their own pages).
std::optional<PageFile> findPageFile(std::string_view path, const std::string& dir = "");

// The embedded file names, for tests.
std::vector<std::string> embeddedPageFiles();

// Content type by file name extension.
std::string contentTypeFor(std::string_view name);

}  // namespace q
