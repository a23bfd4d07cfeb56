#pragma once

#include <QObject>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "desktop/model/platform/runtime_environment_controller.h"
#include "desktop/model/runtime/cancellation.h"
#include "desktop/model/runtime/task.h"
#include "desktop/model/runtime/task_scope.h"
#include "desktop/model/telemetry/route_recovery_step.h"
#include "desktop/model/telemetry/telemetry_schedule.h"
#include "desktop/model/telemetry/traffic_history.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/values/date.h"
#include "kit/values/telemetry.h"

namespace app {

class TunnelManager;
class ProxySelectionModel;
class ProxyLatencyModel;

// Live traffic numbers and the watch over automatic routes while the
// tunnel is up. Views declare a demand under a source key; the demands
// pick one cadence for the single polling task, whose steps fetch a
// telemetry snapshot, run a route-health pass, or both. The same model
// follows sleep, wake and network changes: a wake opens a 20 s grace
// period in which route failures do not lead to a reconnect, and three
// provider messages in a row without an answer let the recovery policy
// reconnect the provider.
class TelemetryModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint16_t kMaximumConnections = 50;
  static constexpr std::uint32_t kRouteProbeTimeoutMs = 3500;
  static constexpr int kRouteAttempts = 8;
  static constexpr std::int64_t kWakeGracePeriodSeconds = 20;
  static constexpr std::int64_t kUnresponsiveMessagesBeforeRecovery = 3;

  TelemetryModel(TunnelManager& model, ProxySelectionModel& selection, ProxyLatencyModel& latency,
                 QObject* parent = nullptr);
  ~TelemetryModel() override;

  // ----- demand and polling -----
  void setTelemetryDemand(TelemetryDemand demand, const std::string& source);
  bool isRealtimeTelemetryPreferred() const { return isRealtimeTelemetryPreferred_; }
  bool isBackgroundTelemetryPreferred() const { return isBackgroundTelemetryPreferred_; }
  // The cadence the demands and the statistics switch give now.
  TelemetryCadence preferredCadence() const;
  void startTelemetryPollingIfNeeded();
  void stopTelemetryPolling();
  // Restarts the polling task with the cadence of the moment.
  void restartTelemetryPolling();
  bool isPolling() const { return polling_.has_value(); }
  std::optional<TelemetryCadence> pollingCadence() const { return pollingCadence_; }
  Task<void> refreshTelemetry();

  // ----- the latest snapshot -----
  const kit::NetworkTelemetrySnapshot& snapshot() const { return snapshot_; }
  // The rates of the last half minute; updated just before each snapshot
  // is published, so a view redrawing on `snapshotChanged` sees both.
  const TrafficHistory& history() const { return history_; }
  // One step without suspension: history, publication, statistics, the
  // menu-bar rates, then the members automatic groups lead to. The rates
  // every view shows are the growth of the engine's byte counters since
  // the previous snapshot over the time between them (1 s to 15 s apart),
  // so they agree with the totals and count connections that came and went
  // between two polls; otherwise the engine's rate of its last second.
  void applyTelemetrySnapshot(kit::NetworkTelemetrySnapshot snapshot);
  // The empty snapshot and history of a stopped provider.
  void clearSnapshot();
  // The node behind `group` in the connections' chains (outermost group
  // first, "→" or "->" between hops): the last hop of the first chain that
  // runs through the group; none when no chain does.
  static std::optional<std::string> leafThroughGroup(const std::string& group, const std::vector<std::string>& chains);

  // ----- runtime environment -----
  void handleRuntimeEnvironmentEvent(RuntimeEnvironmentEvent event);
  bool isSystemSleeping() const { return isSystemSleeping_; }
  bool isInGracePeriod() const;
  const std::optional<kit::Date>& lastNetworkRecoveryReconnectAt() const { return lastNetworkRecoveryReconnectAt_; }
  // After a failed telemetry fetch: three unanswered messages in a row let
  // the recovery policy reconnect the provider.
  void handleUnresponsiveProvider();

  // ----- route health -----
  Task<void> runAutomaticRouteHealth();

  // ----- what other features plug in -----
  // Every applied snapshot (the traffic statistics).
  std::function<void(const kit::NetworkTelemetrySnapshot&, kit::Date)> snapshotApplied;
  // Polling stopped: the statistics save at once.
  std::function<void(kit::Date)> pollingStopped;
  // The menu bar's rate display: every applied snapshot's upload and
  // download rate, zeros when polling stops.
  std::function<void(std::uint64_t upload, std::uint64_t download)> menuBarRates;
  // Whether the traffic statistics want the slow cadence.
  std::function<bool()> statisticsEnabled;
  // The recovery step of a failing automatic group, with the pass's
  // client (none applies when absent).
  std::function<Task<RouteRecoveryOutcome>(std::string group, ProviderMessageClient& client)> recoveryStep;
  // The return of a passed failover group to its preferred member.
  std::function<Task<void>(std::string group, ProviderMessageClient& client)> failoverReturn;
  // Resets the session of the data-plane request between its two tries.
  std::function<void()> resetProbeSession;

 signals:
  void telemetryPreferenceChanged();
  void snapshotChanged();

 private:
  struct Counters {
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    Duration at{};
  };
  static constexpr Duration kShortestRateInterval = 1s;
  static constexpr Duration kLongestRateInterval = 15s;
  void averageRatesOverPollInterval(kit::NetworkTelemetrySnapshot& snapshot);
  Task<void> runTelemetryLoop(TelemetryCadence cadence, CancellationToken cancel);
  Task<void> fetchTelemetry();
  Task<bool> dataPlanePasses(CancellationToken cancel);
  void reconnectProvider(kit::Date now);
  void clearRouteFailureCounts();
  std::optional<double> secondsSince(const std::optional<kit::Date>& then, kit::Date now) const;

  TunnelManager& model_;
  ProxySelectionModel& selection_;
  ProxyLatencyModel& latency_;
  std::set<std::string> realtimeTelemetrySources_;
  std::set<std::string> backgroundTelemetrySources_;
  bool isRealtimeTelemetryPreferred_ = false;
  bool isBackgroundTelemetryPreferred_ = false;
  std::optional<CancellationSource> polling_;
  std::optional<TelemetryCadence> pollingCadence_;
  kit::NetworkTelemetrySnapshot snapshot_;
  // The engine's counters at the previous snapshot of this polling run.
  std::optional<Counters> lastCounters_;
  TrafficHistory history_;

  bool isSystemSleeping_ = false;
  std::optional<kit::Date> lastSystemWakeAt_;
  std::optional<kit::Date> lastNetworkChangeAt_;
  std::optional<kit::Date> lastNetworkRecoveryReconnectAt_;
  std::optional<CancellationSource> runtimeEnvironmentReset_;
  // The polling loops; last, so they unwind while the members they use
  // are still here.
  TaskScope loops_;
};

}  // namespace app
