#pragma once

#include <QObject>

#include <memory>
#include <string_view>

#include "kit/core/defaults.h"
#include "kit/core/profile_key_store.h"

namespace app {

// What the application tells the user of the keyring its keys go to. While
// a new key is being handed to the session's keyring the desktop may show a
// prompt of its own ("new keyring" or unlock), so the windows say why it
// comes; when keys rest in the 0600 key files instead (no keyring, or its
// prompt was cancelled), Settings says so until the user has read it, once.
class KeyringNotice final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isAskingKeyring READ isAskingKeyring NOTIFY changed)
  Q_PROPERTY(bool showsKeysInFileNotice READ showsKeysInFileNotice NOTIFY changed)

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

  bool isAskingKeyring() const { return asking_; }
  bool showsKeysInFileNotice() const { return keysInFile_ && !acknowledged_; }

  Q_INVOKABLE void acknowledgeKeysInFile();

 signals:
  void changed();

 private:
  void setAsking(bool asking);
  void noteKeysInFile();

  kit::Defaults& defaults_;
  bool asking_ = false;
  bool keysInFile_ = false;
  bool acknowledged_ = false;
  bool listening_ = false;
  // Cleared when this object ends, so a notice still on its way from a
  // worker thread finds nobody.
  std::shared_ptr<KeyringNotice*> self_ = std::make_shared<KeyringNotice*>(this);
};

}  // namespace app
