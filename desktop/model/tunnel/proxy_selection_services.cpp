/*
 * Picks a proxy group's member by measured delay and keeps the selections that were verified or
 * made by the user. The automatic run takes delays from the provider client, ranks them here, then
 * has the client select the winner. The other methods sit on a store under root_; with no root_
 * they succeed, writing nothing or answering an empty set.
 */
#include "desktop/model/tunnel/proxy_selection_services.h"

#include "desktop/model/lifecycle/failover_policy.h"
#include "desktop/model/lifecycle/readiness_policy.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/stores/runtime_policy_stores.h"

namespace app {

Task<kit::Result<kit::ProxySelectionState>> ProviderProxySelectionServices::runAutomaticRouteSelection(
    const kit::ProxyGroupConfigurationSummary& group, ProviderMessageClient& client,
    std::optional<std::string> preferred) {
  auto name = group.name;
  auto url = std::string(ProxyConnectionReadinessPolicy::requiredExternalProbeURLString);
  auto measured = co_await client.latency(name, std::move(url), 10000);
  if (!measured.ok()) co_return std::move(measured).error();
  // The fastest member that answered; among equal delays the earlier
  // candidate, so the preferred member wins a tie.
  std::optional<std::string> best;
  std::uint32_t bestDelay = 0;
  // Candidates drive the outer loop and the comparison below is strict, so order settles ties:
  // with A and B both at 40 and B listed first, A cannot replace B.
  for (const auto& candidate : ProxyFailoverPolicy::orderedCandidates(group.members, preferred)) {
    for (const auto& result : measured->results) {
      if (result.member != candidate || !result.delayMilliseconds) continue;
      // The test on best lets the first answer in: bestDelay starts at 0, and no unsigned delay is
      // below that.
      if (!best || *result.delayMilliseconds < bestDelay) {
        best = candidate;
        bestDelay = *result.delayMilliseconds;
      }
    }
  }
  // Returning before any select leaves the group's current member as it was.
  if (!best) co_return tunnel_errors::noResponsiveProxy();
  auto member = *best;
  auto selected = co_await client.select(name, member);
  if (!selected.ok()) co_return std::move(selected).error();
  // A successful reply is not enough: the returned state must name the member asked for.
  if (selected->selected != member) co_return tunnel_errors::providerSelectorUnavailable();
  co_return std::move(*selected);
}

kit::Result<void> ProviderProxySelectionServices::recordVerifiedSelection(const kit::ProxySelectionState& state,
                                                                          const std::string& group,
                                                                          const std::string& profileYAML) {
  if (!root_ || !state.selected) return kit::ok();
  return kit::ProxySelectionStore(*root_).record(kit::ProxySelectionStore::Kind::verified, profileYAML, group,
                                                 *state.selected);
}

kit::Result<void> ProviderProxySelectionServices::recordUserSelection(const std::string& group,
                                                                      const std::string& member,
                                                                      const std::vector<std::string>& allowedMembers,
                                                                      const std::string& profileYAML) {
  if (!root_) return kit::ok();
  // The check comes before the store is touched, so a refused member leaves the stored selection
  // alone.
  if (std::find(allowedMembers.begin(), allowedMembers.end(), member) == allowedMembers.end()) {
    return kit::make_error("memberNotAllowed", "The member is not one of the group's members.");
  }
  return kit::ProxySelectionStore(*root_).record(kit::ProxySelectionStore::Kind::user, profileYAML, group, member);
}

kit::Result<kit::ProxySelections> ProviderProxySelectionServices::userSelections(const std::string& profileYAML) {
  if (!root_) return kit::ProxySelections{};
  return kit::ProxySelectionStore(*root_).load(kit::ProxySelectionStore::Kind::user, profileYAML);
}

}  // namespace app
