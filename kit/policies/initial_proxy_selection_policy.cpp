#include "kit/policies/initial_proxy_selection_policy.h"

#include <algorithm>

namespace kit {

ProxySelections InitialProxySelectionPolicy::selections(const ProxySelections& persisted,
                                                        const ProfileConfigurationSummary& summary) {
  ProxySelections out;
  for (const auto& group : summary.proxyGroups) {
    auto saved = persisted.find(group.name);
    if (saved == persisted.end()) continue;
    const bool configured = std::find(group.members.begin(), group.members.end(), saved->second) != group.members.end();
    if (configured || !group.providers.empty()) out.emplace(group.name, saved->second);
  }
  return out;
}

}  // namespace kit
