/*
 * Finds, creates and deletes secret keys by id, held in the desktop's keyring or in files under
 * Keys/<service>. Lookups try the files first and the keyring second; a newly made key is offered
 * to the keyring first. If the keyring is absent or refuses the key, the store falls back to files
 * for good, and a refusal is also remembered for the folder, in the process and in a marker file.
 * The keyring is connected on first need, and its use is guarded by the lock in the shared state.
 */
#include "kit/core/profile_key_store.h"

#include <cctype>
#include <filesystem>
#include <set>

#include "kit/core/app_log.h"
#include "kit/core/crypto.h"

namespace kit {
namespace {

// Ids are limited to letters, digits, '-', '_' and '.', so they hold no path separator, and a
// leading dot is refused: "profile-1" passes, ".keyring-declined" does not.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

std::mutex& notices_lock() {
  static std::mutex lock;
  return lock;
}

KeyStoreNotices& notices() {
  static KeyStoreNotices current;
  return current;
}

// The receiver is copied under the lock and called after its release, so it may call
// set_key_store_notices itself without a deadlock. An unset receiver is skipped.
void notify(std::function<void()> KeyStoreNotices::*which) {
  std::function<void()> receiver;
  {
    std::lock_guard lock(notices_lock());
    receiver = notices().*which;
  }
  if (receiver) receiver();
}

// The key folders whose keyring refused a key in this process (its prompt
// cancelled): later stores over them do not ask again before a restart.
std::mutex& refused_lock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string>& refused_folders() {
  static std::set<std::string> folders;
  return folders;
}
// The refusal is also kept in the key folder, so a later start does not
// raise the desktop's prompt again before the user asks for the keyring.
constexpr std::string_view kDeclinedName = ".keyring-declined";
bool keyring_refused(const std::string& folder) {
  {
    // The set is asked before the disk, so a refusal holds in this process even if its marker
    // could not be written.
    std::lock_guard lock(refused_lock());
    if (refused_folders().count(folder) != 0) return true;
  }
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(folder) / kDeclinedName, ec);
}
void note_keyring_refused(const std::string& folder) {
  {
    std::lock_guard lock(refused_lock());
    refused_folders().insert(folder);
  }
  std::error_code ec;
  // The folder may not exist yet when no key was ever kept in a file. A failure here is not
  // checked, since the write below then fails and is logged.
  std::filesystem::create_directories(folder, ec);
  auto written = write_file_atomically(std::filesystem::path(folder) / kDeclinedName, to_bytes("declined\n"), 0600);
  if (!written.ok())
    AppLog::logger(LogCategory::storage).warning("stage=keyStore declinedNotKept error=" + written.error().description);
}

}  // namespace

bool DataProtectionProfileKeyStore::keyring_declined(const AppGroupRoot& root, std::string_view service) {
  // The folder is built just as open() builds files_path_, because the refusal set compares these
  // strings.
  return keyring_refused((root.path() / "Keys" / std::string(service)).string());
}

Result<void> DataProtectionProfileKeyStore::ask_keyring_again(const AppGroupRoot& root, std::string_view service) {
  const auto folder = root.path() / "Keys" / std::string(service);
  {
    std::lock_guard lock(refused_lock());
    // Only the remembered refusal is cleared. A store that has already fallen back keeps its
    // falls_back flag and stays with files; a store opened later may ask the keyring again.
    refused_folders().erase(folder.string());
  }
  std::error_code ec;
  // Removing a marker that is not there is no error, so this can be called repeatedly.
  std::filesystem::remove(folder / kDeclinedName, ec);
  if (ec) return make_error("ioFailed", "Could not remove " + (folder / kDeclinedName).string() + ": " + ec.message());
  AppLog::logger(LogCategory::storage).info("stage=keyStore keyringAskedAgain path=" + folder.string());
  return ok();
}

void set_key_store_notices(KeyStoreNotices receiver) {
  std::lock_guard lock(notices_lock());
  notices() = std::move(receiver);
}

