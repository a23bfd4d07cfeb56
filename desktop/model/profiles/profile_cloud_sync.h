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

namespace app {

// The folder sync of the profile library as the cloud-sync sheet reads it:
// whether it is on, the folder, the last outcome and when the last sync
// finished, and the three actions. The blocking sync runs on the pool;
// the outcome comes back on the main thread, where the library reloads
// what the sync stored. The sync key never passes through here: it is read
// from the secret store on the pool thread for each run.
class ProfileCloudSync : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY changed)
  Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY changed)
  Q_PROPERTY(QString folder READ folderText NOTIFY changed)
  Q_PROPERTY(QString lastSyncedAt READ lastSyncedAtText NOTIFY changed)
  Q_PROPERTY(QVariantMap status READ status NOTIFY changed)

 public:
  // Reads the sync key (on a pool thread); an error ends the run with it.
  using SyncKeySource = std::function<kit::Result<std::string>()>;
  // Asks the user for a folder; the answer (none: cancelled) arrives later.
  using FolderChooser = std::function<void(std::function<void(std::optional<std::filesystem::path>)>)>;

  struct Inputs {
    TunnelManager& model;
    ProfileLibrary& library;
    ProfileFolderSync::StoreFactory openStore;
    SyncKeySource syncKey;
    kit::PasswordKdfParameters parameters = {};
    FolderChooser chooseFolder = {};
  };

  static constexpr std::string_view kEnabledKey = "Corvane.CloudSync.Enabled";
  static constexpr std::string_view kFolderKey = "Corvane.CloudSync.Folder";
  static constexpr std::string_view kLastSyncedKey = "Corvane.CloudSync.LastSyncedAt";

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

  Q_INVOKABLE void setEnabled(bool enabled);
  Q_INVOKABLE void chooseFolder();
  Q_INVOKABLE void sync() { start(Action::sync); }
  Q_INVOKABLE void forcePull() { start(Action::forcePull); }
  Q_INVOKABLE void forcePush() { start(Action::forcePush); }
  // Stores the folder (the chooser's answer); a sync follows when enabled.
  void setFolder(std::filesystem::path folder);
  // One run; ends once its outcome is published. Refused (an unchanged
  // status) while another runs, when off or without a folder.
  Task<void> run(Action action);

 signals:
  void changed();

 private:
  void start(Action action);

  TunnelManager& model_;
  ProfileLibrary& library_;
  ProfileFolderSync::StoreFactory openStore_;
  SyncKeySource syncKey_;
  kit::PasswordKdfParameters parameters_;
  FolderChooser chooseFolder_;
  bool isEnabled_ = false;
  bool isSyncing_ = false;
  std::optional<std::filesystem::path> folder_;
  std::optional<kit::Date> lastSyncedAt_;
  QVariantMap status_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app
