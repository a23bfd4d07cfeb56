#include "kit/core/profile_key_store.h"

#include <cctype>

#include "kit/core/app_log.h"
#include "kit/core/crypto.h"

namespace kit {
namespace {

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

DataProtectionProfileKeyStore DataProtectionProfileKeyStore::open(AppGroupRoot root,
                                                                  std::unique_ptr<SecretBackend> secret_service,
                                                                  std::string service) {
  if (secret_service) return DataProtectionProfileKeyStore(std::move(secret_service), true);
  AppLog::logger(LogCategory::storage)
      .warning("stage=keyStore fallback=file reason=secretServiceUnavailable path=" +
               (root.path() / "Keys" / service).string());
  return DataProtectionProfileKeyStore(std::make_shared<FileSecretBackend>(std::move(root), std::move(service)),
                                       false);
}

DataProtectionProfileKeyStore DataProtectionProfileKeyStore::standard(AppGroupRoot root) {
  return open(std::move(root), connect_secret_service(std::string(kDefaultService)));
}

Result<std::optional<Bytes>> DataProtectionProfileKeyStore::existing_key(std::string_view id) {
  if (!valid_id(id)) return invalid_key_id(id);
  KIT_TRY(auto key, backend_->lookup(id));
  if (key && key->size() != kSecretKeySize) {
    return make_error("corrupt", "The stored key \"" + std::string(id) + "\" has the wrong length.");
  }
  return key;
}

Result<Bytes> DataProtectionProfileKeyStore::key(std::string_view id) {
  KIT_TRY(auto existing, existing_key(id));
  if (existing) return std::move(*existing);
  auto fresh = random_bytes(kSecretKeySize);
  KIT_TRY_VOID(backend_->store(id, fresh));
  return fresh;
}

Result<void> DataProtectionProfileKeyStore::delete_key(std::string_view id) {
  if (!valid_id(id)) return invalid_key_id(id);
  return backend_->remove(id);
}

Result<void> DataProtectionProfileKeyStore::delete_all_keys() { return backend_->remove_all(); }

}  // namespace kit