// The caller holds state_->lock. The flag is never reset here or elsewhere in this code, and the
// early return means only the first reason is logged.
void DataProtectionProfileKeyStore::fall_back_locked(std::string_view reason, const Error* cause) {
  if (state_->falls_back) return;
  state_->falls_back = true;
  std::string line = "stage=keyStore fallback=file reason=" + std::string(reason) + " path=" + files_path_;
  if (cause) line += " error=" + cause->description;
  AppLog::logger(LogCategory::storage).warning(line);
}

// The caller holds state_->lock and uses the returned pointer only under it, as the state owns the
// backend. Null means there is no keyring.
SecretBackend* DataProtectionProfileKeyStore::secret_service_locked() {
  if (!state_->connected) {
    // Set before connecting, so an attempt that yields no backend is not repeated. Dropping the
    // connector afterwards also frees what it captured.
    state_->connected = true;
    if (state_->connect) state_->secret_service = state_->connect();
    state_->connect = nullptr;
  }
  return state_->secret_service.get();
}

DataProtectionProfileKeyStore DataProtectionProfileKeyStore::open(AppGroupRoot root,
                                                                  std::unique_ptr<SecretBackend> secret_service,
                                                                  std::string service) {
  // A lambda holding a unique_ptr could not be copied; holding a shared_ptr keeps the connector
  // copyable.
  std::shared_ptr<SecretBackend> connected(std::move(secret_service));
  SecretConnector connect;
  if (connected) {
    // The backend is handed over whole on first need.
    connect = [connected]() mutable -> std::unique_ptr<SecretBackend> {
      // A shared_ptr cannot give up its object to a unique_ptr, so this wrapper shares ownership
      // and forwards each call.
      struct Shared final : SecretBackend {
        explicit Shared(std::shared_ptr<SecretBackend> b) : b(std::move(b)) {}
        std::string_view name() const override { return b->name(); }
        Result<std::optional<Bytes>> lookup(std::string_view id) override { return b->lookup(id); }
        Result<void> store(std::string_view id, ByteView key) override { return b->store(id, key); }
        Result<void> remove(std::string_view id) override { return b->remove(id); }
        Result<void> remove_all() override { return b->remove_all(); }
        std::shared_ptr<SecretBackend> b;
      };
      // This moves the captured pointer out, so the connector works once. That is enough, because
      // secret_service_locked() calls it a single time.
      return std::make_unique<Shared>(std::move(connected));
    };
  }
  return open(std::move(root), std::move(connect), std::move(service));
}

DataProtectionProfileKeyStore DataProtectionProfileKeyStore::open(AppGroupRoot root, SecretConnector connect,
                                                                  std::string service) {
  // The path has to be built before root and service are moved into the file backend on the next
  // line.
  std::string path = (root.path() / "Keys" / service).string();
  auto files = std::make_shared<FileSecretBackend>(std::move(root), std::move(service));
  auto state = std::make_shared<State>();
  state->connect = std::move(connect);
  // Without a way to the keyring there is nothing to connect.
  if (!state->connect) state->connected = true;
  return DataProtectionProfileKeyStore(std::move(state), std::move(files), std::move(path));
}

DataProtectionProfileKeyStore DataProtectionProfileKeyStore::standard(AppGroupRoot root) {
  // Nothing is connected here; the lambda runs when a key is first looked up outside the files or
  // deleted.
  return open(std::move(root), SecretConnector([] { return connect_secret_service(std::string(kDefaultService)); }));
}

bool DataProtectionProfileKeyStore::uses_secret_service() const {
  std::lock_guard lock(state_->lock);
  if (state_->falls_back) return false;
  // Before the first connection the answer is yes, as the keyring will still be tried. Afterwards
  // it depends on whether a backend came back.
  return !state_->connected || state_->secret_service != nullptr;
}

bool DataProtectionProfileKeyStore::has_reached_secret_service() const {
  std::lock_guard lock(state_->lock);
  // Unlike uses_secret_service() this needs a connection already made, and a later fallback does
  // not change the answer.
  return state_->connected && state_->secret_service != nullptr;
}

std::string_view DataProtectionProfileKeyStore::backend_name() const {
  std::lock_guard lock(state_->lock);
  // Asking for the name does not connect, so until first need the file backend's name is given.
  if (!state_->falls_back && state_->connected && state_->secret_service) return state_->secret_service->name();
  return files_->name();
}

