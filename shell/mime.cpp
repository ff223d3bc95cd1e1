/*
 * Finds a content type in steps the media server runs in order: a file name's extension is looked
 * up in a fixed table, a name the table does not know is settled from the file's first bytes, and
 * the result is reduced to a type a browser will not open as a page. The steps share no mutable
 * state; an empty string from the first is the signal to sniff. The sniffer is a chain of
 * signature tests where the first match wins, ending in a scan for binary bytes.
 */
#include "shell/mime.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

namespace q {

namespace {

// Keys are lower case and keep their dot, because the lookup lowers the name's extension and
// compares it whole.
constexpr std::pair<const char*, const char*> kByExtension[] = {
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".flac", "audio/flac"},
    {".flv", "video/x-flv"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/x-m4v"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".srt", "application/x-subrip"},
    {".svg", "image/svg+xml"},
    {".ts", "video/mp2t"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".wmv", "video/x-ms-wmv"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

bool startsWith(std::string_view d, std::string_view p) { return d.size() >= p.size() && d.substr(0, p.size()) == p; }

// Pattern with a mask: data[i] & mask[i] == pat[i].
bool masked(std::string_view d, std::string_view mask, std::string_view pat) {
  // Only the data is measured against the pattern, so the mask passed in must be at least as long
  // as the pattern. A zero mask byte paired with a zero pattern byte accepts whatever the data
  // holds there, as for the four size bytes after "RIFF".
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// An HTML tag name at the start (letter case ignored) followed by a space or ">".
bool htmlTag(std::string_view d, std::string_view tag) {
  // One byte beyond the tag is required because it decides the match: "<body>" is not taken for
  // "<B", since "o" follows.
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  const char end = d[tag.size()];
  return end == ' ' || end == '>';
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t box = (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
  // The size is big-endian: bytes 00 00 00 18 give 24, so brands are read at 8, 16 and 20. The
  // whole box must lie in the data, which keeps the loop's reads in range; the caller passes at
  // most 512 bytes, so a larger box fails here.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as are bytes from
// 0x20 up, so UTF-8 text does not count as binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string mimeTypeByExtension(std::string_view fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  // Folders are cut off first so that their dots do not count: "a.b/film" has no extension.
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kByExtension)
    if (ext == e) return t;
  return "";
}

std::string detectContentType(std::string_view head) {
  std::string_view d = head.substr(0, 512);
  // Leading blanks are skipped for the HTML and XML tests and the final scan; the other signatures
  // must start at the first byte. So "\n<html>" is HTML, but "\n%PDF-" is not a PDF.
  std::size_t ws = 0;
  while (ws < d.size() && isWs(static_cast<unsigned char>(d[ws]))) ++ws;
  const std::string_view t = d.substr(ws);

  static constexpr const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                          "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : kHtml)
    if (htmlTag(t, tag)) return "text/html; charset=utf-8";
  if (startsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks are tested before the binary scan, which would take the zero bytes common in
  // UTF-16 text for binary data.
  if (startsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes in the length. Without it this pattern would end at its
  // first byte, be empty and match any data.
  if (startsWith(d, "\x00\x00\x01\x00"sv) || startsWith(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (startsWith(d, "BM")) return "image/bmp";
  if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "image/gif";
  const std::string_view riffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;
  if (masked(d, riffMask, "RIFF\x00\x00\x00\x00WEBPVP"sv)) return "image/webp";
  if (startsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";

  // The literal is split because a hex escape takes in every hex digit after it, and the "A" of
  // "AIFF" is one.
  if (masked(d, riffMask.substr(0, 12), "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
  if (startsWith(d, "ID3")) return "audio/mpeg";
  if (startsWith(d, "OggS\x00"sv)) return "application/ogg";
  if (startsWith(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(d, riffMask.substr(0, 12), "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
  if (masked(d, riffMask.substr(0, 12), "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (startsWith(d, "\x1A\x45\xDF\xA3")) return "video/webm";

  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (startsWith(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(d, "OTTO")) return "font/otf";
  if (startsWith(d, "ttcf")) return "font/collection";
  if (startsWith(d, "wOFF")) return "font/woff";
  if (startsWith(d, "wOF2")) return "font/woff2";

  if (startsWith(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(d, "PK\x03\x04")) return "application/zip";
  if (startsWith(d, "Rar!\x1A\x07\x00"sv) || startsWith(d, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (startsWith(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  bool binary = false;
  for (char c : t) {
    if (isBinaryByte(static_cast<unsigned char>(c))) {
      binary = true;
      break;
    }
  }
  // Empty or all-blank data has no byte to scan and comes out as text/plain.
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string inertContentType(std::string_view type) {
  std::string base(type.substr(0, type.find(';')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr const char* kInert[] = {"text/plain",
                                           "text/vtt",
                                           "application/x-subrip",
                                           "application/json",
                                           "application/ogg",
                                           "application/octet-stream",
                                           "application/wasm",
                                           "application/zip",
                                           "application/x-gzip",
                                           "application/x-rar-compressed",
                                           "application/vnd.ms-fontobject"};
  // SVG is an image type that can carry script, so it is kept out here; its "xml" then makes it
  // text/plain below.
  const bool image = startsWith(base, "image/") && base.find("svg") == std::string::npos;
  bool inert = image || startsWith(base, "video/") || startsWith(base, "audio/") || startsWith(base, "font/");
  for (const char* t : kInert) inert = inert || base == t;
  // The type goes back with its parameters, so "text/plain; charset=utf-16le" keeps its charset
  // although only the part before ";" was compared.
  if (inert) return std::string(type);
  const bool text = startsWith(base, "text/") || base.find("xml") != std::string::npos;
  // Types not listed as inert end here, so a new table entry is downgraded until it is added
  // above: text/css becomes text/plain, application/pdf becomes application/octet-stream.
  return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

}  // namespace q
