#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/model/platform/platform_services.h"

#include "kit/core/defaults.h"
#include "kit/core/app_group.h"
#include "kit/core/profile_key_store.h"

namespace app {

// What the application tells the user of the keyring its keys go to. While
// a new key is being handed to the session's keyring the desktop may show a
// prompt of its own ("new keyring" or unlock), so the windows say why it
// comes (the main window and the tray panel bind to isAskingKeyring; with
// none of the application's windows shown, a desktop notification says it,
// since the key may be kept for a connect or import started elsewhere);
// when keys rest in the 0600 key files instead (no keyring, or its
// prompt was cancelled), Settings says so until the user has read it, once.
class KeyringNotice final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isAskingKeyring READ isAskingKeyring NOTIFY changed)
  Q_PROPERTY(bool showsKeysInFileNotice READ showsKeysInFileNotice NOTIFY changed)
  // The keyring's prompt was cancelled once: it is not raised again, in
  // this run or a later one, until the user asks (Settings › Privacy).
  Q_PROPERTY(bool isKeyringDeclined READ isKeyringDeclined NOTIFY changed)

 public:
  // The user's word that the key-file notice was read.
  static constexpr std::string_view kKeysInFileAcknowledgedKey = "Corvane.KeysInFileNoticeAcknowledged";

  explicit KeyringNotice(kit::Defaults& defaults, QObject* parent = nullptr);
  ~KeyringNotice() override;

  // Receives the key stores' notices of this process (from any thread)
  // until this object ends.
  void listenToKeyStores();
  // The receiver itself, for a store of its own (tests).
  kit::KeyStoreNotices receiver();

  // Where the explanation goes when no window of the application shows
  // it: `windowShown` tells whether one is on screen (the main window, the
  // settings, the tray panel); `localized` looks a text up by its key.
  struct Elsewhere {
    std::function<bool()> windowShown;
    UserNotifier* notifier = nullptr;
    std::function<std::string(std::string_view key)> localized;
  };
  void explainElsewhere(Elsewhere elsewhere) { elsewhere_ = std::move(elsewhere); }

  // The explanation's texts (lookup keys), shown alike everywhere.
  static constexpr std::string_view kPromptTitle = "Your desktop may ask for a keyring password";
  static constexpr std::string_view kPromptDetail =
      "Corvane keeps the key that encrypts your profiles in your keyring. If you cancel, the key is kept in a file "
      "that only your account can read.";
  static constexpr std::string_view kPromptNotificationIdentifier = "keyring-prompt";

  bool isAskingKeyring() const { return asking_; }
  bool showsKeysInFileNotice() const { return keysInFile_ && !acknowledged_; }

  Q_INVOKABLE void acknowledgeKeysInFile();

  // The application group whose key stores' declined keyring this reads
  // and clears; without one nothing is declined.
  void watchKeyStores(kit::AppGroupRoot root);
  bool isKeyringDeclined() const;
  // The user's asking for the keyring again: the next new key goes to it
  // (and the desktop may show its prompt then).
  Q_INVOKABLE void askKeyringAgain();

 signals:
  void changed();

 private:
  void setAsking(bool asking);
  void noteKeysInFile();

  kit::Defaults& defaults_;
  std::optional<kit::AppGroupRoot> root_;
  Elsewhere elsewhere_;
  bool asking_ = false;
  bool keysInFile_ = false;
  bool acknowledged_ = false;
  bool listening_ = false;
  // Cleared when this object ends, so a notice still on its way from a
  // worker thread finds nobody.
  std::shared_ptr<KeyringNotice*> self_ = std::make_shared<KeyringNotice*>(this);
};

}  // namespace app
