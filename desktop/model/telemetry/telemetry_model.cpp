/*
 * Polls the tunnel's provider for traffic figures while connected, at a pace set by who is
 * watching, and probes the automatic proxy groups from the same loop. A change of demand replaces
 * the loop. Each snapshot has its rates averaged, enters the history and then goes out through the
 * signal and the hooks. Unanswered requests and failed route probes are weighed by one policy,
 * together with the times of the last wake, network change and reconnect, and can end in a
 * provider reconnect. Sleep, wake and path changes feed those times and clear the failure counts.
 */
#include "desktop/model/telemetry/telemetry_model.h"

#include <QPointer>

#include <algorithm>
#include <map>

#include "desktop/model/runtime/sleep.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/selection/selection_policies.h"
#include "kit/policies/proxy_connection_readiness_policy.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;
using Policy = RouteHealthRecoveryPolicy;

// A probe passes when it holds exactly one figure and the figure has a delay.
bool route_probe_passes(const kit::ProxyLatencyState& answer) {
  return answer.results.size() == 1 && answer.results.front().delayMilliseconds.has_value();
}

}  // namespace

TelemetryModel::TelemetryModel(TunnelManager& model, ProxySelectionModel& selection, ProxyLatencyModel& latency,
                               QObject* parent)
    : QObject(parent), model_(model), selection_(selection), latency_(latency) {}

TelemetryModel::~TelemetryModel() {
  // Cancelling lets a loop or a network reset that is waiting in a sleep end, instead of going on
  // for a model that is gone.
  if (polling_) polling_->cancel();
  if (runtimeEnvironmentReset_) runtimeEnvironmentReset_->cancel();
}

// ----- demand and polling -----

void TelemetryModel::setTelemetryDemand(TelemetryDemand demand, const std::string& source) {
  // Each case also removes the source from the other set, so a source counts in one of them at
  // most and a repeated call changes nothing.
  switch (demand) {
    case TelemetryDemand::realtime:
      realtimeTelemetrySources_.insert(source);
      backgroundTelemetrySources_.erase(source);
      break;
    case TelemetryDemand::background:
      realtimeTelemetrySources_.erase(source);
      backgroundTelemetrySources_.insert(source);
      break;
    case TelemetryDemand::none:
      realtimeTelemetrySources_.erase(source);
      backgroundTelemetrySources_.erase(source);
      break;
  }
  const bool realtime = !realtimeTelemetrySources_.empty();
  // One realtime source outweighs any number of background ones, so the two flags are never both
  // true.
  const bool background = !realtime && !backgroundTelemetrySources_.empty();
  if (realtime == isRealtimeTelemetryPreferred_ && background == isBackgroundTelemetryPreferred_) return;
  // Only a step up counts: none to either level, or background to realtime. When the last realtime
  // view closes and a background source remains, the loop is restarted at the slower pace without
  // an extra fetch.
  const bool rose = (realtime && !isRealtimeTelemetryPreferred_) ||
                    (background && !isRealtimeTelemetryPreferred_ && !isBackgroundTelemetryPreferred_);
  isRealtimeTelemetryPreferred_ = realtime;
  isBackgroundTelemetryPreferred_ = background;
  emit telemetryPreferenceChanged();
  // A view that starts watching gets numbers now, not after the first wait.
  if (rose && model_.state().is(Kind::connected)) refreshTelemetry().detach();
  // A running loop keeps the cadence it was started with, so a new preference takes effect only
  // through a new loop.
  restartTelemetryPolling();
}

TelemetryCadence TelemetryModel::preferredCadence() const {
  if (isRealtimeTelemetryPreferred_) return TelemetryCadence::realtime;
  if (isBackgroundTelemetryPreferred_) return TelemetryCadence::background;
  // When the statisticsEnabled hook is set, it decides alone and the tunnel model's own setting is
  // not asked.
  if (statisticsEnabled ? statisticsEnabled() : model_.isTrafficStatisticsEnabled()) {
    return TelemetryCadence::statisticsOnly;
  }
  return TelemetryCadence::idle;
}

