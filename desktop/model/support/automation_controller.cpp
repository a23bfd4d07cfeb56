/*
 * Presents the global shortcuts and the notification switches to the settings as plain strings,
 * maps and flags, and passes edits back to the two objects that own them. Names coming in are
 * translated to the kit's actions and keys first, and an unknown name selects nothing. Preferences
 * are edited as a copy and saved whole. Shortcut changes reach the view through the forwarded
 * changed signal, while the notification setters emit it themselves. Both owners are raw pointers
 * that may be null, so each path checks them.
 */
#include "desktop/model/support/automation_controller.h"

#include <array>

#include "desktop/model/support/automation_notifications.h"
#include "desktop/model/support/global_shortcuts.h"

namespace app {

namespace {

// Position is the link to kit::kAllGlobalShortcutActions: name i stands for action i. Reordering
// one list without the other would bind names to the wrong actions.
constexpr std::array<const char*, 4> kAutomationActionNames = {"toggleConnection", "ruleMode", "globalMode",
                                                               "directMode"};

std::optional<kit::GlobalShortcutAction> automation_action(const QString& name) {
  for (std::size_t i = 0; i < kAutomationActionNames.size(); ++i)
    if (name == QLatin1String(kAutomationActionNames[i])) return kit::kAllGlobalShortcutActions[i];
  return std::nullopt;
}

// The key's letter, lower case: "c" for Ctrl+Alt+C.
QString automation_key_name(kit::GlobalShortcutKey key) {
  return QString::fromStdString(kit::display_title(key)).right(1).toLower();
}

// Works backwards by comparing the name of each key with the one asked for. The comparison is
// case-sensitive, so "c" finds a key and "C" does not.
std::optional<kit::GlobalShortcutKey> automation_key(const QString& name) {
  for (const auto key : kit::kAllGlobalShortcutKeys)
    if (automation_key_name(key) == name) return key;
  return std::nullopt;
}

}  // namespace

AutomationController::AutomationController(GlobalShortcuts* shortcuts, AutomationNotifications* notifications,
                                           CurrentSubscription currentSubscription, QObject* parent)
    : QObject(parent),
      shortcuts_(shortcuts),
      notifications_(notifications),
      currentSubscription_(std::move(currentSubscription)) {
  // setShortcutsEnabled and assignShortcut emit nothing themselves; the properties learn of saved
  // preferences through this forwarded signal.
  if (shortcuts_) connect(shortcuts_, &GlobalShortcuts::changed, this, &AutomationController::changed);
}

void AutomationController::setShortcutsReachEveryApp(bool reaches) {
  if (reaches == shortcutsReachEveryApp_) return;
  shortcutsReachEveryApp_ = reaches;
  emit changed();
}

bool AutomationController::shortcutsEnabled() const { return shortcuts_ && shortcuts_->preferences().enabled; }

QVariantMap AutomationController::shortcutKeys() const {
  QVariantMap out;
  if (!shortcuts_) return out;
  for (std::size_t i = 0; i < kAutomationActionNames.size(); ++i) {
    const auto& keys = shortcuts_->preferences().keys;
    // An action without a key is left out of the map, not listed with an empty title.
    if (auto it = keys.find(kit::kAllGlobalShortcutActions[i]); it != keys.end())
      out.insert(QLatin1String(kAutomationActionNames[i]), QString::fromStdString(kit::display_title(it->second)));
  }
  return out;
}

QString AutomationController::shortcutState() const {
  if (!shortcuts_) return QStringLiteral("disabled");
  switch (shortcuts_->state()) {
    case GlobalShortcuts::State::active:
      return QStringLiteral("active");
    case GlobalShortcuts::State::conflict:
      return QStringLiteral("conflict");
    // Shares the final return, which also answers for a value outside the enumerators.
    case GlobalShortcuts::State::disabled:
      break;
  }
  return QStringLiteral("disabled");
}

QString AutomationController::conflictKeyTitle() const {
  return shortcuts_ ? QString::fromStdString(shortcuts_->conflictTitle()) : QString();
}

QString AutomationController::shortcutMessage() const { return shortcuts_ ? shortcuts_->messageText() : QString(); }

QVariantList AutomationController::shortcutChoices() const {
  QVariantList out;
  // The "key" text given here is the form assignShortcut takes back, as both sides use
  // automation_key_name.
  for (const auto key : kit::kAllGlobalShortcutKeys)
    out.append(QVariantMap{{QStringLiteral("key"), automation_key_name(key)},
                           {QStringLiteral("title"), QString::fromStdString(kit::display_title(key))}});
  return out;
}

// This is the connection switch alone; the other two kinds have getters of their own.
bool AutomationController::notificationsEnabled() const {
  return notifications_ && notifications_->notificationsEnabled();
}
bool AutomationController::subscriptionNotificationsEnabled() const {
  return notifications_ && notifications_->subscriptionNotificationsEnabled();
}
bool AutomationController::proxySwitchNotificationsEnabled() const {
  return notifications_ && notifications_->proxySwitchNotificationsEnabled();
}

void AutomationController::setShortcutsEnabled(bool enabled) {
  if (!shortcuts_ || shortcuts_->preferences().enabled == enabled) return;
  auto preferences = shortcuts_->preferences();
  preferences.enabled = enabled;
  // The chooser closes before the save, so a changed signal raised during it already finds
  // choosingAction_ empty.
  if (!enabled) choosingAction_.clear();
  shortcuts_->saveShortcutPreferences(preferences);
}

void AutomationController::chooseShortcut(const QString& action) {
  // An unknown action, or absent shortcuts, leaves the empty string, which means that no chooser
  // is open.
  choosingAction_ = shortcuts_ && automation_action(action) ? action : QString();
  emit changed();
}

void AutomationController::closeShortcutChooser() {
  if (choosingAction_.isEmpty()) return;
  choosingAction_.clear();
  emit changed();
}

void AutomationController::assignShortcut(const QString& action, const QString& key) {
  // Both names are resolved before anything changes, so one unknown name leaves the keys as they
  // were and the chooser open.
  const auto chosenAction = automation_action(action);
  const auto chosenKey = automation_key(key);
  if (!shortcuts_ || !chosenAction || !chosenKey) return;
  choosingAction_.clear();
  auto preferences = shortcuts_->preferences();
  preferences.assign(*chosenKey, *chosenAction);
  shortcuts_->saveShortcutPreferences(preferences);
}

void AutomationController::setConnectionNotificationsEnabled(bool enabled) {
  if (!notifications_) return;
  notifications_->setConnectionNotificationsEnabled(enabled);
  emit changed();
}

void AutomationController::setSubscriptionNotificationsEnabled(bool enabled) {
  if (!notifications_) return;
  // Without a callback both halves stay empty, and the notifier posts no alert when the profile is
  // missing.
  std::pair<std::optional<std::string>, std::optional<kit::SubscriptionUsage>> current;
  if (currentSubscription_) current = currentSubscription_();
  notifications_->setSubscriptionNotificationsEnabled(enabled, current.first, current.second);
  emit changed();
}

void AutomationController::setProxySwitchNotificationsEnabled(bool enabled) {
  if (!notifications_) return;
  notifications_->setProxySwitchNotificationsEnabled(enabled);
  emit changed();
}

}  // namespace app
