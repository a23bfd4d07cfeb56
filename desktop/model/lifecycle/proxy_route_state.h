#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "desktop/model/lifecycle/failover_policy.h"
#include "kit/policies/proxy_switch_log.h"
#include "kit/values/date.h"
#include "kit/values/proxy_selection.h"

namespace app {

// What the connection model keeps about the proxy groups of the running
// engine: each group's selection mode and preferred member, the selection
// the provider last reported, the readiness bookkeeping the route health
// watches, and the failover recovery. The model owns one and publishes
// changes of it.
struct ProxyRouteState {
  // Non-manual groups only; `manual` is never stored.
  std::map<std::string, kit::ProxySelectionMode> modes;
  std::map<std::string, std::string> preferredMembers;
  std::map<std::string, std::string> messages;
  std::map<std::string, kit::ProxySelectionState> selections;

  std::set<std::string> automaticReadinessGroupNames;
  std::map<std::string, std::string> automaticReadinessChildGroups;
  std::map<std::string, int> automaticRouteFailureCounts;

  ProxyFailoverRecoveryTracker failoverRecoveryTracker{2};
  std::map<std::string, kit::Date> failoverRecoveryScannedAt;
  kit::ProxySwitchLog switchLog;

  std::set<std::string> automaticGroups() const {
    std::set<std::string> out;
    for (const auto& [group, mode] : modes) out.insert(group);
    return out;
  }
  kit::ProxySelectionMode mode(const std::string& group) const {
    auto it = modes.find(group);
    return it == modes.end() ? kit::ProxySelectionMode::manual : it->second;
  }
  std::optional<std::string> selectedMember(const std::string& group) const {
    auto it = selections.find(group);
    return it == selections.end() ? std::nullopt : it->second.selected;
  }
  // What a provider stop or a profile change forgets; modes and preferred
  // members survive.
  void resetRuntime() {
    selections.clear();
    messages.clear();
    automaticReadinessGroupNames.clear();
    automaticReadinessChildGroups.clear();
    automaticRouteFailureCounts.clear();
    failoverRecoveryTracker.resetAll();
    failoverRecoveryScannedAt.clear();
  }
};

}  // namespace app
