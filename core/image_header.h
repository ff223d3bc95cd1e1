// The kind and pixel size of a JPEG, PNG or GIF file read from its header alone, for files that
// cannot or should not be decoded whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q {

struct ImageHeader {
  std::string format;  // "jpeg", "png" or "gif"
  int width = 0;
  int height = 0;
};

// "jpeg", "png" or "gif" by the first bytes; empty for anything else.
std::string imageFormatBySignature(std::string_view firstBytes);

// Reads only the header structures of the open file (from offset 0, with pread): PNG's IHDR,
// GIF's logical screen, JPEG's first frame header. None for other files or a header cut short.
std::optional<ImageHeader> readImageHeader(int fd);

}  // namespace q