void TelemetryModel::startTelemetryPollingIfNeeded() {
  // A filled polling_ means a loop is already running. This check keeps repeated calls from
  // starting a second one, which would fetch everything twice.
  if (!model_.state().is(Kind::connected) || polling_) return;
  const auto cadence = preferredCadence();
  polling_.emplace();
  pollingCadence_ = cadence;
  loops_.start(runTelemetryLoop(cadence, polling_->token()));
}

void TelemetryModel::restartTelemetryPolling() {
  if (polling_) polling_->cancel();
  polling_.reset();
  pollingCadence_.reset();
  startTelemetryPollingIfNeeded();
}

void TelemetryModel::stopTelemetryPolling() {
  // The next connection must not have its totals compared with those of this one, so the rate
  // baseline goes first.
  lastCounters_.reset();
  if (polling_) polling_->cancel();
  polling_.reset();
  pollingCadence_.reset();
  if (pollingStopped) pollingStopped(model_.scheduler().wall_now());
  if (menuBarRates) menuBarRates(0, 0);
  // A listener that was down is not reported for a connection that ended.
  if (snapshot_.uploadRate != 0 || snapshot_.downloadRate != 0 || !snapshot_.failedListeners.empty()) {
    snapshot_.uploadRate = 0;
    snapshot_.downloadRate = 0;
    snapshot_.failedListeners.clear();
    emit snapshotChanged();
  }
}

Task<void> TelemetryModel::runTelemetryLoop(TelemetryCadence cadence, CancellationToken cancel) {
  QPointer<TelemetryModel> weak(this);
  auto& scheduler = model_.scheduler();
  TelemetryPollingSchedule schedule(telemetry_interval_seconds(cadence), kRouteHealthIntervalSeconds);
  while (!cancel.cancelled()) {
    // Each step tells how long to wait and which of the two jobs, telemetry and route health, is
    // due after it. Both are awaited here in turn, so within one loop they do not overlap.
    const auto step = schedule.next();
    const bool slept = co_await sleep_for(scheduler, std::chrono::seconds(step.waitSeconds), cancel);
    // The model may be destroyed or the loop replaced during the wait, so both are checked before
    // a member is touched again.
    if (!slept || !weak || cancel.cancelled()) co_return;
    if (step.fetchesTelemetry && model_.state().is(Kind::connected)) co_await fetchTelemetry();
    if (!weak) co_return;
    if (step.checksRouteHealth) co_await runAutomaticRouteHealth();
    if (!weak) co_return;
  }
}

Task<void> TelemetryModel::refreshTelemetry() {
  if (!model_.state().is(Kind::connected)) co_return;
  co_await fetchTelemetry();
}

Task<void> TelemetryModel::fetchTelemetry() {
  QPointer<TelemetryModel> weak(this);
  auto client = ProviderMessageClient::withLimit(model_, ProviderMessageClient::kTelemetryLimit);
  auto snapshot = co_await client.telemetry(kMaximumConnections);
  if (!weak) co_return;
  if (snapshot.ok()) {
    applyTelemetrySnapshot(std::move(*snapshot));
  } else {
    handleUnresponsiveProvider();
  }
}

void TelemetryModel::applyTelemetrySnapshot(kit::NetworkTelemetrySnapshot snapshot) {
  // This has to come before the snapshot is stored, so that the history, the signal's listeners
  // and the hooks all see the same averaged rates.
  averageRatesOverPollInterval(snapshot);
  history_.append(static_cast<double>(snapshot.downloadRate), static_cast<double>(snapshot.uploadRate),
                  model_.scheduler().wall_now());
  snapshot_ = std::move(snapshot);
  emit snapshotChanged();
  if (snapshotApplied) snapshotApplied(snapshot_, model_.scheduler().wall_now());
  if (menuBarRates) menuBarRates(snapshot_.uploadRate, snapshot_.downloadRate);

  std::map<std::string, std::string> leaves;
  if (const auto& summary = model_.activeProfileSummary()) {
    std::vector<std::string> chains;
    chains.reserve(snapshot_.connections.size());
    for (const auto& connection : snapshot_.connections) chains.push_back(connection.chain);
    for (const auto& group : summary->proxyGroups) {
      // A group of type "select" is left out here; for the others, the current leaf is read from
      // the chains of live connections. A group that no connection runs through gets no entry.
      if (selection_policy::is_group_type(group, "select")) continue;
      if (auto leaf = leafThroughGroup(group.name, chains)) leaves[group.name] = std::move(*leaf);
    }
  }
  selection_.setAutomaticGroupLeaves(std::move(leaves));
}

