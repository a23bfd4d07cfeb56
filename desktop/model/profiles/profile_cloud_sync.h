#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/model/profiles/profile_folder_sync.h"
#include "desktop/model/profiles/profile_library.h"
#include "kit/core/secret_backend.h"

namespace app {

// The folder sync of the profile library as the cloud-sync sheet reads it:
// whether it is on, the folder, the last outcome and when the last sync
// finished, the three actions, and the sync key the user carries from one
// computer to the next. The blocking work runs on the pool; outcomes come
// back on the main thread, where the library reloads what the sync stored.
// A run reads the key from the secret store on its pool thread; the key
// reaches the main thread only when the sheet asks to show it, and it is
// never logged.
class ProfileCloudSync : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY changed)
  Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY changed)
  Q_PROPERTY(QString folder READ folderText NOTIFY changed)
  Q_PROPERTY(QString lastSyncedAt READ lastSyncedAtText NOTIFY changed)
  Q_PROPERTY(QVariantMap status READ status NOTIFY changed)
  Q_PROPERTY(QString syncKey READ syncKeyText NOTIFY changed)
  Q_PROPERTY(bool isChangingSyncKey READ isChangingSyncKey NOTIFY changed)
  Q_PROPERTY(QString syncKeyMessage READ syncKeyMessage NOTIFY changed)
  Q_PROPERTY(bool syncKeyMessageIsError READ syncKeyMessageIsError NOTIFY changed)

 public:
  // Where the sync key rests. Both calls block (a secret-store call); they
  // run on the pool.
  struct SyncKeyStore {
    // The key as text; made on first use. An error ends the run with it.
    std::function<kit::Result<std::string>()> read;
    // Puts an entered key (its 64-digit text) in place of the stored one.
    std::function<kit::Result<void>(const std::string&)> replace;
  };
  // Asks the user for a folder; the answer (none: cancelled) arrives later.
  using FolderChooser = std::function<void(std::function<void(std::optional<std::filesystem::path>)>)>;

  struct Inputs {
    TunnelManager& model;
    ProfileLibrary& library;
    ProfileFolderSync::StoreFactory openStore;
    SyncKeyStore syncKey;
    kit::PasswordKdfParameters parameters = {};
    FolderChooser chooseFolder = {};
    // The custom rules and bypass policy the sync carries too (absent:
    // profiles only), and the model's reload after the folder's replaced
    // them.
    ProfileFolderSync::UserRuleStores userRules = {};
    std::function<Task<void>(std::optional<kit::CloudSyncUserRulesSnapshot>)> reloadUserRules = {};
  };

  static constexpr std::string_view kEnabledKey = "Corvane.CloudSync.Enabled";
  static constexpr std::string_view kFolderKey = "Corvane.CloudSync.Folder";
  static constexpr std::string_view kLastSyncedKey = "Corvane.CloudSync.LastSyncedAt";

  // The key by id in a secret store: 32 random bytes made on first use,
  // read and written as their 64-digit text.
  static SyncKeyStore secretStoreKey(std::shared_ptr<kit::SecretBackend> secrets, std::string id);

  enum class Action : std::uint8_t { sync, forcePull, forcePush };

  explicit ProfileCloudSync(Inputs inputs, QObject* parent = nullptr);
  ~ProfileCloudSync() override;

  bool isEnabled() const { return isEnabled_; }
  bool isSyncing() const { return isSyncing_; }
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  QString folderText() const;
  const std::optional<kit::Date>& lastSyncedAt() const { return lastSyncedAt_; }
  QString lastSyncedAtText() const;
  // { kind, count, message }: "syncing", an outcome's kind,
  // "decryptionFailed" or "failure"; empty before the first run.
  QVariantMap status() const { return status_; }
  // The key as loaded for the sheet; empty until it asks.
  QString syncKeyText() const { return syncKey_; }
  bool isChangingSyncKey() const { return isChangingSyncKey_; }
  QString syncKeyMessage() const;
  bool syncKeyMessageIsError() const { return syncKeyMessageIsError_; }

  Q_INVOKABLE void setEnabled(bool enabled);
  Q_INVOKABLE void chooseFolder();
  Q_INVOKABLE void sync() { start(Action::sync); }
  Q_INVOKABLE void forcePull() { start(Action::forcePull); }
  Q_INVOKABLE void forcePush() { start(Action::forcePush); }
  // Reads the current key (made on first use) for the sheet to show.
  Q_INVOKABLE void loadSyncKey() { revealSyncKey().detach(); }
  // Drops the loaded key (the sheet closed).
  Q_INVOKABLE void forgetSyncKey();
  // The key copied from another computer replaces this one; a sync
  // follows when enabled. A text that is no key is refused with a message.
  Q_INVOKABLE void setSyncKey(const QString& text) { replaceSyncKey(text.toStdString()).detach(); }
  Task<void> revealSyncKey();
  Task<void> replaceSyncKey(std::string text);
  // Stores the folder (the chooser's answer); a sync follows when enabled.
  void setFolder(std::filesystem::path folder);
  // One run; ends once its outcome is published. Refused (an unchanged
  // status) while another runs, when off or without a folder.
  Task<void> run(Action action);

 signals:
  void changed();

 private:
  void start(Action action);
  void setKeyMessage(std::string text, bool isError);

  TunnelManager& model_;
  ProfileLibrary& library_;
  ProfileFolderSync::StoreFactory openStore_;
  SyncKeyStore keyStore_;
  kit::PasswordKdfParameters parameters_;
  FolderChooser chooseFolder_;
  ProfileFolderSync::UserRuleStores userRules_;
  std::function<Task<void>(std::optional<kit::CloudSyncUserRulesSnapshot>)> reloadUserRules_;
  bool isEnabled_ = false;
  bool isSyncing_ = false;
  std::optional<std::filesystem::path> folder_;
  std::optional<kit::Date> lastSyncedAt_;
  QVariantMap status_;
  QString syncKey_;
  bool isChangingSyncKey_ = false;
  // Bumped by every replacement and forget: an older read is dropped.
  std::uint64_t keyGeneration_ = 0;
  std::string syncKeyMessage_;
  bool syncKeyMessageIsError_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
