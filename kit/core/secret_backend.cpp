/*
 * Two homes for keys by id: files under the application-group root, and a map in memory that can
 * be told to fail. In both, a key that is not there is an empty result, not an error.
 */
#include "kit/core/secret_backend.h"

namespace kit {
namespace {

Error unavailable() {
  return make_error("keyStoreUnavailable", "The key store cannot be reached.");
}

}  // namespace

std::string FileSecretBackend::path_of(std::string_view id) const {
  return "Keys/" + service_ + "/" + std::string(id) + ".key";
}

Result<std::optional<Bytes>> FileSecretBackend::lookup(std::string_view id) {
  return root_.read_file(path_of(id));
}

Result<void> FileSecretBackend::store(std::string_view id, ByteView key) {
  return root_.write_file(path_of(id), key);
}

Result<void> FileSecretBackend::remove(std::string_view id) { return root_.remove_file(path_of(id)); }

// Goes by the folder listing, not by the ".key" ending. The first removal that fails ends the
// loop, with the earlier files already gone.
Result<void> FileSecretBackend::remove_all() {
  KIT_TRY(auto names, root_.list("Keys/" + service_));
  for (const auto& name : names) {
    KIT_TRY_VOID(root_.remove_file("Keys/" + service_ + "/" + name));
  }
  return ok();
}

Result<std::optional<Bytes>> FakeSecretBackend::lookup(std::string_view id) {
  if (fail) return unavailable();
  auto it = keys.find(id);
  if (it == keys.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}

Result<void> FakeSecretBackend::store(std::string_view id, ByteView key) {
  if (fail || refuse_store) return unavailable();
  keys.insert_or_assign(std::string(id), Bytes(key.begin(), key.end()));
  return ok();
}

Result<void> FakeSecretBackend::remove(std::string_view id) {
  if (fail) return unavailable();
  // Removing an absent id succeeds. The erase goes through the iterator because find accepts a
  // string_view here.
  if (auto it = keys.find(id); it != keys.end()) keys.erase(it);
  return ok();
}

Result<void> FakeSecretBackend::remove_all() {
  if (fail) return unavailable();
  keys.clear();
  return ok();
}

}  // namespace kit