void TelemetryModel::averageRatesOverPollInterval(kit::NetworkTelemetrySnapshot& snapshot) {
  const auto now = model_.scheduler().now();
  // The old counters are copied and the new ones stored before any early return, so the next
  // snapshot has a baseline even when this one keeps the provider's own rates.
  const auto previous = lastCounters_;
  lastCounters_ = Counters{snapshot.uploadTotal, snapshot.downloadTotal, now};
  // A total that fell means the counters started again. The subtraction below is unsigned and
  // would wrap to a huge rate.
  if (!previous || snapshot.uploadTotal < previous->upload || snapshot.downloadTotal < previous->download) return;
  const auto elapsed = now - previous->at;
  if (elapsed < kShortestRateInterval || elapsed > kLongestRateInterval) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Rounds to the nearest whole number: a total that grows from 1000 to 4001 in 2 seconds gives
  // 1500.5, reported as 1501.
  auto rate = [seconds](std::uint64_t grown) { return static_cast<std::uint64_t>(static_cast<double>(grown) / seconds + 0.5); };
  snapshot.uploadRate = rate(snapshot.uploadTotal - previous->upload);
  snapshot.downloadRate = rate(snapshot.downloadTotal - previous->download);
}

void TelemetryModel::clearSnapshot() {
  // Unlike stopTelemetryPolling, which only zeroes the rates and drops the failed listeners, this
  // also forgets the history, the totals and the connections.
  lastCounters_.reset();
  history_.clear();
  snapshot_ = kit::NetworkTelemetrySnapshot::empty();
  emit snapshotChanged();
}

std::optional<std::string> TelemetryModel::leafThroughGroup(const std::string& group,
                                                            const std::vector<std::string>& chains) {
  // Splits each chain at either arrow form and returns the last hop of the first chain that passes
  // through the group. For the group "Auto", the chain "Auto -> Asia -> node1" gives "node1".
  auto trimmed = [](std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string_view();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
  };
  for (const auto& chain : chains) {
    std::vector<std::string_view> hops;
    std::string_view rest(chain);
    while (true) {
      const auto arrow = rest.find("\u2192");
      const auto ascii = rest.find("->");
      // npos is the largest value, so the minimum is the nearer arrow, and it is npos only when
      // neither form is left.
      const auto at = std::min(arrow, ascii);
      if (at == std::string_view::npos) {
        hops.push_back(trimmed(rest));
        break;
      }
      hops.push_back(trimmed(rest.substr(0, at)));
      // The two arrows differ in length: the Unicode one takes three bytes in UTF-8, the ASCII one
      // two.
      rest.remove_prefix(at + (at == arrow ? std::string_view("\u2192").size() : 2));
    }
    // The last hop is not compared, because a group at the end of a chain has no member behind it
    // to report.
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
      if (hops[i] == group && !hops.back().empty()) return std::string(hops.back());
    }
  }
  return std::nullopt;
}

// ----- runtime environment -----

std::optional<double> TelemetryModel::secondsSince(const std::optional<kit::Date>& then, kit::Date now) const {
  // No recorded time stays distinct from zero seconds, so "never happened" is not taken for "just
  // now".
  if (!then) return std::nullopt;
  return static_cast<double>(kit::unix_ms(now) - kit::unix_ms(*then)) / 1000.0;
}

bool TelemetryModel::isInGracePeriod() const {
  // Sleep itself counts as grace, whatever the last wake time; before the first wake there is no
  // grace period.
  if (isSystemSleeping_) return true;
  auto since = secondsSince(lastSystemWakeAt_, model_.scheduler().wall_now());
  return since && *since < kWakeGracePeriodSeconds;
}

