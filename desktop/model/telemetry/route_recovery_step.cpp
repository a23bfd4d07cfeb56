#include "desktop/model/telemetry/route_recovery_step.h"

#include <QPointer>

#include <algorithm>
#include <optional>

#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/tunnel/tunnel_manager.h"
#include "kit/policies/proxy_connection_readiness_policy.h"

namespace app {
namespace {

constexpr std::uint32_t kChildRescanTimeoutMs = 10000;

bool is_cancellation(const kit::Error& error) { return error.code == tunnel_errors::cancelled().code; }

void log_unavailable() { TunnelManager::log().error("stage=automaticRouteHealth recoveryScan unavailable"); }

// The child's members are measured again; figures with a delay reach the
// latency index, so the child's own choice sees the members that answer.
// An answer in which nobody answers is not recorded: it would only wipe
// the figures the child still has.
Task<RouteRecoveryOutcome> rescan_child_group(TunnelManager& model, std::string child, ProviderMessageClient& client) {
  QPointer<TunnelManager> alive(&model);
  std::string url = model.selection().checkURL(child);
  auto measured = co_await client.latency(child, std::move(url), kChildRescanTimeoutMs);
  if (!alive) co_return RouteRecoveryOutcome::cancelled;
  if (!measured.ok()) {
    if (is_cancellation(measured.error())) co_return RouteRecoveryOutcome::cancelled;
    log_unavailable();
    co_return RouteRecoveryOutcome::taken;
  }
  const auto responsive = std::count_if(measured->results.begin(), measured->results.end(),
                                        [](const kit::ProxyLatencyResult& r) { return r.delayMilliseconds.has_value(); });
  if (responsive == 0) {
    log_unavailable();
    co_return RouteRecoveryOutcome::taken;
  }
  model.proxySelection().recordLatencyMeasurements(*measured, child);
  TunnelManager::log().info("stage=automaticRouteHealth childRescan responsive=" + std::to_string(responsive));
  co_return RouteRecoveryOutcome::taken;
}

// The application picks the group's member anew. The member left is read
// before the selection starts: other work on the main thread may change
// the stored selection while the members are measured.
Task<RouteRecoveryOutcome> reselect_member(TunnelManager& model, std::string group, ProviderMessageClient& client) {
  QPointer<TunnelManager> alive(&model);
  std::optional<kit::ProxyGroupConfigurationSummary> summary;
  if (const auto& profile = model.activeProfileSummary()) {
    auto found = std::find_if(profile->proxyGroups.begin(), profile->proxyGroups.end(),
                              [&](const kit::ProxyGroupConfigurationSummary& g) { return g.name == group; });
    if (found != profile->proxyGroups.end()) summary = *found;
  }
  if (!summary) {
    log_unavailable();
    co_return RouteRecoveryOutcome::taken;
  }
  const auto& routes = model.routeState();
  const std::optional<std::string> left = routes.selectedMember(group);
  std::optional<std::string> preferred;
  if (model.proxySelectionMode(group) == kit::ProxySelectionMode::failover) {
    if (auto it = routes.preferredMembers.find(group); it != routes.preferredMembers.end()) preferred = it->second;
  }

  auto selecting = model.proxySelection().runAutomaticRouteSelection(*summary, client, std::move(preferred));
  auto selected = co_await selecting;
  if (!alive) co_return RouteRecoveryOutcome::cancelled;
  if (!selected.ok()) {
    if (is_cancellation(selected.error())) co_return RouteRecoveryOutcome::cancelled;
    log_unavailable();
    co_return RouteRecoveryOutcome::taken;
  }
  model.selection().setProxySelectionMessage(group, std::nullopt);
  TunnelManager::log().info("stage=automaticRouteHealth explicitReselection success");

  const auto& picked = selected->selected;
  if (!picked || left == picked) co_return RouteRecoveryOutcome::taken;
  // No member left is recorded as an empty one: nothing to close then.
  auto from = left.value_or(std::string());
  auto to = *picked;
  auto recording = model.recordAutomaticSwitch(std::move(group), std::move(from), std::move(to),
                                               kit::ProxySwitchEvent::Kind::switchedAway,
                                               model.scheduler().wall_now());
  co_await recording;
  co_return RouteRecoveryOutcome::taken;
}

}  // namespace

Task<RouteRecoveryOutcome> runRouteRecoveryStep(TunnelManager& model, std::string group,
                                                ProviderMessageClient& client) {
  // The child is read now, not when the pass began: a readiness check may
  // have found one meanwhile. A child group always wins.
  const auto& children = model.selection().automaticReadinessChildGroups();
  if (auto it = children.find(group); it != children.end()) {
    auto child = it->second;
    auto rescan = rescan_child_group(model, std::move(child), client);
    co_return co_await rescan;
  }
  if (!model.selection().automaticProxySelectionGroups().count(group)) co_return RouteRecoveryOutcome::notApplicable;
  auto reselect = reselect_member(model, std::move(group), client);
  co_return co_await reselect;
}

}  // namespace app
