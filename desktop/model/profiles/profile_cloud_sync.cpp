#include "desktop/model/profiles/profile_cloud_sync.h"

#include <QDateTime>

#include "desktop/model/language/app_language_controller.h"
#include "desktop/model/runtime/run_detached.h"

namespace app {
namespace {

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

QVariantMap cloud_sync_status(const char* kind, std::int64_t count = 0, const QString& message = {}) {
  return {{"kind", QString::fromUtf8(kind)}, {"count", QVariant::fromValue<qint64>(count)}, {"message", message}};
}

const kit::Logger& cloud_sync_log() { return ProfileLibrary::log(); }

}  // namespace

ProfileCloudSync::ProfileCloudSync(Inputs inputs, QObject* parent)
    : QObject(parent),
      model_(inputs.model),
      library_(inputs.library),
      openStore_(std::move(inputs.openStore)),
      syncKey_(std::move(inputs.syncKey)),
      parameters_(inputs.parameters),
      chooseFolder_(std::move(inputs.chooseFolder)) {
  const auto& defaults = model_.userDefaults();
  if (auto enabled = defaults.object(kEnabledKey); enabled && std::holds_alternative<bool>(*enabled))
    isEnabled_ = std::get<bool>(*enabled);
  if (auto folder = defaults.object(kFolderKey); folder && std::holds_alternative<std::string>(*folder) &&
                                                  !std::get<std::string>(*folder).empty())
    folder_ = std::filesystem::path(std::get<std::string>(*folder));
  if (auto last = defaults.object(kLastSyncedKey); last && std::holds_alternative<std::int64_t>(*last))
    lastSyncedAt_ = kit::date_from_unix_ms(std::get<std::int64_t>(*last));
}

ProfileCloudSync::~ProfileCloudSync() { *alive_ = false; }

QString ProfileCloudSync::folderText() const {
  return folder_ ? QString::fromStdString(folder_->string()) : QString();
}

QString ProfileCloudSync::lastSyncedAtText() const {
  if (!lastSyncedAt_) return {};
  return QDateTime::fromMSecsSinceEpoch(kit::unix_ms(*lastSyncedAt_), Qt::UTC).toString(Qt::ISODate);
}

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
    if (alive.expired() || !folder) return;
    setFolder(std::move(*folder));
  });
}

void ProfileCloudSync::setFolder(std::filesystem::path folder) {
  folder_ = std::move(folder);
  (void)model_.userDefaults().set(kFolderKey, folder_->string());
  emit changed();
  if (isEnabled_) start(Action::sync);
}

void ProfileCloudSync::start(Action action) { run(action).detach(); }

Task<void> ProfileCloudSync::run(Action action) {
  if (isSyncing_ || !isEnabled_ || !folder_) co_return;
  auto alive = alive_;
  isSyncing_ = true;
  status_ = cloud_sync_status("syncing");
  emit changed();
  cloud_sync_log().info(std::string("stage=cloudSync begin action=") + cloud_sync_action_name(action));
  auto work = [folder = *folder_, openStore = openStore_, syncKey = syncKey_, parameters = parameters_,
               action]() -> kit::Result<FolderSyncOutcome> {
    auto key = syncKey ? syncKey() : kit::Result<std::string>(kit::make_error("syncKeyUnavailable", "The sync key is not available."));
    if (!key.ok()) return std::move(key).error();
    ProfileFolderSync folderSync(folder, openStore, std::move(*key), parameters);
    switch (action) {
      case Action::forcePull: return folderSync.forcePull();
      case Action::forcePush: return folderSync.forcePush();
      case Action::sync: break;
    }
    return folderSync.sync();
  };
  auto syncing = runDetached(model_.scheduler(), std::move(work));
  auto outcome = co_await syncing;
  if (!*alive) co_return;
  if (outcome.ok()) {
    status_ = cloud_sync_status(cloud_sync_outcome_name(outcome->kind), outcome->profileCount);
    lastSyncedAt_ = model_.scheduler().wall_now();
    (void)model_.userDefaults().set(kLastSyncedKey, kit::unix_ms(*lastSyncedAt_));
    cloud_sync_log().info(std::string("stage=cloudSync done outcome=") + cloud_sync_outcome_name(outcome->kind) +
                          " profiles=" + std::to_string(outcome->profileCount));
  } else if (outcome.error().code == "decryptionFailed") {
    status_ = cloud_sync_status("decryptionFailed");
    cloud_sync_log().warning("stage=cloudSync failed error=decryptionFailed");
  } else {
    status_ = cloud_sync_status("failure", 0, AppLanguageController::localized(QString::fromStdString(outcome.error().description)));
    cloud_sync_log().warning("stage=cloudSync failed error=" + outcome.error().code);
  }
  if (outcome.ok()) {
    // What the sync stored becomes the published library.
    auto loading = library_.load();
    (void)co_await loading;
    if (!*alive) co_return;
  }
  isSyncing_ = false;
  emit changed();
}

}  // namespace app
