#pragma once

#include <optional>

#include "kit/values/active_profile.h"

namespace kit {

// What a subscription's reported usage calls for.
enum class SubscriptionUsageAlert : std::uint8_t { normal, trafficLow, expiringSoon, trafficUsedUp, expired };

// None without usage. Expired and used-up come first, then expiring within
// kExpiringSoonDays, then traffic low (under kLowFraction of the total left).
struct SubscriptionUsageAlertPolicy {
  static constexpr int kExpiringSoonDays = 3;
  static constexpr double kLowFraction = 0.1;
  static std::optional<SubscriptionUsageAlert> evaluate(const std::optional<SubscriptionUsage>& usage, Date now);
};

// Software update availability, driven by events.
struct UpdateAvailability {
  enum class State : std::uint8_t { unknown, checking, upToDate, available };
  enum class Event : std::uint8_t { checkStarted, foundUpdate, noUpdate, checkFailed, dismissed };

  State state = State::unknown;
  std::string version;  // for available

  // The next state; foundUpdate carries its version.
  UpdateAvailability applying(Event event, std::string foundVersion = {}) const;
  bool operator==(const UpdateAvailability&) const = default;
};

}  // namespace kit
