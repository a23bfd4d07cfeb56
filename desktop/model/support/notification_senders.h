#pragma once

#include <QObject>

#include <optional>

#include "desktop/model/tunnel/tunnel_state.h"
#include "kit/values/active_profile.h"

namespace app {

class AutomationNotifications;
class TunnelManager;

// Hands the model's changes to the automation notifications: every state
// the tunnel moves to (a state republished with a new text is the same
// state: one failure is one notification), every node switch a group made by itself, and the
// active profile's subscription usage whenever it changes (the profile's
// name keys the once-a-day record). Whether anything is posted is the
// notifications' own rule.
class NotificationSenders : public QObject {
 public:
  NotificationSenders(TunnelManager& tunnel, AutomationNotifications& notifications, QObject* parent = nullptr);

 private:
  void stateChanged();
  void usageChanged();

  TunnelManager& tunnel_;
  AutomationNotifications& notifications_;
  TunnelState::Kind lastState_;
  std::optional<kit::SubscriptionUsage> lastUsage_;
};

}  // namespace app
