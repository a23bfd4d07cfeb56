#pragma once

#include <chrono>

#include "kit/stores/routing_resource_store.h"

namespace kit {

// When installed resources are checked again, and how long to wait after
// failed checks. Resources the user provided are never checked or aged.
struct RoutingResourceRefreshPolicy {
  static constexpr std::chrono::hours kCheckInterval = RoutingResourceStore::kUpdatePeriod;  // weekly
  static constexpr std::chrono::hours kNearingExpiry{24 * 25};  // "almost 30 days old"
  static constexpr std::chrono::minutes kFirstRetryDelay{15};
  static constexpr std::chrono::hours kLongestRetryDelay{24};

  // A week after the last update or check.
  static bool isDue(const RoutingResourceRecord& record, Date now);
  // Five days before the record is too old to connect with.
  static bool isNearingExpiry(const RoutingResourceRecord& record, Date now);
  // 15 minutes after the first failure, doubling, at most a day.
  static std::chrono::seconds retryDelay(int consecutiveFailures);
};

}  // namespace kit
