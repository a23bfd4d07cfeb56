#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kit/values/active_profile.h"

namespace app {

class AutomationNotifications;
class GlobalShortcuts;

// What the settings' automation section reads and writes: the global
// shortcuts (on or off, each action's key, whether the desktop took them
// all or refused one) with the chooser of the twelve keys, and the three
// notification switches. Either part may be absent (no shortcut support,
// no notifier): its names then read as off.
class AutomationController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shortcutsEnabled READ shortcutsEnabled NOTIFY changed)
  Q_PROPERTY(QVariantMap shortcutKeys READ shortcutKeys NOTIFY changed)
  Q_PROPERTY(QString shortcutState READ shortcutState NOTIFY changed)
  Q_PROPERTY(QString conflictKeyTitle READ conflictKeyTitle NOTIFY changed)
  Q_PROPERTY(QString shortcutMessage READ shortcutMessage NOTIFY changed)
  Q_PROPERTY(bool shortcutsReachEveryApp READ shortcutsReachEveryApp NOTIFY changed)
  Q_PROPERTY(QVariantList shortcutChoices READ shortcutChoices CONSTANT)
  Q_PROPERTY(QString choosingAction READ choosingAction NOTIFY changed)
  Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY changed)
  Q_PROPERTY(QString notificationPermission READ notificationPermission CONSTANT)
  Q_PROPERTY(bool subscriptionNotificationsEnabled READ subscriptionNotificationsEnabled NOTIFY changed)
  Q_PROPERTY(bool proxySwitchNotificationsEnabled READ proxySwitchNotificationsEnabled NOTIFY changed)

 public:
  // The active profile's name and its subscription's usage, evaluated
  // when subscription alerts are turned on.
  using CurrentSubscription =
      std::function<std::pair<std::optional<std::string>, std::optional<kit::SubscriptionUsage>>()>;

  AutomationController(GlobalShortcuts* shortcuts, AutomationNotifications* notifications,
                       CurrentSubscription currentSubscription = {}, QObject* parent = nullptr);

  bool shortcutsEnabled() const;
  // Action raw name ("toggleConnection", "ruleMode", "globalMode",
  // "directMode") -> its key's title ("Ctrl+Alt+C").
  QVariantMap shortcutKeys() const;
  // "disabled", "active" or "conflict".
  QString shortcutState() const;
  QString conflictKeyTitle() const;
  QString shortcutMessage() const;
  // Whether the registered keys work whatever app is in front; false in
  // a session whose key grabs see only some apps (Wayland), which the
  // settings then say.
  bool shortcutsReachEveryApp() const { return shortcutsReachEveryApp_; }
  void setShortcutsReachEveryApp(bool reaches);
  // The twelve keys in order: {key: "c", title: "Ctrl+Alt+C"}.
  QVariantList shortcutChoices() const;
  // The action whose key chooser is open, or "".
  QString choosingAction() const { return choosingAction_; }
  bool notificationsEnabled() const;
  // The desktop's notification server asks no permission.
  QString notificationPermission() const { return QStringLiteral("authorized"); }
  bool subscriptionNotificationsEnabled() const;
  bool proxySwitchNotificationsEnabled() const;

  Q_INVOKABLE void setShortcutsEnabled(bool enabled);
  // Opens the key chooser for an action (an unknown action closes it).
  Q_INVOKABLE void chooseShortcut(const QString& action);
  Q_INVOKABLE void closeShortcutChooser();
  // Gives the action the key (the action holding it takes the old one)
  // and registers all four again; the chooser closes. Unknown names are
  // ignored.
  Q_INVOKABLE void assignShortcut(const QString& action, const QString& key);
  Q_INVOKABLE void setConnectionNotificationsEnabled(bool enabled);
  Q_INVOKABLE void setSubscriptionNotificationsEnabled(bool enabled);
  Q_INVOKABLE void setProxySwitchNotificationsEnabled(bool enabled);

 signals:
  void changed();

 private:
  GlobalShortcuts* shortcuts_;
  AutomationNotifications* notifications_;
  CurrentSubscription currentSubscription_;
  QString choosingAction_;
  bool shortcutsReachEveryApp_ = true;
};

}  // namespace app