Result<std::optional<Bytes>> DataProtectionProfileKeyStore::existing_key(std::string_view id) {
  if (!valid_id(id)) return invalid_key_id(id);
  // A key found in the files is returned without touching the keyring. An empty optional at the
  // end means that neither place has the key.
  KIT_TRY(auto key, files_->lookup(id));
  if (key) {
    notify(&KeyStoreNotices::keptInFile);
  } else {
    std::lock_guard lock(state_->lock);
    if (auto* keyring = secret_service_locked()) {
      auto found = keyring->lookup(id);
      // Once the store fell back the files are authoritative for new keys;
      // a keyring that stopped answering then only hides older ones.
      if (!found.ok() && !state_->falls_back) return found.error();
      if (found.ok()) key = std::move(*found);
    }
  }
  // The length is checked here once for keys from either place, so callers receive exactly 32
  // bytes or an error.
  if (key && key->size() != kSecretKeySize) {
    return make_error("corrupt", "The stored key \"" + std::string(id) + "\" has the wrong length.");
  }
  return key;
}

// Returns the existing key or makes one. A fresh key is handed out only after a backend has stored
// it, so nothing gets encrypted with a key that was not kept.
Result<Bytes> DataProtectionProfileKeyStore::key(std::string_view id) {
  KIT_TRY(auto existing, existing_key(id));
  if (existing) return std::move(*existing);
  auto fresh = random_bytes(kSecretKeySize);
  {
    std::lock_guard lock(state_->lock);
    // An earlier refusal for this folder, even from a previous run, turns the store to files
    // before store() could raise the prompt again.
    if (!state_->falls_back && keyring_refused(files_path_)) fall_back_locked("secretServiceRefusedEarlier", nullptr);
    auto* keyring = state_->falls_back ? nullptr : secret_service_locked();
    if (keyring) {
      // The desktop may answer this store with a prompt of its own.
      notify(&KeyStoreNotices::willAskKeyring);
      auto stored = keyring->store(id, fresh);
      // Sent whether the store succeeded or failed, so each willAskKeyring is followed by this
      // notice. Both go out while state_->lock is held.
      notify(&KeyStoreNotices::keyringAnswered);
      if (stored.ok()) return fresh;
      // Any failed store counts as a refusal, not just a cancelled prompt. Noting it for the
      // folder makes other stores over the same files skip the keyring for new keys too.
      note_keyring_refused(files_path_);
      fall_back_locked("secretServiceRefusedStore", &stored.error());
    } else {
      // Also reached when the store had fallen back before; the call then returns at once without
      // a second warning.
      fall_back_locked("secretServiceUnavailable", nullptr);
    }
  }
  KIT_TRY_VOID(files_->store(id, fresh));
  notify(&KeyStoreNotices::keptInFile);
  return fresh;
}

Result<void> DataProtectionProfileKeyStore::delete_key(std::string_view id) {
  if (!valid_id(id)) return invalid_key_id(id);
  {
    std::lock_guard lock(state_->lock);
    if (auto* keyring = secret_service_locked()) {
      auto removed = keyring->remove(id);
      // A key may be in either place, so both are cleared. A keyring error ends the call with the
      // file untouched, unless the store fell back; then the result of the file removal is the
      // answer.
      if (!removed.ok() && !state_->falls_back) return removed;
    }
  }
  return files_->remove(id);
}

Result<void> DataProtectionProfileKeyStore::delete_all_keys() {
  // The files go in any case; a keyring that would not remove its items
  // still holds keys, also after a fallback, so its refusal is the answer.
  Result<void> keyring = ok();
  {
    std::lock_guard lock(state_->lock);
    if (auto* secrets = secret_service_locked()) keyring = secrets->remove_all();
  }
  // A file error is returned ahead of the keyring's: if both fail, the caller sees the one from
  // the files. With no keyring the prepared ok() is returned.
  KIT_TRY_VOID(files_->remove_all());
  return keyring;
}

}  // namespace kit
