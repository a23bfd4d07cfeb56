#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/core/app_group.h"
#include "kit/core/secret_backend.h"

namespace kit {

// What the application learns of the keyring as the key stores use it:
// just before a new key is handed to the Secret Service (the desktop may
// now show its own "new keyring" or unlock prompt) and when it has
// answered, and when keys rest in the 0600 files instead. Each may be
// called on any thread.
struct KeyStoreNotices {
  std::function<void()> willAskKeyring;
  std::function<void()> keyringAnswered;
  std::function<void()> keptInFile;
};
// The process's receiver of those notices (none by default).
void set_key_store_notices(KeyStoreNotices notices);

// The 32-byte keys that protect the profile library, by id. The keys live in
// the session's Secret Service; where none answers, or it answers but will
// not keep an item (no default collection, a cancelled "new keyring"
// prompt), they fall back to 0600 files under the application-group root,
// and that fallback is logged.
//
// The keyring is reached only when it is needed: to keep a new key, or to
// read one that no key file holds. Opening a store, and reading the keys of
// an application group that has none, leave the session's keyring alone, so
// a fresh start raises no keyring prompt before the user has done anything.
// Copies of a store share that state; it is safe to use from any thread.
class DataProtectionProfileKeyStore {
 public:
  static constexpr std::string_view kDefaultService = "com.corvane.desktop.profile-keys";
  static constexpr std::string_view kLibraryKeyId = "profile-library";

  // Reaches the Secret Service, once, on first need; none when no keyring
  // answers.
  using SecretConnector = std::function<std::unique_ptr<SecretBackend>()>;

  // `secret_service` is the connected Secret Service or none (then keys
  // go to the files, and the first one kept there is logged).
  static DataProtectionProfileKeyStore open(AppGroupRoot root, std::unique_ptr<SecretBackend> secret_service,
                                            std::string service = std::string(kDefaultService));
  static DataProtectionProfileKeyStore open(AppGroupRoot root, SecretConnector connect,
                                            std::string service = std::string(kDefaultService));
  // Files only.
  static DataProtectionProfileKeyStore open(AppGroupRoot root, std::nullptr_t,
                                            std::string service = std::string(kDefaultService)) {
    return open(std::move(root), SecretConnector(), std::move(service));
  }
  // The Secret Service of the session itself, connected on first need.
  static DataProtectionProfileKeyStore standard(AppGroupRoot root);

  // A keyring that would not keep a key (its prompt cancelled) is not asked
  // again, in this process or a later one, until the user asks for it:
  // whether that is so for the stores of `service`, and the user's asking.
  static bool keyring_declined(const AppGroupRoot& root, std::string_view service = kDefaultService);
  static Result<void> ask_keyring_again(const AppGroupRoot& root, std::string_view service = kDefaultService);

  // The key of `id`, created (random) and stored on first use.
  Result<Bytes> key(std::string_view id);
  // The key of `id` when one is stored.
  Result<std::optional<Bytes>> existing_key(std::string_view id);
  Result<void> delete_key(std::string_view id);
  Result<void> delete_all_keys();

  // Whether new keys go to the Secret Service (it answers, or has not been
  // asked yet, and has not refused a key).
  bool uses_secret_service() const;
  // Whether the Secret Service has been reached at all.
  bool has_reached_secret_service() const;
  std::string_view backend_name() const;

 private:
  struct State {
    std::mutex lock;
    SecretConnector connect;
    bool connected = false;
    // The keyring, when one answered; keys it already holds stay readable
    // after a fallback.
    std::unique_ptr<SecretBackend> secret_service;
    bool falls_back = false;
  };
  DataProtectionProfileKeyStore(std::shared_ptr<State> state, std::shared_ptr<SecretBackend> files,
                                std::string files_path)
      : state_(std::move(state)), files_(std::move(files)), files_path_(std::move(files_path)) {}
  // The connected Secret Service or none; connects on the first call.
  SecretBackend* secret_service_locked();
  void fall_back_locked(std::string_view reason, const Error* cause);

  std::shared_ptr<State> state_;
  // The 0600 files: where new keys go after a fallback, and read first so
  // that a key written while the keyring refused is not lost once it works
  // again (and is found without asking the keyring).
  std::shared_ptr<SecretBackend> files_;
  std::string files_path_;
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
