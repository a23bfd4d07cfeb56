#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/core/app_group.h"
#include "kit/core/secret_backend.h"

namespace kit {

// The 32-byte keys that protect the profile library, by id. The keys live in
// the session's Secret Service; where none answers they fall back to 0600
// files under the application-group root, and that fallback is logged.
class DataProtectionProfileKeyStore {
 public:
  static constexpr std::string_view kDefaultService = "com.corvane.desktop.profile-keys";
  static constexpr std::string_view kLibraryKeyId = "profile-library";

  // `secret_service` is the connected Secret Service or none; with none the
  // store uses the file fallback and logs a warning.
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

  bool uses_secret_service() const { return uses_secret_service_; }
  std::string_view backend_name() const { return backend_->name(); }

 private:
  DataProtectionProfileKeyStore(std::shared_ptr<SecretBackend> backend, bool secret_service)
      : backend_(std::move(backend)), uses_secret_service_(secret_service) {}

  std::shared_ptr<SecretBackend> backend_;
  bool uses_secret_service_;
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