void TelemetryModel::clearRouteFailureCounts() { selection_.automaticRouteFailureCounts().clear(); }

void TelemetryModel::handleRuntimeEnvironmentEvent(RuntimeEnvironmentEvent event) {
  const auto now = model_.scheduler().wall_now();
  // Every event goes into the report's event list, a path change during
  // sleep too.
  switch (event) {
    case RuntimeEnvironmentEvent::systemWillSleep: model_.recordDiagnosticEvent(kit::DiagnosticEventCode::systemSleep); break;
    case RuntimeEnvironmentEvent::systemDidWake: model_.recordDiagnosticEvent(kit::DiagnosticEventCode::systemWake); break;
    case RuntimeEnvironmentEvent::networkPathChanged:
      model_.recordDiagnosticEvent(kit::DiagnosticEventCode::networkPathChanged);
      break;
  }
  switch (event) {
    case RuntimeEnvironmentEvent::systemWillSleep:
      isSystemSleeping_ = true;
      clearRouteFailureCounts();
      // A reset still running from an earlier wake must not go on into this sleep.
      if (runtimeEnvironmentReset_) runtimeEnvironmentReset_->cancel();
      runtimeEnvironmentReset_.reset();
      model_.stopTelemetryPolling();
      TunnelManager::log().info("stage=handleRuntimeEnvironmentEvent sleep entered");
      break;
    case RuntimeEnvironmentEvent::systemDidWake:
      isSystemSleeping_ = false;
      lastSystemWakeAt_ = now;
      // A wake also counts as a network change, so the recovery policy sees a recent change even
      // if no path event follows.
      lastNetworkChangeAt_ = now;
      clearRouteFailureCounts();
      TunnelManager::log().info("stage=handleRuntimeEnvironmentEvent wake entered gracePeriod=20.000000");
      break;
    case RuntimeEnvironmentEvent::networkPathChanged:
      if (isSystemSleeping_) {
        TunnelManager::log().info("stage=handleRuntimeEnvironmentEvent networkPathChanged ignored while sleeping");
        // The event is already in the diagnostic list. Returning here leaves the change time, the
        // polling and the tunnel state alone until the wake event deals with them.
        return;
      }
      lastNetworkChangeAt_ = now;
      if (isInGracePeriod()) clearRouteFailureCounts();
      break;
  }
  const auto& s = model_.state();
  // With no tunnel up or in transition there is nothing to stop, refresh or reset; the times and
  // flags set above are kept all the same.
  if (!(s.is(Kind::connecting) || s.is(Kind::connected) || s.is(Kind::recovering) || s.is(Kind::disconnecting))) return;
  model_.stopTelemetryPolling();
  if (event != RuntimeEnvironmentEvent::systemWillSleep) model_.updateState();
  if (event == RuntimeEnvironmentEvent::systemDidWake) {
    if (runtimeEnvironmentReset_) runtimeEnvironmentReset_->cancel();
    runtimeEnvironmentReset_.emplace();
    // The lambda captures nothing and takes the model and the token as arguments, because
    // arguments are copied into the coroutine's frame while captures would die with the lambda
    // object at the end of this block.
    auto reset = [](TelemetryModel* self, CancellationToken cancel) -> Task<void> {
      QPointer<TelemetryModel> weak(self);
      for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!weak || !weak->model_.state().is(Kind::connected)) co_return;
        // The pauses are 500 ms, 1 s and 1 s, so the third attempt starts at least 2.5 s after the
        // first pause began, plus the time the two failed requests took.
        const Duration pause = attempt == 1 ? Duration(500ms) : Duration(1s);
        (void)co_await sleep_for(weak->model_.scheduler(), pause, cancel);
        // The result of the sleep is ignored because a cancelled one is caught here through the
        // token.
        if (!weak || cancel.cancelled() || !weak->model_.state().is(Kind::connected)) co_return;
        auto client = ProviderMessageClient::withLimit(weak->model_, ProviderMessageClient::kRecoveryLimit);
        auto done = co_await client.resetNetwork();
        if (!weak) co_return;
        const auto n = std::to_string(attempt);
        if (done.ok()) {
          TunnelManager::log().info("stage=handleRuntimeEnvironmentEvent resetNetwork success event=systemDidWake attempt=" + n);
          co_return;
        }
        TunnelManager::log().error("stage=handleRuntimeEnvironmentEvent resetNetwork attempt=" + n +
                                   " failed error=" + done.error().code);
        if (attempt == 3) {
          TunnelManager::log().error("stage=handleRuntimeEnvironmentEvent resetNetwork failed error=" + done.error().code);
        }
      }
    };
    reset(this, runtimeEnvironmentReset_->token()).detach();
  }
}

