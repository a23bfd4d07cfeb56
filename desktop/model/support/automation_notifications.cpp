/*
 * Decides which user notifications go out and remembers the three switches in the defaults. The
 * constructor reads the switches, and each setter updates the member and the stored value
 * together. Connection and node-switch messages are held back while the application is in front;
 * connection messages also depend on the previous state. Subscription alerts instead pass through
 * a stored record of when each profile and kind was last announced. Texts are localized in the
 * shared post step just before they reach the notifier.
 */
#include "desktop/model/support/automation_notifications.h"

#include <chrono>
#include <map>

#include "desktop/model/language/app_language_controller.h"
#include "kit/policies/subscription_usage_alert.h"

namespace app {
namespace {

// A missing key and a value of another type both read as off, so only a stored true turns a kind
// on.
bool automation_flag(const kit::Defaults& defaults, std::string_view key) {
  const auto value = defaults.object(key);
  return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

// The word becomes part of the stored record key, so changing it would make earlier alerts of that
// kind unknown to the daily limit. The title is the text handed to localization.
struct AutomationAlertKind {
  const char* word;
  const char* title;
};

std::optional<AutomationAlertKind> automation_alert_kind(kit::SubscriptionUsageAlert alert) {
  switch (alert) {
    case kit::SubscriptionUsageAlert::trafficLow: return AutomationAlertKind{"low", "Subscription traffic is running low"};
    case kit::SubscriptionUsageAlert::expiringSoon: return AutomationAlertKind{"expiring", "Subscription expires soon"};
    case kit::SubscriptionUsageAlert::trafficUsedUp:
      return AutomationAlertKind{"exhausted", "Subscription traffic is used up"};
    case kit::SubscriptionUsageAlert::expired: return AutomationAlertKind{"expired", "Subscription has expired"};
    case kit::SubscriptionUsageAlert::normal: return std::nullopt;
  }
  return std::nullopt;
}

// The record is kept as "<profile>|<kind>\t<seconds>" entries; anything
// else reads as an empty record.
std::map<std::string, double> automation_read_record(const kit::Defaults& defaults) {
  std::map<std::string, double> out;
  const auto value = defaults.object(AutomationNotifications::kAlertRecordKey);
  if (!value || !std::holds_alternative<std::vector<std::string>>(*value)) return out;
  for (const auto& entry : std::get<std::vector<std::string>>(*value)) {
    const auto tab = entry.find('\t');
    // One malformed entry discards the entries already read too, so the daily limit starts over
    // for every profile.
    if (tab == std::string::npos) return {};
    char* end = nullptr;
    const double seconds = std::strtod(entry.c_str() + tab + 1, &end);
    // The first test catches a missing number and the second catches text after it: an empty value
    // and "12x" both give an empty record.
    if (end == entry.c_str() + tab + 1 || *end != '\0') return {};
    out[entry.substr(0, tab)] = seconds;
  }
  return out;
}

}  // namespace

// previous_ reads from in_, not from the moved parameter, and this depends on in_ being declared
// before it.
AutomationNotifications::AutomationNotifications(Inputs inputs) : in_(std::move(inputs)), previous_(in_.initialState) {
  connection_ = automation_flag(in_.defaults, kConnectionKey);
  subscription_ = automation_flag(in_.defaults, kSubscriptionKey);
  proxySwitch_ = automation_flag(in_.defaults, kProxySwitchKey);
}

void AutomationNotifications::store(std::string_view key, bool value) { (void)in_.defaults.set(key, value); }

void AutomationNotifications::post(std::string_view identifier, std::string_view title, std::string_view body) {
  in_.notifier.post(UserNotification{std::string(identifier), AppLanguageController::localized(title),
                                     AppLanguageController::localized(body)});
}

// The desktop's notification server asks no permission: a switch turned
// on is on.
void AutomationNotifications::setConnectionNotificationsEnabled(bool on) {
  connection_ = on;
  store(kConnectionKey, on);
}

void AutomationNotifications::setSubscriptionNotificationsEnabled(bool on, const std::optional<std::string>& profileID,
                                                                  const std::optional<kit::SubscriptionUsage>& usage) {
  subscription_ = on;
  store(kSubscriptionKey, on);
  // subscription_ must be set by now, because postSubscriptionAlert returns early while the switch
  // is off.
  if (on) postSubscriptionAlert(profileID, usage);
}

void AutomationNotifications::setProxySwitchNotificationsEnabled(bool on) {
  proxySwitch_ = on;
  store(kProxySwitchKey, on);
}

void AutomationNotifications::postConnectionNotification(TunnelState::Kind state) {
  using K = TunnelState::Kind;
  if (connection_ && !in_.isApplicationActive()) {
    // A disconnect is announced only when it ends a connection: connected, recovering,
    // disconnected posts once at the end, while loading to disconnected or failed to disconnected
    // adds nothing.
    if (state == K::failed)
      post(kConnectionIdentifier, "Corvane needs attention",
           "The connection could not continue. Open Corvane to review the recovery steps.");
    else if (state == K::disconnected && (previous_ == K::connected || previous_ == K::recovering))
      post(kConnectionIdentifier, "Corvane disconnected", "Traffic has returned to the normal network path.");
  }
  // Recorded even when nothing may be posted, so that a disconnect after the switch is turned on,
  // or after the application leaves the front, is judged by the real preceding state.
  previous_ = state;
}

void AutomationNotifications::postProxySwitchNotification(const kit::ProxySwitchEvent& event) {
  if (!proxySwitch_ || in_.isApplicationActive()) return;
  if (event.kind == kit::ProxySwitchEvent::Kind::returnedToPreferred)
    post(kProxySwitchIdentifier, "Back on your preferred node",
         "Your preferred node answers again and carries traffic once more.");
  else
    post(kProxySwitchIdentifier, "Switched to a working node",
         "The node in use stopped answering. Open Corvane to see which node took over.");
}

void AutomationNotifications::postSubscriptionAlert(const std::optional<std::string>& profileID,
                                                    const std::optional<kit::SubscriptionUsage>& usage) {
  // Unlike the other two kinds, this one does not ask whether the application is in front.
  if (!subscription_ || !profileID) return;
  const kit::Date now = in_.scheduler.wall_now();
  const auto alert = kit::SubscriptionUsageAlertPolicy::evaluate(usage, now);
  if (!alert) return;
  const auto kind = automation_alert_kind(*alert);
  if (!kind) return;
  auto record = automation_read_record(in_.defaults);
  const std::string key = *profileID + "|" + kind->word;
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The limit is 86400 seconds, one day, for each profile and kind. An alert sent at 1000000
  // silences the same one at 1086399 and allows it again at 1086400.
  if (const auto it = record.find(key); it != record.end() && seconds - it->second < 86400) return;
  record[key] = seconds;
  std::vector<std::string> kept;
  // Entries of 604800 seconds, seven days, or older are dropped so that the record does not grow
  // without end. That is longer than the daily limit, so pruning cannot bring an alert back early,
  // and the entry just written has age zero and stays.
  for (const auto& [k, at] : record)
    if (seconds - at < 604800) kept.push_back(k + "\t" + std::to_string(at));
  (void)in_.defaults.set(kAlertRecordKey, kept);
  post(kSubscriptionIdentifier, kind->title, "Open Corvane to see your subscription details.");
}

}  // namespace app
