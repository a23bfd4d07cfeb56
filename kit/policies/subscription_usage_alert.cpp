/*
 * Turns a usage report into one alert by testing conditions in order of urgency, the first match
 * winning. Separately, it steps the update state from event to event, returning a new value and
 * leaving the old one unchanged.
 */
#include "kit/policies/subscription_usage_alert.h"

namespace kit {

std::optional<SubscriptionUsageAlert> SubscriptionUsageAlertPolicy::evaluate(const std::optional<SubscriptionUsage>& usage,
                                                                            Date now) {
  if (!usage) return std::nullopt;
  if (usage->expiresAt && *usage->expiresAt <= now) return SubscriptionUsageAlert::expired;
  auto remaining = usage->remainingBytes();
  // A total that is missing or 0 raises no traffic alert.
  if (remaining && *remaining == 0 && usage->totalBytes && *usage->totalBytes > 0)
    return SubscriptionUsageAlert::trafficUsedUp;
  // The expiry is still ahead here, and exactly three days left counts as soon.
  if (usage->expiresAt && *usage->expiresAt - now <= std::chrono::days(kExpiringSoonDays))
    return SubscriptionUsageAlert::expiringSoon;
  // Of 1000 bytes, 99 left is low but 100 is not.
  if (remaining && usage->totalBytes && *usage->totalBytes > 0 &&
      static_cast<double>(*remaining) < kLowFraction * static_cast<double>(*usage->totalBytes))
    return SubscriptionUsageAlert::trafficLow;
  return SubscriptionUsageAlert::normal;
}

UpdateAvailability UpdateAvailability::applying(Event event, std::string foundVersion) const {
  switch (event) {
    case Event::checkStarted:
      // A known update stays shown while checking again.
      if (state == State::available) return *this;
      return {State::checking, {}};
    case Event::foundUpdate: return {State::available, std::move(foundVersion)};
    case Event::noUpdate: return {State::upToDate, {}};
    // A failure matters only while checking; a known update keeps its version.
    case Event::checkFailed: return state == State::checking ? UpdateAvailability{State::unknown, {}} : *this;
    case Event::dismissed: return state == State::available ? UpdateAvailability{State::upToDate, {}} : *this;
  }
  return *this;
}

}  // namespace kit
