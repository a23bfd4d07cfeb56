/*
 * Passes each call on to the selection model, the latency model or the runtime resources of one
 * TunnelManager and keeps no state of its own. The two task methods do nothing until they are
 * awaited. The store methods finish before they return and hand back the store's own result, once
 * the checks made here have passed.
 */
#include "desktop/model/selection/model_proxy_selection_services.h"

#include <algorithm>

#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

Task<kit::Result<kit::ProxySelectionState>> ModelProxySelectionServices::runAutomaticRouteSelection(
    const kit::ProxyGroupConfigurationSummary& group, ProviderMessageClient& client,
    std::optional<std::string> preferred) {
  // The selection model keeps its own copies: the caller's values may go
  // while it suspends.
  auto task = model_.selection().runAutomaticRouteSelection(group, client, std::move(preferred));
  co_return co_await std::move(task);
}

// Completes without suspending; the latency model publishes the figures before this returns.
void ModelProxySelectionServices::recordLatencyMeasurements(const kit::ProxyLatencyState& state,
                                                            const std::string& group) {
  model_.latency().recordLatencyMeasurements(state, group);
}

Task<void> ModelProxySelectionServices::requestProxySelection(std::string group, std::string member) {
  // The selection model takes an optional member; a call through here always names one.
  std::optional<std::string> chosen(std::move(member));
  auto task = model_.selection().requestProxySelection(std::move(group), std::move(chosen));
  co_await std::move(task);
}

kit::Result<void> ModelProxySelectionServices::recordVerifiedSelection(const kit::ProxySelectionState& state,
                                                                       const std::string& group,
                                                                       const std::string& profileYAML) {
  // A state with no selected member counts as success and leaves the stored selection as it was.
  if (!state.selected) return kit::ok();
  return model_.runtimeResources().recordSelection(profileYAML, group, *state.selected);
}

kit::Result<void> ModelProxySelectionServices::recordUserSelection(const std::string& group, const std::string& member,
                                                                   const std::vector<std::string>& allowedMembers,
                                                                   const std::string& profileYAML) {
  // Compared before the store is touched, by exact spelling: with members A and B, asking for C or
  // for a lowercase b answers memberNotAllowed and writes nothing.
  if (std::find(allowedMembers.begin(), allowedMembers.end(), member) == allowedMembers.end()) {
    return kit::make_error("memberNotAllowed", "The member is not one of the group's members.");
  }
  return model_.runtimeResources().recordUserSelection(profileYAML, group, member);
}

kit::Result<kit::ProxySelections> ModelProxySelectionServices::userSelections(const std::string& profileYAML) {
  return model_.runtimeResources().storedUserSelections(profileYAML);
}

}  // namespace app
