/*
 * Syncs the profile library with a folder the user picks, and manages the key that sync uses.
 * Turning sync on, picking a folder and saving a new key all lead through start to run, which does
 * the folder work in a detached job and then updates the status and reloads the library.
 * isSyncing_ and isChangingSyncKey_ keep a sync and a key change from overlapping. keyGeneration_
 * decides whether a finished key operation may still show its key, and alive_ stops coroutines
 * from using a destroyed object.
 */
#include "desktop/model/profiles/profile_cloud_sync.h"

#include <QDateTime>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/runtime/run_detached.h"

namespace app {
namespace {

// Gives one word for both the status kind and the log. The return after the switch covers a value
// outside the enum.
const char* cloud_sync_outcome_name(FolderSyncOutcome::Kind kind) {
  using Kind = FolderSyncOutcome::Kind;
  switch (kind) {
    case Kind::merged: return "merged";
    case Kind::pulledLatest: return "pulledLatest";
    case Kind::uploaded: return "uploaded";
    case Kind::forcedPull: return "forcedPull";
    case Kind::forcedPush: return "forcedPush";
    case Kind::folderHasNoProfiles: return "folderHasNoProfiles";
    case Kind::noLocalProfiles: return "noLocalProfiles";
  }
  return "merged";
}

const char* cloud_sync_action_name(ProfileCloudSync::Action action) {
  switch (action) {
    case ProfileCloudSync::Action::sync: return "sync";
    case ProfileCloudSync::Action::forcePull: return "forcePull";
    case ProfileCloudSync::Action::forcePush: return "forcePush";
  }
  return "sync";
}

// Count and message have defaults, so a state such as syncing carries 0 and an empty text and the
// map has the same three keys every time.
QVariantMap cloud_sync_status(const char* kind, std::int64_t count = 0, const QString& message = {}) {
  return {{"kind", QString::fromUtf8(kind)}, {"count", QVariant::fromValue<qint64>(count)}, {"message", message}};
}

const kit::Logger& cloud_sync_log() { return ProfileLibrary::log(); }

// Shared by the key store and replaceSyncKey, so a malformed key gives the same error from both.
kit::Error invalid_sync_key() {
  return kit::make_error("invalidSyncKey", "The sync key must be 64 hexadecimal digits (0-9 and a-f).");
}

}  // namespace

// Builds the read and replace functions over a secret backend. Both share ownership of the backend
// and copy the id, so they can run in a detached job after this object is gone.
ProfileCloudSync::SyncKeyStore ProfileCloudSync::secretStoreKey(std::shared_ptr<kit::SecretBackend> secrets,
                                                                std::string id) {
  SyncKeyStore store;
  store.read = [secrets, id]() -> kit::Result<std::string> {
    auto stored = secrets->lookup(id);
    // A failed lookup returns its error and does not go on to create a key, which could overwrite
    // one that exists but could not be read.
    if (!stored.ok()) return std::move(stored).error();
    if (*stored) {
      // A stored key of the wrong length is reported and left in place, not replaced by a new one.
      if ((*stored)->size() != ProfileFolderSync::kSyncKeyBytes)
        return kit::make_error("corrupt", "The stored sync key has the wrong length.");
      return ProfileFolderSync::syncKeyText(**stored);
    }
    // Reached only when no key is stored yet, so the first read creates one. It is handed out only
    // after it was saved; otherwise a folder could be written with a key that the next read does
    // not find.
    const kit::Bytes fresh = kit::random_bytes(ProfileFolderSync::kSyncKeyBytes);
    auto saved = secrets->store(id, fresh);
    if (!saved.ok()) return std::move(saved).error();
    return ProfileFolderSync::syncKeyText(fresh);
  };
  store.replace = [secrets, id](const std::string& text) -> kit::Result<void> {
    const auto key = ProfileFolderSync::syncKeyBytes(text);
    if (!key) return invalid_sync_key();
    return secrets->store(id, *key);
  };
  return store;
}

// Restores the saved settings. A value that is absent or of another type is ignored and the member
// keeps its default; an empty folder text counts as no folder. No sync is started here.
ProfileCloudSync::ProfileCloudSync(Inputs inputs, QObject* parent)
    : QObject(parent),
      model_(inputs.model),
      library_(inputs.library),
      openStore_(std::move(inputs.openStore)),
      keyStore_(std::move(inputs.syncKey)),
      parameters_(inputs.parameters),
      chooseFolder_(std::move(inputs.chooseFolder)),
      userRules_(std::move(inputs.userRules)),
      reloadUserRules_(std::move(inputs.reloadUserRules)) {
  const auto& defaults = model_.userDefaults();
  if (auto enabled = defaults.object(kEnabledKey); enabled && std::holds_alternative<bool>(*enabled))
    isEnabled_ = std::get<bool>(*enabled);
  if (auto folder = defaults.object(kFolderKey); folder && std::holds_alternative<std::string>(*folder) &&
                                                  !std::get<std::string>(*folder).empty())
    folder_ = std::filesystem::path(std::get<std::string>(*folder));
  if (auto last = defaults.object(kLastSyncedKey); last && std::holds_alternative<std::int64_t>(*last))
    lastSyncedAt_ = kit::date_from_unix_ms(std::get<std::int64_t>(*last));
}

// Coroutines hold their own reference to this flag and see the change when they resume.
ProfileCloudSync::~ProfileCloudSync() { *alive_ = false; }

QString ProfileCloudSync::folderText() const {
  return folder_ ? QString::fromStdString(folder_->string()) : QString();
}

QString ProfileCloudSync::lastSyncedAtText() const {
  if (!lastSyncedAt_) return {};
  return QDateTime::fromMSecsSinceEpoch(kit::unix_ms(*lastSyncedAt_), Qt::UTC).toString(Qt::ISODate);
}

QString ProfileCloudSync::syncKeyMessage() const {
  // The untranslated text is stored and translated on each read, so the message follows the
  // current language.
  return syncKeyMessage_.empty() ? QString() : AppLanguageController::localized(QString::fromStdString(syncKeyMessage_));
}

void ProfileCloudSync::setKeyMessage(std::string text, bool isError) {
  syncKeyMessage_ = std::move(text);
  syncKeyMessageIsError_ = isError;
  emit changed();
}

void ProfileCloudSync::forgetSyncKey() {
  // Raised even when there is nothing to clear, so that a read still under way cannot put the key
  // back afterwards.
  ++keyGeneration_;
  if (syncKey_.isEmpty() && syncKeyMessage_.empty()) return;
  syncKey_.clear();
  syncKeyMessage_.clear();
  syncKeyMessageIsError_ = false;
  emit changed();
}

// Loads the key for display in a detached job. It notes the generation without raising it: if it
// starts at 5 and forgetSyncKey makes it 6, the result is dropped. With the store from
// secretStoreKey, this can be the call that creates the key.
Task<void> ProfileCloudSync::revealSyncKey() {
  if (!keyStore_.read) co_return;
  auto alive = alive_;
  const auto generation = keyGeneration_;
  auto reading = runDetached(model_.scheduler(), [read = keyStore_.read] { return read(); });
  auto key = co_await reading;
  // A newer key, or a closed sheet, wins over this read.
  if (!*alive || generation != keyGeneration_) co_return;
  if (!key.ok()) {
    cloud_sync_log().warning("stage=cloudSync syncKey unavailable error=" + key.error().code);
    setKeyMessage(key.error().description, true);
    co_return;
  }
  syncKey_ = QString::fromStdString(*key);
  emit changed();
}

// Checks the text before anything changes, so a malformed key leaves the stored one alone. Nothing
// happens while a sync or another key change runs.
Task<void> ProfileCloudSync::replaceSyncKey(std::string text) {
  if (isSyncing_ || isChangingSyncKey_ || !keyStore_.replace) co_return;
  const auto key = ProfileFolderSync::syncKeyBytes(text);
  if (!key) {
    setKeyMessage(invalid_sync_key().description, true);
    co_return;
  }
  auto alive = alive_;
  // Turning the bytes back into text gives the same spelling for storing and for display, however
  // the key was typed.
  const std::string canonical = ProfileFolderSync::syncKeyText(*key);
  // Raising the generation makes a reveal already under way drop its result, which could be the
  // old key.
  const auto generation = ++keyGeneration_;
  isChangingSyncKey_ = true;
  emit changed();
  auto storing = runDetached(model_.scheduler(), [replace = keyStore_.replace, canonical] { return replace(canonical); });
  auto stored = co_await storing;
  if (!*alive) co_return;
  // Has to be cleared before start below, because run returns at once while it is set.
  isChangingSyncKey_ = false;
  if (!stored.ok()) {
    cloud_sync_log().warning("stage=cloudSync syncKey replaceFailed error=" + stored.error().code);
    setKeyMessage(stored.error().description, true);
    co_return;
  }
  cloud_sync_log().info("stage=cloudSync syncKey replaced");
  // If the key was forgotten during the save, the generation has moved on and the key is not shown
  // again.
  if (generation == keyGeneration_) syncKey_ = QString::fromStdString(canonical);
  setKeyMessage("Sync key saved. This computer now syncs with it.", false);
  if (isEnabled_ && folder_) start(Action::sync);
}

// Saves the switch and syncs at once if a folder is known. Turning it off does not stop a running
// sync, since run tests the switch only at its start.
void ProfileCloudSync::setEnabled(bool enabled) {
  if (enabled == isEnabled_) return;
  isEnabled_ = enabled;
  (void)model_.userDefaults().set(kEnabledKey, enabled);
  cloud_sync_log().info(std::string("stage=cloudSync enabled=") + (enabled ? "1" : "0"));
  emit changed();
  if (enabled && folder_) start(Action::sync);
}

void ProfileCloudSync::chooseFolder() {
  if (!chooseFolder_ || isSyncing_) return;
  std::weak_ptr<bool> alive = alive_;
  chooseFolder_([this, alive](std::optional<std::filesystem::path> folder) {
    // An empty result leaves the current folder as it was.
    if (alive.expired() || !folder) return;
    setFolder(std::move(*folder));
  });
}

void ProfileCloudSync::setFolder(std::filesystem::path folder) {
  folder_ = std::move(folder);
  (void)model_.userDefaults().set(kFolderKey, folder_->string());
  emit changed();
  // The folder is saved even while sync is off; setEnabled starts the first sync later.
  if (isEnabled_) start(Action::sync);
}

void ProfileCloudSync::start(Action action) { run(action).detach(); }

// Runs one sync from start to published result. A request made during another sync or a key change
// is dropped, not queued.
Task<void> ProfileCloudSync::run(Action action) {
  if (isSyncing_ || isChangingSyncKey_ || !isEnabled_ || !folder_) co_return;
  auto alive = alive_;
  // Set before the first co_await, so a second call sees it and returns.
  isSyncing_ = true;
  status_ = cloud_sync_status("syncing");
  emit changed();
  cloud_sync_log().info(std::string("stage=cloudSync begin action=") + cloud_sync_action_name(action));
  // The job gets copies of all it needs and does not touch this object while it runs.
  auto work = [folder = *folder_, openStore = openStore_, readKey = keyStore_.read, parameters = parameters_,
               userRules = userRules_, action]() -> kit::Result<FolderSyncOutcome> {
    // The key is read anew for each sync, so a replaced key takes effect on the next one.
    auto key = readKey ? readKey()
                       : kit::Result<std::string>(kit::make_error("syncKeyUnavailable", "The sync key is not available."));
    if (!key.ok()) return std::move(key).error();
    ProfileFolderSync folderSync(folder, openStore, std::move(*key), parameters, kit::now_date, userRules);
    switch (action) {
      case Action::forcePull: return folderSync.forcePull();
      case Action::forcePush: return folderSync.forcePush();
      // A plain sync leaves the switch and uses the return below it.
      case Action::sync: break;
    }
    return folderSync.sync();
  };
  auto syncing = runDetached(model_.scheduler(), std::move(work));
  auto outcome = co_await syncing;
  if (!*alive) co_return;
  if (outcome.ok()) {
    status_ = cloud_sync_status(cloud_sync_outcome_name(outcome->kind), outcome->profileCount);
    // Only a successful sync moves the time, so after a failure it still shows the last good one.
    lastSyncedAt_ = model_.scheduler().wall_now();
    (void)model_.userDefaults().set(kLastSyncedKey, kit::unix_ms(*lastSyncedAt_));
    cloud_sync_log().info(std::string("stage=cloudSync done outcome=") + cloud_sync_outcome_name(outcome->kind) +
                          " profiles=" + std::to_string(outcome->profileCount));
  } else if (outcome.error().code == "decryptionFailed") {
    // Has its own status kind without text; other errors share the failure kind and carry their
    // translated description.
    status_ = cloud_sync_status("decryptionFailed");
    cloud_sync_log().warning("stage=cloudSync failed error=decryptionFailed");
  } else {
    status_ = cloud_sync_status("failure", 0, AppLanguageController::localized(QString::fromStdString(outcome.error().description)));
    cloud_sync_log().warning("stage=cloudSync failed error=" + outcome.error().code);
  }
  // isSyncing_ stays set through these reloads, so no new sync starts before the library and rules
  // have caught up.
  if (outcome.ok()) {
    // What the sync stored becomes the published library, and a connected
    // engine follows a changed active profile.
    auto reloading = library_.reloadProfilesAfterCloudSync();
    co_await reloading;
    if (!*alive) co_return;
    // The folder's rules replaced this computer's: the model follows, and
    // a connected engine when the custom rules changed.
    if (outcome->pulledUserRules && reloadUserRules_) {
      auto reloadingRules = reloadUserRules_(outcome->pulledUserRules);
      co_await reloadingRules;
      if (!*alive) co_return;
    }
  }
  isSyncing_ = false;
  emit changed();
}

}  // namespace app
