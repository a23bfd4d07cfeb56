/*
 * Picks out the proxy groups that serve as entry points of a profile, and tells whether a selected
 * member is itself a group of an automatic type.
 */
#include "desktop/model/lifecycle/readiness_policy.h"

#include <algorithm>
#include <set>

namespace app {

std::vector<kit::ProxyGroupConfigurationSummary> ProxyConnectionReadinessPolicy::groupsToVerify(
    const kit::ProfileConfigurationSummary& summary) {
  std::set<std::string> named;
  for (const auto& group : summary.proxyGroups) named.insert(group.members.begin(), group.members.end());
  std::vector<kit::ProxyGroupConfigurationSummary> entries;
  for (const auto& group : summary.proxyGroups) {
    // A group that another one lists is reached through it: if A lists B and B lists only nodes, A
    // alone is kept.
    if (!named.count(group.name)) entries.push_back(group);
  }
  // Groups that list each other in a circle leave no entry, so all are returned.
  if (entries.empty()) return summary.proxyGroups;
  return entries;
}

bool ProxyConnectionReadinessPolicy::isAutomaticGroupType(std::string_view type) {
  std::string lower(type);
  // std::tolower is undefined for negative char values, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "url-test" || lower == "fallback" || lower == "load-balance";
}

ProxyConnectionReadinessPolicy::RouteIntent ProxyConnectionReadinessPolicy::routeIntent(
    const std::string& selectedMember, const kit::ProfileConfigurationSummary& summary) {
  RouteIntent intent;
  for (const auto& group : summary.proxyGroups) {
    if (group.name == selectedMember && isAutomaticGroupType(group.type)) {
      intent.behavior = RouteIntent::Behavior::automatic;
      intent.automaticChild = group;
      break;
    }
  }
  return intent;
}

}  // namespace app
