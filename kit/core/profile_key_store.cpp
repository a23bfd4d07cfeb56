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

void DataProtectionProfileKeyStore::fall_back(std::string_view reason, const Error* cause) {
  falls_back_ = true;
  std::string line = "stage=keyStore fallback=file reason=" + std::string(reason) + " path=" + files_path_;
  if (cause) line += " error=" + cause->description;
  AppLog::logger(LogCategory::storage).warning(line);
}

DataProtectionProfileKeyStore DataProtectionProfileKeyStore::open(AppGroupRoot root,
                                                                  std::unique_ptr<SecretBackend> secret_service,
                                                                  std::string service) {
  std::string path = (root.path() / "Keys" / service).string();
  auto files = std::make_shared<FileSecretBackend>(std::move(root), std::move(service));
  DataProtectionProfileKeyStore store(std::move(secret_service), std::move(files), std::move(path));
  if (!store.secret_service_) {
    store.fall_back("secretServiceUnavailable", nullptr);
    return store;
  }
  // A keyring without a default collection answers lookups but refuses to
  // keep an item, and a prompt to create one may be cancelled: only a real
  // store tells.
  auto probe = random_bytes(kSecretKeySize);
  auto stored = store.secret_service_->store(kProbeKeyId, probe);
  if (!stored.ok()) {
    store.fall_back("secretServiceRefusedStore", &stored.error());
    return store;
  }
  if (auto removed = store.secret_service_->remove(kProbeKeyId); !removed.ok()) {
    store.fall_back("secretServiceRefusedStore", &removed.error());
  }
  return store;
}

DataProtectionProfileKeyStore DataProtectionProfileKeyStore::standard(AppGroupRoot root) {
  return open(std::move(root), connect_secret_service(std::string(kDefaultService)));
}

Result<std::optional<Bytes>> DataProtectionProfileKeyStore::existing_key(std::string_view id) {
  if (!valid_id(id)) return invalid_key_id(id);
  std::optional<Bytes> key;
  if (secret_service_) {
    auto found = secret_service_->lookup(id);
    // Once the store fell back the files are authoritative for new keys;
    // a keyring that stopped answering then only hides older ones.
    if (!found.ok() && !falls_back_) return found.error();
    if (found.ok()) key = std::move(*found);
  }
  if (!key) {
    KIT_TRY(auto in_file, files_->lookup(id));
    key = std::move(in_file);
  }
  if (key && key->size() != kSecretKeySize) {
    return make_error("corrupt", "The stored key \"" + std::string(id) + "\" has the wrong length.");
  }
  return key;
}

Result<Bytes> DataProtectionProfileKeyStore::key(std::string_view id) {
  KIT_TRY(auto existing, existing_key(id));
  if (existing) return std::move(*existing);
  auto fresh = random_bytes(kSecretKeySize);
  if (uses_secret_service()) {
    auto stored = secret_service_->store(id, fresh);
    if (stored.ok()) return fresh;
    fall_back("secretServiceRefusedStore", &stored.error());
  }
  KIT_TRY_VOID(files_->store(id, fresh));
  return fresh;
}

Result<void> DataProtectionProfileKeyStore::delete_key(std::string_view id) {
  if (!valid_id(id)) return invalid_key_id(id);
  if (secret_service_) {
    auto removed = secret_service_->remove(id);
    if (!removed.ok() && !falls_back_) return removed;
  }
  return files_->remove(id);
}

Result<void> DataProtectionProfileKeyStore::delete_all_keys() {
  // The files go in any case; a keyring that would not remove its items
  // still holds keys, also after a fallback, so its refusal is the answer.
  Result<void> keyring = ok();
  if (secret_service_) keyring = secret_service_->remove_all();
  KIT_TRY_VOID(files_->remove_all());
  return keyring;
}

}  // namespace kit