void TelemetryModel::reconnectProvider(kit::Date now) {
  // The time is noted before the reconnect starts, since the policy takes the seconds since the
  // last one into account. The counts are cleared so that failures of the old connection are not
  // held against the new one.
  lastNetworkRecoveryReconnectAt_ = now;
  model_.resetProviderUnresponsiveCount();
  clearRouteFailureCounts();
  selection_.updateAutomaticRouteRecoveringState();
  model_.reconnect().detach();
}

void TelemetryModel::handleUnresponsiveProvider() {
  if (!model_.state().is(Kind::connected) ||
      model_.consecutiveProviderUnresponsiveCount() < kUnresponsiveMessagesBeforeRecovery) {
    return;
  }
  const auto now = model_.scheduler().wall_now();
  // Readiness counts only if it was verified for the provider connection in use now, not for an
  // earlier one.
  const bool ready = model_.readinessVerifiedConnectionID() == model_.providerConnectionID();
  auto action = Policy::exhaustionAction(ready, isInGracePeriod(), secondsSince(lastNetworkChangeAt_, now),
                                         secondsSince(lastNetworkRecoveryReconnectAt_, now),
                                         model_.consecutiveProviderUnresponsiveCount());
  if (action != Policy::Action::reconnectProvider) return;
  TunnelManager::log().error("stage=providerMessage degraded action=reconnectProvider reason=unresponsiveProvider");
  reconnectProvider(now);
}

// ----- route health -----

Task<bool> TelemetryModel::dataPlanePasses(CancellationToken cancel) {
  // Without a check installed the data plane counts as passing. Otherwise only status 204 passes:
  // any other status fails at once, while a request error gets one more try after the probe
  // session is reset.
  if (!selection_.checkConnectionQualityStatus) co_return true;
  auto check = selection_.checkConnectionQualityStatus;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto status = co_await check(10s);
    if (status.ok()) {
      if (*status == 204) co_return true;
      break;
    }
    if (attempt == 0 && resetProbeSession) resetProbeSession();
  }
  // A cancelled check still returns false but is not logged as an outage; the caller looks at the
  // token before it uses the result.
  if (!cancel.cancelled()) TunnelManager::log().error("stage=automaticRouteHealth dataPlane unavailable");
  co_return false;
}

