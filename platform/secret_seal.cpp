#include "platform/secret_seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/log.h"

namespace q {

const char* const kSealPrefix = "qseal:v1:";

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

using Key = std::array<unsigned char, kKeyLen>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Wipes the key from memory when it leaves scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

enum class KeyState { usable, missing, damaged };

struct KeyFound {
  KeyState state = KeyState::missing;
  dev_t dev = 0;  // of a damaged key, to set aside only that one
  ino_t ino = 0;
};

bool looksLikeKey(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyLen);
}

KeyFound damagedAs(const struct stat& st) { return {KeyState::damaged, st.st_dev, st.st_ino}; }

// Reads the key into `out`. Anything at the key's name that is not a 32-byte regular file (a
// symlink included) is a damaged key; a key that cannot be read for other reasons is an error.
Result<KeyFound> readKey(const std::filesystem::path& file, Key& out) {
  // O_NONBLOCK: a FIFO at the key's name must not hang the open.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return KeyFound{};
    struct stat lst {};
    if (::lstat(file.c_str(), &lst) == 0 && !looksLikeKey(lst)) return damagedAs(lst);
    return Error("open key " + file.string() + ": " + errnoText(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error("stat key " + file.string() + ": " + errnoText(e));
  }
  if (!looksLikeKey(st)) {
    ::close(fd);
    return damagedAs(st);
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::size_t got = 0;
  while (got < kKeyLen) {
    ssize_t n = ::read(fd, out.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Error("read key " + file.string() + ": short read");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return KeyFound{KeyState::usable};
}

// Sets the damaged key `found` aside, so that a new one can be made. Under an exclusive lock on the
// key's folder the name is checked to still hold that same damaged inode: a process or thread that
// saw the same damage late must not set aside the fresh key another one made meanwhile.
Status setAsideDamagedKey(const std::filesystem::path& file, const KeyFound& found) {
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Status(Error("open key folder " + dir.string() + ": " + errnoText(errno)));
  // Each caller opens the folder anew, so the flock also excludes other threads of this process.
  while (::flock(dfd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(dfd);
    return Status(Error("lock key folder " + dir.string() + ": " + errnoText(e)));
  }
  Status out = Status::OK();
  struct stat st {};
  const bool same = ::lstat(file.c_str(), &st) == 0 && st.st_dev == found.dev && st.st_ino == found.ino &&
                    !looksLikeKey(st);
  if (same) {
    auto aside = setAsideDamaged(file);
    if (aside.ok()) {
      logLine("SealKey", file.filename().string() + " is not a usable key: kept as " +
                             aside->filename().string() + ", a new key is made");
    } else {
      out = Status(aside.error());
    }
  }
  ::close(dfd);  // releases the lock
  return out;
}

// Makes the key file once; two processes racing here end with the same key (link() refuses to
// replace a key that another made first).
Status createKey(const std::filesystem::path& file) {
  const auto dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  Status made = makeDirs(dir, 0700);
  if (!made.ok()) return made;
  KeyHolder k;
  if (RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1) return Status(Error("RAND_bytes failed"));
  std::string tmpl = (dir / ".seal-key-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Status(Error("create key file: " + errnoText(errno)));
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, k.key.data(), k.key.size()) == static_cast<ssize_t>(k.key.size()) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return Status(Error("write key file: " + errnoText(e)));
  }
  int rc = ::link(tmpl.c_str(), file.c_str());
  e = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0 && e != EEXIST) return Status(Error("install key file: " + errnoText(e)));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::OK();
}

std::string base64Encode(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::string> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (s.size() / 4), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

}  // namespace

bool isSealedValue(std::string_view stored) { return stored.rfind(kSealPrefix, 0) == 0; }

Result<std::string> SecretSealer::seal(std::string_view plain, std::string_view purpose) const {
  KeyHolder k;
  // A damaged key is set aside and a missing one made, then the key is read again; a few rounds
  // allow for other processes changing the key meanwhile.
  bool usable = false;
  for (int round = 0; round < 4 && !usable; ++round) {
    auto found = readKey(keyFile_, k.key);
    if (!found.ok()) return found.error();
    switch (found->state) {
      case KeyState::usable:
        usable = true;
        break;
      case KeyState::missing: {
        Status made = createKey(keyFile_);
        if (!made.ok()) return made.error();
        break;
      }
      case KeyState::damaged: {
        Status aside = setAsideDamagedKey(keyFile_, *found);
        if (!aside.ok()) return aside.error();
        break;
      }
    }
  }
  if (!usable) return Error("key file " + keyFile_.string() + " is not usable");
  std::string buf(kNonceLen + plain.size() + kTagLen, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(buf.data());
  if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) return Error("RAND_bytes failed");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* ct = nonce + kNonceLen;
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, k.key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                              static_cast<int>(purpose.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), ct + plain.size()) == 1;
  if (!ok) return Error("seal failed");
  return std::string(kSealPrefix) + base64Encode(nonce, buf.size());
}

SecretSealer::Opened SecretSealer::open(std::string_view stored, std::string_view purpose) const {
  Opened out;
  if (!isSealedValue(stored)) {
    out.value = std::string(stored);
    out.legacyPlain = true;
    return out;
  }
  auto raw = base64Decode(stored.substr(std::char_traits<char>::length(kSealPrefix)));
  if (!raw || raw->size() < kNonceLen + kTagLen) return out;
  KeyHolder k;
  auto found = readKey(keyFile_, k.key);
  if (!found.ok()) {
    out.failed = found.error();
    return out;
  }
  if (found->state != KeyState::usable) return out;
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t ctLen = raw->size() - kNonceLen - kTagLen;
  const unsigned char* ct = nonce + kNonceLen;
  std::string plain(ctLen, '\0');
  std::array<unsigned char, kTagLen> tag{};
  std::copy(ct + ctLen, ct + ctLen + kTagLen, tag.begin());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, k.key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                              static_cast<int>(purpose.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return out;
  }
  out.value = std::move(plain);
  return out;
}

}  // namespace q
