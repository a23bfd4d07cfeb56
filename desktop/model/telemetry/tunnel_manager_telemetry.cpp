// The model's services of telemetry and traffic statistics: polling runs
// in the telemetry model, the ledger in the statistics model; this file
// joins them and keeps the switch and its preference.
#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/route_recovery_step.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

// A failover group that passed route health may go back to its preferred
// member; the scan decides from the group's mode, and does nothing for a
// group the active profile no longer has.
Task<void> return_to_preferred_after_health(TunnelManager& model, std::string group, ProviderMessageClient& client) {
  const auto& summary = model.activeProfileSummary();
  if (!summary) co_return;
  for (const auto& candidate : summary->proxyGroups) {
    if (candidate.name != group) continue;
    auto scan = model.runFailoverRecoveryScan(candidate, client, model.scheduler().wall_now());
    co_await scan;
    co_return;
  }
}

}  // namespace

void TunnelManager::wireTelemetryFeatures() {
  // Hot switches and automatic route selection verify traffic with the
  // connection-quality probe.
  selection_->checkConnectionQuality = [this] { return checkConnectionQuality(); };
  selection_->checkConnectionQualityStatus = [this](Duration timeout) { return checkConnectionQuality(timeout); };
  telemetry_->statisticsEnabled = [this] { return isTrafficStatisticsEnabled_; };
  telemetry_->snapshotApplied = [this](const kit::NetworkTelemetrySnapshot& snapshot, kit::Date at) {
    statistics_->ingest(snapshot, at);
    // Traffic may have moved a group the engine chooses for (a failed
    // connect leaves a dead fallback member).
    selection_->rereadEngineChosenGroups(scheduler_.now()).detach();
  };
  telemetry_->pollingStopped = [this](kit::Date at) { statistics_->save(at, true); };
  telemetry_->recoveryStep = [this](std::string group, ProviderMessageClient& client) {
    return runRouteRecoveryStep(*this, std::move(group), client);
  };
  telemetry_->failoverReturn = [this](std::string group, ProviderMessageClient& client) {
    return return_to_preferred_after_health(*this, std::move(group), client);
  };
}

void TunnelManager::startTelemetryPollingIfNeeded() { telemetry_->startTelemetryPollingIfNeeded(); }

void TunnelManager::stopTelemetryPolling() { telemetry_->stopTelemetryPolling(); }

bool TunnelManager::isTelemetryPolling() const { return telemetry_->isPolling(); }

void TunnelManager::setTrafficStatisticsEnabled(bool enabled) {
  if (!enabled) statistics_->save(scheduler_.wall_now(), true);
  isTrafficStatisticsEnabled_ = enabled;
  emit preferencesChanged();
  (void)userDefaults_.set("trafficStatisticsEnabled", kit::DefaultsValue(enabled));
  statistics_->resetAccumulator(scheduler_.wall_now());
  telemetry_->restartTelemetryPolling();
}

Task<void> TunnelManager::awaitTrafficStatisticsSave(Duration timeout) {
  if (!isTrafficStatisticsEnabled_) co_return;
  // The sample and the time limit race; whichever ends first ends the wait.
  OneShot<bool> done;
  auto fetch = [](TunnelManager* self, OneShot<bool> done) -> Task<void> {
    auto alive = self->alive_;
    auto client = ProviderMessageClient::withLimit(*self, ProviderMessageClient::kTelemetryLimit);
    auto snapshot = co_await client.telemetry(TelemetryModel::kMaximumConnections);
    if (*alive && snapshot.ok()) self->statistics_->ingest(*snapshot, self->scheduler_.wall_now());
    done.complete(true);
  };
  fetch(this, done).detach();
  auto limit = scheduler_.schedule(timeout, [done] { done.complete(false); });
  auto wait = done.wait();
  co_await wait;
  scheduler_.cancel(limit);
}

}  // namespace app
