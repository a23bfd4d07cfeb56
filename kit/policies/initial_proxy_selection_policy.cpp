/*
 * Filters stored group selections against the current profile and tells a profile's own routes
 * from built-in policies, without keeping any state.
 */
#include "kit/policies/initial_proxy_selection_policy.h"

#include <algorithm>
#include <array>

namespace kit {

ProxySelections InitialProxySelectionPolicy::selections(const ProxySelections& persisted,
                                                        const ProfileConfigurationSummary& summary) {
  ProxySelections out;
  for (const auto& group : summary.proxyGroups) {
    auto saved = persisted.find(group.name);
    if (saved == persisted.end()) continue;
    const bool configured = std::find(group.members.begin(), group.members.end(), saved->second) != group.members.end();
    // With members {"a"} and "b" stored, the entry is dropped, unless the group has providers,
    // whose nodes are not listed in the summary.
    if (configured || !group.providers.empty()) out.emplace(group.name, saved->second);
  }
  return out;
}

bool InitialProxySelectionPolicy::isRouteCandidate(std::string_view member) {
  static constexpr std::array<std::string_view, 5> kBuiltIn = {"DIRECT", "REJECT", "REJECT-DROP", "PASS",
                                                               "COMPATIBLE"};
  // The match is exact and case-sensitive: "direct" counts as a route.
  return !member.empty() && std::find(kBuiltIn.begin(), kBuiltIn.end(), member) == kBuiltIn.end();
}

}  // namespace kit
