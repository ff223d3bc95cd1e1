// Sealing of the secrets kept on disk for the current user (the remembered password, the sign-in
// session): AES-256-GCM with a random key in a 0600 file of the user's 0700 settings folder.
// Sealed values carry a version prefix; a value without it is legacy plain text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/beneath.h"
#include "core/error.h"

namespace q {

// The prefix of every sealed value.
extern const char* const kSealPrefix;

bool isSealedValue(std::string_view stored);

class SecretSealer {
 public:
  // The key is the file `name` of `folder`, reached through the folder held open with no link
  // followed at its name. It is made on the first seal when missing (32 random bytes, mode 0600);
  // sealing needs the folder to be there (an opening finds no key where it is not). A damaged key
  // (not a 32-byte regular file: a link, a FIFO, a device, a folder...) is never read: it is set
  // aside as "<name>.damaged-<time>" by the next seal, which then makes a new one; until then it
  // opens nothing.
  explicit SecretSealer(BeneathPath folder, std::string name = "seal.key")
      : folder_(std::move(folder)), name_(std::move(name)) {}

  // The sealed text of `plain`. `purpose` is bound into the seal, so a value sealed for one use
  // does not open for another.
  Result<std::string> seal(std::string_view plain, std::string_view purpose) const;

  struct Opened {
    std::optional<std::string> value;  // none: sealed, but it does not open here
    bool legacyPlain = false;          // stored without sealing: should be sealed again
    // The key is there but could not be read (no access, an I/O error): the value may well be
    // good, so this is a failure, never "no value".
    std::optional<Error> failed;
  };
  Opened open(std::string_view stored, std::string_view purpose) const;

  // The key as its user knows it.
  std::filesystem::path keyFile() const { return folder_.shown() / name_; }

 private:
  BeneathPath folder_;
  std::string name_;
};

}  // namespace q
