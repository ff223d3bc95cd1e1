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
#include "core/fd.h"
#include "core/log.h"
#include "core/random.h"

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

// Reads the key `name` of `folder` into `out`. Anything at the name that is not a 32-byte regular
// file (a link, a FIFO, a device, a socket, a folder) is a damaged key and is never opened; a key
// that cannot be read for other reasons is an error.
Result<KeyFound> readKey(const BeneathPath& folder, const std::string& name, Key& out) {
  const std::string shown = (folder.shown() / name).string();
  if (!folder.isFolder()) return KeyFound{};  // no folder yet: no key
  struct stat lst {};
  if (::fstatat(folder.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return KeyFound{};
    return Error("stat key " + shown + ": " + errnoText(errno));
  }
  if (!looksLikeKey(lst)) return damagedAs(lst);
  // Opened by its name in the folder held open, never through a link and never waiting (what
  // stands there may have changed since the look above); checked again on the descriptor.
  Fd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return KeyFound{};
    if (::fstatat(folder.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && !looksLikeKey(lst)) return damagedAs(lst);
    return Error("open key " + shown + ": " + errnoText(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("stat key " + shown + ": " + errnoText(errno));
  if (!looksLikeKey(st)) return damagedAs(st);
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  std::size_t got = 0;
  while (got < kKeyLen) {
    ssize_t n = ::read(fd.get(), out.data() + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("read key " + shown + ": short read");
    got += static_cast<std::size_t>(n);
  }
  return KeyFound{KeyState::usable};
}

// The folder open to read (for its flock and its fsync), through the descriptor held.
Fd openFolderToRead(const BeneathPath& folder) {
  return Fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Sets the damaged key `found` aside, so that a new one can be made. Under an exclusive lock on the
// key's folder the name is checked to still hold that same damaged inode: a process or thread that
// saw the same damage late must not set aside the fresh key another one made meanwhile.
Status setAsideDamagedKey(const BeneathPath& folder, const std::string& name, const KeyFound& found) {
  // Each caller opens the folder anew, so the flock also excludes other threads of this process.
  Fd dfd = openFolderToRead(folder);
  if (!dfd) return Status(Error("open key folder " + folder.shown().string() + ": " + errnoText(errno)));
  while (::flock(dfd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Status(Error("lock key folder " + folder.shown().string() + ": " + errnoText(errno)));
  }
  struct stat st {};
  const bool same = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == found.dev &&
                    st.st_ino == found.ino && !looksLikeKey(st);
  if (!same) return Status::OK();  // closing the folder releases the lock
  auto aside = setAsideDamaged(folder.path() / name);
  if (!aside.ok()) return Status(aside.error());
  logLine("SealKey", name + " is not a usable key: kept as " + aside->filename().string() + ", a new key is made");
  return Status::OK();
}

// Makes the key file once, in the folder held open; two processes racing here end with the same
// key (link() refuses to replace a key that another made first).
Status createKey(const BeneathPath& folder, const std::string& name) {
  if (!folder.isFolder()) return Status(Error("密钥所在的文件夹不存在: " + folder.shown().string()));
  KeyHolder k;
  if (RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1) return Status(Error("RAND_bytes failed"));
  std::string tmp;
  Fd fd;
  for (int round = 0; round < 8 && !fd; ++round) {
    tmp = ".seal-key-" + randomHex(3);
    fd.reset(::openat(folder.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return Status(Error("create key file: " + errnoText(errno)));
  }
  if (!fd) return Status(Error("create key file: " + errnoText(EEXIST)));
  bool ok = ::fchmod(fd.get(), 0600) == 0 &&
            ::write(fd.get(), k.key.data(), k.key.size()) == static_cast<ssize_t>(k.key.size()) && ::fsync(fd.get()) == 0;
  int e = errno;
  fd.reset();
  if (!ok) {
    ::unlinkat(folder.fd(), tmp.c_str(), 0);
    return Status(Error("write key file: " + errnoText(e)));
  }
  const int rc = ::linkat(folder.fd(), tmp.c_str(), folder.fd(), name.c_str(), 0);
  e = errno;
  ::unlinkat(folder.fd(), tmp.c_str(), 0);
  if (rc != 0 && e != EEXIST) return Status(Error("install key file: " + errnoText(e)));
  if (Fd dfd = openFolderToRead(folder)) ::fsync(dfd.get());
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
    auto found = readKey(folder_, name_, k.key);
    if (!found.ok()) return found.error();
    switch (found->state) {
      case KeyState::usable:
        usable = true;
        break;
      case KeyState::missing: {
        Status made = createKey(folder_, name_);
        if (!made.ok()) return made.error();
        break;
      }
      case KeyState::damaged: {
        Status aside = setAsideDamagedKey(folder_, name_, *found);
        if (!aside.ok()) return aside.error();
        break;
      }
    }
  }
  if (!usable) return Error("key file " + keyFile().string() + " is not usable");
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
  auto found = readKey(folder_, name_, k.key);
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
