#pragma once

#include <string_view>

#include "kit/core/crypto.h"
#include <optional>

#include "kit/values/active_profile.h"
#include "kit/values/cloud_sync_user_rules.h"

namespace kit {

// The whole profile library as one file, sealed with a password: Argon2id
// (libsodium) derives the key from the password and a random salt, and
// XChaCha20-Poly1305 seals the library. Layout: "CVPA", version 1, the
// 16-byte salt, the two Argon2id costs (64-bit big-endian), then nonce,
// ciphertext and tag; the header is authenticated.
//
// The sealed body is the library's JSON; the folder sync adds the user's
// rules under a key of their own, which readers that know only the
// library pass over, so every version opens the files of every other.
struct PortableProfileArchiveCodec {
  static constexpr std::size_t kMinimumPasswordLength = 8;

  struct Contents {
    ProfileCatalog catalog;
    // Absent in archives and in files of versions that synced no rules.
    std::optional<CloudSyncUserRulesSnapshot> userRules;
    bool operator==(const Contents&) const = default;
  };

  // "weakPassword" for a password shorter than kMinimumPasswordLength.
  static Result<Bytes> seal(const ProfileCatalog& catalog, std::string_view password,
                            PasswordKdfParameters parameters = {});
  static Result<Bytes> seal(const Contents& contents, std::string_view password, PasswordKdfParameters parameters = {});
  // "wrongPassword" when the password (or the file) does not match,
  // "malformed" for a file that is not an archive.
  static Result<ProfileCatalog> open(ByteView archive, std::string_view password);
  static Result<Contents> openContents(ByteView archive, std::string_view password);
};

}  // namespace kit
