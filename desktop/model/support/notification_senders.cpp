/*
 * Turns tunnel signals into notifications, remembering the last state kind and usage so that a
 * repeat posts nothing; proxy switches pass straight through.
 */
#include "desktop/model/support/notification_senders.h"

#include "desktop/model/support/automation_notifications.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

// lastState_ starts at the current kind, so the state found at construction is not announced.
NotificationSenders::NotificationSenders(TunnelManager& tunnel, AutomationNotifications& notifications,
                                         QObject* parent)
    : QObject(parent), tunnel_(tunnel), notifications_(notifications), lastState_(tunnel.state().kind) {
  connect(&tunnel_, &TunnelManager::stateChanged, this, &NotificationSenders::stateChanged);
  connect(&tunnel_, &TunnelManager::proxySwitched, this,
          [this](const std::string& group, const std::string& from, const std::string& to) {
            notifications_.postProxySwitchNotification(
                {kit::ProxySwitchEvent::Kind::switchedAway, group, from, to, kit::now_date()});
          });
  connect(&tunnel_, &TunnelManager::sessionChanged, this, &NotificationSenders::usageChanged);
  // Picks up usage that was there before the connection was made; with none, it equals the empty
  // lastUsage_ and nothing is posted.
  usageChanged();
}

void NotificationSenders::stateChanged() {
  const auto kind = tunnel_.state().kind;
  if (kind == lastState_) return;
  lastState_ = kind;
  notifications_.postConnectionNotification(kind);
}

void NotificationSenders::usageChanged() {
  const auto& profile = tunnel_.activeProfile();
  std::optional<kit::SubscriptionUsage> usage;
  if (profile && profile->subscription) usage = profile->subscription->usage;
  // Losing the usage is a change too, passed on as an empty value.
  if (usage == lastUsage_) return;
  lastUsage_ = usage;
  notifications_.postSubscriptionAlert(profile ? std::optional<std::string>(profile->name) : std::nullopt, usage);
}

}  // namespace app
