#pragma once

#include <vector>

#include "kit/values/bypass_policy.h"
#include "kit/values/custom_rule.h"
#include "kit/values/date.h"

namespace kit {

// The user's own rules as the folder sync carries them between computers:
// the custom rules, the bypass policy, and when either last changed on the
// computer that wrote them (the later change wins a sync).
struct CloudSyncUserRulesSnapshot {
  std::vector<CustomRule> customRules;
  BypassPolicy bypassPolicy;
  Date changedAt{};

  // Same rules and policy, whenever they were made.
  bool hasSameRules(const CloudSyncUserRulesSnapshot& other) const {
    return customRules == other.customRules && bypassPolicy == other.bypassPolicy;
  }
  bool operator==(const CloudSyncUserRulesSnapshot&) const = default;
};

}  // namespace kit
