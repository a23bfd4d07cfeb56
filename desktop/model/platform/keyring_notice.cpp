/*
 * Brings the key stores' notices from whichever thread raises them to the thread of the notice
 * object, where they become flags the windows bind to. The callbacks from `receiver` go through
 * `post`, which queues a step; the step sets a flag and emits `changed`. The shared cell `self_`
 * links the two sides and is read and cleared under one lock.
 */
#include "desktop/model/platform/keyring_notice.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

namespace app {
namespace {

std::mutex& notice_lock() {
  static std::mutex lock;
  return lock;
}

// Runs `step` on the thread of the notice, if it still exists then.
void post(const std::shared_ptr<KeyringNotice*>& self, void (*step)(KeyringNotice&)) {
  QObject* target = nullptr;
  {
    std::lock_guard lock(notice_lock());
    target = *self;
  }
  if (!target) return;
  QMetaObject::invokeMethod(
      target,
      [self, step] {
        // Read again when the queued call runs, since the notice may have ended after it was
        // queued.
        KeyringNotice* notice = nullptr;
        {
          std::lock_guard lock(notice_lock());
          notice = *self;
        }
        // Runs outside the lock: the step emits `changed`, and a slot that led back to `post`
        // would block on the same mutex.
        if (notice) step(*notice);
      },
      Qt::QueuedConnection);
}

}  // namespace

KeyringNotice::KeyringNotice(kit::Defaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {
  const auto stored = defaults_.object(kKeysInFileAcknowledgedKey);
  // An absent value or one that is not a boolean counts as unread.
  acknowledged_ = stored && std::holds_alternative<bool>(*stored) && std::get<bool>(*stored);
}

KeyringNotice::~KeyringNotice() {
  // An object that never listened leaves the process's receiver in place.
  if (listening_) kit::set_key_store_notices({});
  std::lock_guard lock(notice_lock());
  *self_ = nullptr;
}

void KeyringNotice::listenToKeyStores() {
  listening_ = true;
  kit::set_key_store_notices(receiver());
}

kit::KeyStoreNotices KeyringNotice::receiver() {
  // The callbacks hold the shared cell rather than `this`, so they may outlive the object.
  auto self = self_;
  return kit::KeyStoreNotices{
      [self] { post(self, [](KeyringNotice& n) { n.setAsking(true); }); },
      [self] { post(self, [](KeyringNotice& n) { n.setAsking(false); }); },
      [self] { post(self, [](KeyringNotice& n) { n.noteKeysInFile(); }); },
  };
}

void KeyringNotice::setAsking(bool asking) {
  if (asking_ == asking) return;
  asking_ = asking;
  emit changed();
  // Only the start of an ask gets this far, and without a `windowShown` callback nothing is
  // posted.
  if (!asking_ || !elsewhere_.notifier || !elsewhere_.windowShown || elsewhere_.windowShown()) return;
  const auto text = [this](std::string_view key) {
    return elsewhere_.localized ? elsewhere_.localized(key) : std::string(key);
  };
  elsewhere_.notifier->post(
      {std::string(kPromptNotificationIdentifier), text(kPromptTitle), text(kPromptDetail)});
}

void KeyringNotice::noteKeysInFile() {
  if (keysInFile_) return;
  keysInFile_ = true;
  emit changed();
}

void KeyringNotice::watchKeyStores(kit::AppGroupRoot root) {
  root_ = std::move(root);
  // `isKeyringDeclined` depends on the root, so bindings have to read it again.
  emit changed();
}

bool KeyringNotice::isKeyringDeclined() const {
  return root_ && kit::DataProtectionProfileKeyStore::keyring_declined(*root_);
}

void KeyringNotice::askKeyringAgain() {
  if (!root_) return;
  (void)kit::DataProtectionProfileKeyStore::ask_keyring_again(*root_);
  emit changed();
}

void KeyringNotice::acknowledgeKeysInFile() {
  if (acknowledged_) return;
  acknowledged_ = true;
  (void)defaults_.set(kKeysInFileAcknowledgedKey, true);
  emit changed();
}

}  // namespace app
