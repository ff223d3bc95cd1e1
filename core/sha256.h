// SHA-256 fed piece by piece (downloads hash while they write), and of a whole file read in
// 32 KiB pieces, never whole.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex of the digest; the object then starts afresh.
  std::string hexDigest();

 private:
  EVP_MD_CTX* ctx_;
};

// Lower-case hex SHA-256 of the regular file at `path` (a folder, FIFO or device is refused
// without being read; a symlink is followed).
Result<std::string> sha256File(const std::string& path);
// The same of an open descriptor, read from its current offset to its end.
Result<std::string> sha256Fd(int fd);

// 64 hex digits, either case.
bool isSha256Hex(std::string_view s);

}  // namespace q
