#pragma once

#include <string_view>

#include "kit/core/crypto.h"
#include "kit/values/active_profile.h"

namespace kit {

// The whole profile library as one file, sealed with a password: Argon2id
// (libsodium) derives the key from the password and a random salt, and
// XChaCha20-Poly1305 seals the library. Layout: "CVPA", version 1, the
// 16-byte salt, the two Argon2id costs (64-bit big-endian), then nonce,
// ciphertext and tag; the header is authenticated.
struct PortableProfileArchiveCodec {
  static constexpr std::size_t kMinimumPasswordLength = 8;

  // "weakPassword" for a password shorter than kMinimumPasswordLength.
  static Result<Bytes> seal(const ProfileCatalog& catalog, std::string_view password,
                            PasswordKdfParameters parameters = {});
  // "wrongPassword" when the password (or the file) does not match,
  // "malformed" for a file that is not an archive.
  static Result<ProfileCatalog> open(ByteView archive, std::string_view password);
};

}  // namespace kit
