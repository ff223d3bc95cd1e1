/*
 * Turns bytes into padded base64 text and back, with one alphabet serving both directions: the
 * encoder indexes it, and the decoder uses a reverse table built from it at compile time. Both
 * pack each group of three bytes or four characters into a 24-bit value. Decoding gives either all
 * the bytes or an error naming an input position, never a partial result.
 */
#include "core/base64.h"

#include <array>

namespace q {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet keep -1, so a sign test is enough for the decoder; '=' and line
// breaks are dealt with before the lookup.
constexpr std::array<signed char, 256> makeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = makeTable();

Error illegalAt(std::size_t i) { return Error("illegal base64 data at input byte " + std::to_string(i)); }

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the exact final
  // length.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills two characters: 0x4D splits into 010011 and 01, the latter filled with zero
    // bits to 010000, which gives "TQ==".
    const unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64DecodeStrict(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned quad[4];
  int have = 0;
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto nextSignificant = [&](std::size_t from) {
    while (from < n && (in[from] == '\r' || in[from] == '\n')) ++from;
    return from;
  };
  while (true) {
    i = nextSignificant(i);
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      // Padding: allowed only as the third or fourth character of the last group.
      if (have < 2) return illegalAt(i);
      if (have == 2) {
        i = nextSignificant(i + 1);
        // For "TQ=" the second '=' is missing, and the position reported is the input length, 3.
        if (i >= n || in[i] != '=') return illegalAt(i >= n ? n : i);
      }
      i = nextSignificant(i + 1);
      if (i < n) return illegalAt(i);
      const unsigned v = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
      out += static_cast<char>((v >> 16) & 0xFF);
      if (have == 3) out += static_cast<char>((v >> 8) & 0xFF);
      return out;
    }
    const signed char d = kTable[c];
    if (d < 0) return illegalAt(i);
    quad[have++] = static_cast<unsigned>(d);
    ++i;
    if (have == 4) {
      const unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>((v >> 16) & 0xFF);
      out += static_cast<char>((v >> 8) & 0xFF);
      out += static_cast<char>(v & 0xFF);
      have = 0;
    }
  }
  // An incomplete last group without its padding.
  if (have != 0) return illegalAt(n);
  return out;
}

}  // namespace q
