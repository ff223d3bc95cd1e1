/*
 * Finds a picture's format and pixel size from an open descriptor, using positioned reads that
 * leave the descriptor's own file offset where it was. readImageHeader reads the first eight
 * bytes, lets imageFormatBySignature name the format, then goes on by format: PNG and GIF keep
 * their size at fixed offsets, while a JPEG is walked segment by segment in jpegHeader. A failed
 * or short read ends in nullopt.
 */
#include "core/image_header.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace q {

namespace {

// True only once all n bytes are in buf. pread may deliver fewer than asked, so the loop continues
// from what it has; a return of 0 is end of file and counts as failure.
bool readAt(int fd, std::int64_t off, unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + static_cast<std::int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
int be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
int le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

std::optional<ImageHeader> jpegHeader(int fd) {
  // Starts behind the two-byte start marker FF D8, which the signature check has already matched.
  std::int64_t off = 2;
  // Segments are walked by their lengths; a frame header comes within a bounded number of them.
  for (int seg = 0; seg < 4096; ++seg) {
    unsigned char m[2];
    if (!readAt(fd, off, m, 2)) return std::nullopt;
    if (m[0] != 0xFF) return std::nullopt;
    // Moving one byte makes the second FF the start of the next pair: FF FF C0 is read as FF FF,
    // then as FF C0.
    if (m[1] == 0xFF) {  // fill byte
      ++off;
      continue;
    }
    const int marker = m[1];
    off += 2;
    // These markers stand alone without a length field; reading one would take the following
    // marker for a length.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
    unsigned char len[2];
    if (!readAt(fd, off, len, 2)) return std::nullopt;
    const int segLen = be16(len);
    if (segLen < 2) return std::nullopt;
    // C4, C8 and CC lie inside the frame header range but do not open a frame.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      unsigned char f[5];
      if (segLen < 7 || !readAt(fd, off + 2, f, 5)) return std::nullopt;
      // f holds precision, height, width in that order, so 08 04 38 07 80 gives width 1920 and
      // height 1080.
      return ImageHeader{"jpeg", be16(f + 3), be16(f + 1)};
    }
    // The length counts its own two bytes, so this lands exactly on the next marker.
    off += segLen;
  }
  return std::nullopt;
}

}  // namespace

std::string imageFormatBySignature(std::string_view b) {
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF)
    return "jpeg";
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
  return "";
}

std::optional<ImageHeader> readImageHeader(int fd) {
  unsigned char head[32];
  if (!readAt(fd, 0, head, 8)) return std::nullopt;
  const std::string kind = imageFormatBySignature(std::string_view(reinterpret_cast<const char*>(head), 8));
  if (kind == "png") {
    if (!readAt(fd, 8, head, 16)) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) != "IHDR") return std::nullopt;
    const std::uint32_t w = be32(head + 8), h = be32(head + 12);
    // The upper bound keeps the casts to int from turning negative.
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return ImageHeader{"png", static_cast<int>(w), static_cast<int>(h)};
  }
  if (kind == "gif") {
    if (!readAt(fd, 6, head, 4)) return std::nullopt;
    return ImageHeader{"gif", le16(head), le16(head + 2)};
  }
  if (kind == "jpeg") return jpegHeader(fd);
  return std::nullopt;
}

}  // namespace q
