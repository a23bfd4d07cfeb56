#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/core/app_group.h"
#include "kit/core/secret_backend.h"

namespace kit {

// The 32-byte keys that protect the profile library, by id. The keys live in
// the session's Secret Service; where none answers, or it answers but will
// not keep an item (no default collection, a cancelled "new keyring"
// prompt), they fall back to 0600 files under the application-group root,
// and that fallback is logged.
class DataProtectionProfileKeyStore {
 public:
  static constexpr std::string_view kDefaultService = "com.corvane.desktop.profile-keys";
  static constexpr std::string_view kLibraryKeyId = "profile-library";
  // The item a store writes and deletes again to learn whether the Secret
  // Service keeps items at all: a lookup answers even without a collection.
  static constexpr std::string_view kProbeKeyId = "availability-probe";

  // `secret_service` is the connected Secret Service or none; with none, or
  // one that refuses the probe item, the store uses the file fallback and
  // logs a warning.
  static DataProtectionProfileKeyStore open(AppGroupRoot root, std::unique_ptr<SecretBackend> secret_service,
                                            std::string service = std::string(kDefaultService));
  // Connects to the Secret Service of the session itself.
  static DataProtectionProfileKeyStore standard(AppGroupRoot root);

  // The key of `id`, created (random) and stored on first use.
  Result<Bytes> key(std::string_view id);
  // The key of `id` when one is stored.
  Result<std::optional<Bytes>> existing_key(std::string_view id);
  Result<void> delete_key(std::string_view id);
  Result<void> delete_all_keys();

  bool uses_secret_service() const { return secret_service_ && !falls_back_; }
  std::string_view backend_name() const { return uses_secret_service() ? secret_service_->name() : files_->name(); }

 private:
  DataProtectionProfileKeyStore(std::shared_ptr<SecretBackend> secret_service, std::shared_ptr<SecretBackend> files,
                                std::string files_path)
      : secret_service_(std::move(secret_service)), files_(std::move(files)), files_path_(std::move(files_path)) {}
  void fall_back(std::string_view reason, const Error* cause);

  // The keyring, when one answered; keys it already holds stay readable
  // after a fallback.
  std::shared_ptr<SecretBackend> secret_service_;
  // The 0600 files: where new keys go after a fallback, and read after the
  // keyring so that a key written while the keyring refused is not lost
  // once it works again.
  std::shared_ptr<SecretBackend> files_;
  std::string files_path_;
  bool falls_back_ = false;
};

// The errors of the key store that callers tell apart. The first: a key of
// the wrong length (the fake-IP cache key must be 32 bytes).
inline Error invalid_key_length(std::size_t length) {
  return make_error("invalidKeyLength", "The key has " + std::to_string(length) + " bytes instead of 32.");
}
inline Error invalid_key_id(std::string_view id) {
  return make_error("invalidKeyIdentifier", "\"" + std::string(id) + "\" is not a key identifier.");
}

}  // namespace kit
