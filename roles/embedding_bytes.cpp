/*
 * Converts face vectors to and from their stored bytes and parses a whole stream of named vectors.
 * Multi-byte numbers are built from single bytes, so the result does not depend on the host's byte
 * order. The stream reader goes strictly forward: it checks the header, then for each record reads
 * a name and a vector, keeping a count of the bytes left that bounds the allocations.
 */
#include "roles/embedding_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/files.h"

namespace q {

namespace {

// Each byte is widened before its shift, because a top byte of 128 or more shifted by 24 would not
// fit a signed int. Bytes 01 02 00 00 give 513.
std::uint32_t readLE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes: "EOF" when none were left, "unexpected EOF" when some were.
std::optional<std::string> readExact(std::FILE* f, void* out, std::size_t n) {
  // A zero-length read succeeds without touching the stream, so an empty name or a dimension of 0
  // is not mistaken for the end of the file.
  const std::size_t got = n == 0 ? 0 : std::fread(out, 1, n, f);
  if (got == n) return std::nullopt;
  if (std::ferror(f)) return errnoText(errno);
  return std::string(got == 0 ? "EOF" : "unexpected EOF");
}

}  // namespace

std::string embeddingToBlob(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

std::vector<float> embeddingFromBlob(const std::string& blob) {
  std::vector<float> v(blob.size() / 4);
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t bits = readLE32(p + i * 4);
    std::memcpy(&v[i], &bits, 4);
  }
  return v;
}

Result<std::vector<FaceEmbedding>> readFaceEmbeddingsBin(std::FILE* f, std::uint64_t size) {
  // Every length in the file is checked against the bytes that are left, so a damaged count,
  // name length or dimension ends in a read error instead of a huge allocation.
  std::uint64_t left = size;
  // Stops at 0, since an unsigned subtraction would wrap to a huge remainder and disable the
  // length checks.
  auto consume = [&](std::uint64_t n) { left = n > left ? 0 : left - n; };

  char magic[8];
  if (auto e = readExact(f, magic, 8)) return Error("face_embeddings.bin 头部读取失败: " + *e);
  consume(8);
  if (std::memcmp(magic, "RFEMB001", 8) != 0) return Error("face_embeddings.bin 文件头魔数不匹配，可能已损坏");
  unsigned char word[4];
  if (auto e = readExact(f, word, 4)) return Error("读取 version 失败: " + *e);
  const std::uint32_t version = readLE32(word);
  if (version != 1)
    return Error("face_embeddings.bin 版本不匹配 (文件=" + std::to_string(version) + ", 代码=1)");
  if (auto e = readExact(f, word, 4)) return Error("读取 dim 失败: " + *e);
  const std::uint32_t dim = readLE32(word);
  if (auto e = readExact(f, word, 4)) return Error("读取 count 失败: " + *e);
  const std::uint32_t count = readLE32(word);
  // Version, dimension and count are taken off together; nothing reads the remainder before this
  // point.
  consume(12);

  std::vector<FaceEmbedding> out;
  // The smallest record has an empty name. The result is at least 4, so the division below is
  // defined even for dimension 0, and the 64-bit product cannot overflow. Dimension 512 gives 2052
  // bytes.
  const std::uint64_t minRecord = 4 + 4ull * dim;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, left / minRecord)));
  std::string raw;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string idx = std::to_string(i);
    if (auto e = readExact(f, word, 4)) return Error("读取 filenameLen 失败 (第 " + idx + " 项): " + *e);
    consume(4);
    const std::uint32_t nameLen = readLE32(word);
    // A length beyond the bytes left is the short read it would end in, without the allocation.
    if (nameLen > left)
      return Error("读取 filename 失败 (第 " + idx + " 项): " + std::string(left == 0 ? "EOF" : "unexpected EOF"));
    std::string name(nameLen, '\0');
    if (auto e = readExact(f, name.data(), nameLen)) return Error("读取 filename 失败 (第 " + idx + " 项): " + *e);
    consume(nameLen);
    const std::uint64_t bytes = 4ull * dim;
    if (bytes > left)
      return Error("读取 embedding 失败 (第 " + idx + " 项): " + std::string(left == 0 ? "EOF" : "unexpected EOF"));
    // The buffer is reused from record to record.
    raw.resize(static_cast<std::size_t>(bytes));
    if (auto e = readExact(f, raw.data(), raw.size())) return Error("读取 embedding 失败 (第 " + idx + " 项): " + *e);
    consume(bytes);
    out.push_back(FaceEmbedding{std::move(name), embeddingFromBlob(raw)});
  }
  // Bytes after the last counted record are left unread.
  return out;
}

}  // namespace q