Task<void> TelemetryModel::runAutomaticRouteHealth() {
  // The pass is also skipped while latency requests are open, so the probes do not run alongside a
  // measurement already under way.
  if (isSystemSleeping_ || model_.routingMode() == kit::RoutingMode::direct || !model_.state().is(Kind::connected) ||
      !latency_.proxyLatencyRequests().empty() || selection_.automaticReadinessGroupNames().empty()) {
    co_return;
  }
  QPointer<TelemetryModel> weak(this);
  CancellationToken cancel = polling_ ? polling_->token() : CancellationToken{};
  auto client = ProviderMessageClient::withLimit(model_, ProviderMessageClient::kRecoveryLimit);
  // The names are copied because the stored set may change during the waits below, which would
  // invalidate an iterator into it.
  const std::vector<std::string> groups(selection_.automaticReadinessGroupNames().begin(),
                                        selection_.automaticReadinessGroupNames().end());  // sorted
  for (const auto& group : groups) {
    if (!weak || !model_.state().is(Kind::connected) || cancel.cancelled()) co_return;
    bool recovered = false;
    bool passed = false;
    // The first failure is followed by a one-second pause and a new probe. From the second failure
    // on, the recovery step is tried, until one reports that it was taken; the remaining attempts
    // then probe its effect.
    for (int attempt = 0; attempt < kRouteAttempts && !passed; ++attempt) {
      std::string url = selection_.checkURL(group);
      auto answer = co_await client.activeLatency(group, std::move(url), kRouteProbeTimeoutMs);
      if (!weak) co_return;
      if (!answer.ok() && answer.error().code == tunnel_errors::cancelled().code) co_return;
      if (answer.ok() && route_probe_passes(*answer)) {
        const auto& summary = model_.activeProfileSummary();
        // With a profile summary, only the first group the readiness policy lists must also pass
        // the data-plane check. Without a summary every group must.
        bool verifies = !summary;
        if (summary) {
          auto verified = kit::ProxyConnectionReadinessPolicy::groupsToVerify(*summary);
          verifies = !verified.empty() && verified.front().name == group;
        }
        passed = true;
        if (verifies) {
          const bool dataPlane = co_await dataPlanePasses(cancel);
          passed = dataPlane;
        }
        if (!weak || cancel.cancelled()) co_return;
        if (passed) break;
      }
      if (attempt == 0) {
        const bool paused = co_await sleep_for(model_.scheduler(), 1s, cancel);
        if (!paused) co_return;
        if (!weak) co_return;
        continue;
      }
      if (!recovered && recoveryStep) {
        auto step = recoveryStep(group, client);
        const auto outcome = co_await step;
        if (!weak || cancel.cancelled() || outcome == RouteRecoveryOutcome::cancelled) co_return;
        recovered = outcome == RouteRecoveryOutcome::taken;
      }
    }

    // The reference is taken only now, after the waits of the attempts, and is not used again
    // after the failoverReturn wait below.
    auto& counts = selection_.automaticRouteFailureCounts();
    if (passed) {
      std::int64_t before = 0;
      if (auto it = counts.find(group); it != counts.end()) {
        before = it->second;
        counts.erase(it);
      }
      selection_.updateAutomaticRouteRecoveringState();
      if (before > 0) TunnelManager::log().info("stage=automaticRouteHealth recovered");
      TunnelManager::log().info("stage=automaticRouteHealth success attemptsMax=" + std::to_string(kRouteAttempts));
      if (failoverReturn) {
        co_await failoverReturn(group, client);
        if (!weak) co_return;
      }
      continue;
    }

    // A group without an entry starts at zero, so its first failed pass gives 1. A pass that
    // succeeds erases the entry, which makes this a count of consecutive failures.
    const std::int64_t count = ++counts[group];
    selection_.updateAutomaticRouteRecoveringState();
    const auto n = std::to_string(count);
    TunnelManager::log().error("stage=automaticRouteHealth failed consecutive=" + n);
    // Failures soon after a wake are counted but lead to no action, since the network may still be
    // coming back.
    if (isInGracePeriod()) {
      TunnelManager::log().info("stage=automaticRouteHealth transientFailureInGracePeriod consecutive=" + n);
      continue;
    }
    // A single failed pass is only noted; the policy is asked from the second one in a row.
    if (count == 1 || !model_.state().is(Kind::connected)) continue;
    const auto now = model_.scheduler().wall_now();
    const bool ready = model_.readinessVerifiedConnectionID() == model_.providerConnectionID();
    auto action = Policy::exhaustionAction(ready, isInGracePeriod(), secondsSince(lastNetworkChangeAt_, now),
                                           secondsSince(lastNetworkRecoveryReconnectAt_, now),
                                           model_.consecutiveProviderUnresponsiveCount());
    if (action == Policy::Action::reconnectProvider) {
      TunnelManager::log().error("stage=automaticRouteHealth degraded action=reconnectProvider");
      reconnectProvider(now);
      // The remaining groups are not probed, because the connection they would be probed through
      // is being replaced.
      co_return;
    }
    // When the policy does not call for a reconnect, the connection stays up but is reported as
    // incomplete, and the next group is checked.
    model_.publishConnectionQuality(kit::ConnectionQuality::incomplete);
    TunnelManager::log().error("stage=automaticRouteHealth degraded action=continueMonitoring");
  }
}

}  // namespace app
