// The page's files, embedded in the program at build time. The window serves them on
// quimbrel://app/ and the browser-test harness over loopback HTTP; both go through here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

// The bound of one page file read from a folder: the built page's largest is a few MB.
inline constexpr std::size_t kPageFileMaxBytes = std::size_t{64} << 20;

struct PageFile {
  std::string body;
  std::string contentType;
};

// `path` is the request path below the page root ("", "index.html", "assets/app.js"); the root
// is index.html. None for anything that is not one of the embedded files. With `dir` non-empty
// the files come from that folder instead (tests use their own pages): regular files below it
// within kPageFileMaxBytes, reached with no link followed below the folder.
std::optional<PageFile> findPageFile(std::string_view path, const std::string& dir = "");

// The embedded file names, for tests.
std::vector<std::string> embeddedPageFiles();

// Content type by file name extension.
std::string contentTypeFor(std::string_view name);

}  // namespace q
