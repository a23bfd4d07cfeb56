#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/model/platform/platform_services.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/tunnel/tunnel_state.h"
#include "kit/core/defaults.h"
#include "kit/policies/proxy_switch_log.h"
#include "kit/values/active_profile.h"

namespace app {

// The optional user notifications: the connection failed or ended after
// being up, the active profile's subscription needs attention (at most
// once a day per profile and kind), and a group switched nodes by itself.
// Each kind has its own switch, off until the user turns it on, kept in
// the defaults. The texts are fixed sentences without names or figures.
class AutomationNotifications {
 public:
  static constexpr std::string_view kConnectionKey = "Corvane.ConnectionNotificationsEnabled";
  static constexpr std::string_view kSubscriptionKey = "Corvane.SubscriptionNotificationsEnabled";
  static constexpr std::string_view kProxySwitchKey = "Corvane.ProxySwitchNotificationsEnabled";
  static constexpr std::string_view kAlertRecordKey = "Corvane.SubscriptionAlertLastSent";
  static constexpr std::string_view kConnectionIdentifier = "Corvane.ConnectionAttention";
  static constexpr std::string_view kSubscriptionIdentifier = "Corvane.SubscriptionAttention";
  static constexpr std::string_view kProxySwitchIdentifier = "Corvane.ProxySwitch";

  struct Inputs {
    Scheduler& scheduler;  // the wall clock of the once-a-day rule
    kit::Defaults& defaults;
    UserNotifier& notifier;
    // Whether the application is in front (connection and switch
    // notifications are for when it is not).
    std::function<bool()> isApplicationActive = [] { return false; };
    TunnelState::Kind initialState = TunnelState::Kind::loading;
  };

  explicit AutomationNotifications(Inputs inputs);

  bool notificationsEnabled() const { return connection_; }
  bool subscriptionNotificationsEnabled() const { return subscription_; }
  bool proxySwitchNotificationsEnabled() const { return proxySwitch_; }

  void setConnectionNotificationsEnabled(bool on);
  // Turning it on evaluates the current usage at once.
  void setSubscriptionNotificationsEnabled(bool on, const std::optional<std::string>& profileID = std::nullopt,
                                           const std::optional<kit::SubscriptionUsage>& usage = std::nullopt);
  void setProxySwitchNotificationsEnabled(bool on);

  // Every state the tunnel takes.
  void postConnectionNotification(TunnelState::Kind state);
  // The active profile's identifier and its subscription's usage.
  void postSubscriptionAlert(const std::optional<std::string>& profileID,
                             const std::optional<kit::SubscriptionUsage>& usage);
  void postProxySwitchNotification(const kit::ProxySwitchEvent& event);

 private:
  void store(std::string_view key, bool value);
  void post(std::string_view identifier, std::string_view title, std::string_view body);

  Inputs in_;
  bool connection_ = false;
  bool subscription_ = false;
  bool proxySwitch_ = false;
  TunnelState::Kind previous_;
};

}  // namespace app
