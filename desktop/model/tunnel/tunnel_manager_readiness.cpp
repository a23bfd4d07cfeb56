// Readiness verification: after the provider reports a new connection, the
// selected route of every verified group is proved through the provider
// and then plain traffic through the tunnel. The check runs in the
// background of a connected tunnel, one per provider connection; it never
// stops the tunnel: a failed step publishes an incomplete check instead.
#include "desktop/model/lifecycle/quality_probe_session.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "kit/policies/proxy_connection_readiness_policy.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/sleep.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

using Behavior = kit::ProxyConnectionReadinessPolicy::RouteIntent::Behavior;

constexpr std::uint32_t kReadinessLatencyTimeoutMs = 10000;
constexpr Duration kReadinessProbePause = 750ms;
constexpr Duration kDataPlanePause = 250ms;
constexpr Duration kDegradedTrafficLimit = 10s;
constexpr int kDataPlaneAttempts = 3;

// Compares with the code of a freshly made error, so the text of that code is kept in one place.
bool is_cancellation(const kit::Error& error) { return error.code == tunnel_errors::cancelled().code; }

}  // namespace

// What phase A of verifyReadinessRoutes learns about one group, kept for the probes of phase B and
// for the bookkeeping after success.
struct TunnelManager::ReadinessRouteCheck {
  std::string group;
  std::string selected;
  Behavior behavior = Behavior::manual;
  // Filled only from routeIntent; a group whose selection the application runs itself leaves it
  // empty, even though its behavior is automatic.
  std::optional<kit::ProxyGroupConfigurationSummary> automaticChild;
};

void TunnelManager::beginConnectionReadiness(const std::vector<std::string>& groups, const std::string& connectionID) {
  // An occupied connectionReadiness_ means a check is already running; an empty group list or an
  // ID that is no longer current starts nothing.
  if (connectionReadiness_ || groups.empty() || providerConnectionID_ != connectionID) return;
  connectionReadiness_.emplace();
  // Has to be set before the check starts, because sendProviderMessage refuses messages in the
  // connecting state without it.
  isVerifyingProxyReadiness_ = true;
  setConnectionQuality(kit::ConnectionQuality::checking);
  connectionStage_ = 3;
  ++readinessChecksBegun_;
  log().info("stage=connectionReadiness begin groups=" + std::to_string(groups.size()));
  emit sessionChanged();
  // The detached check takes its own copies of the groups and the ID, since the caller's
  // references may end long before it does.
  verifyConnectionReadiness(groups, connectionID, connectionReadiness_->token()).detach();
}

void TunnelManager::markReadinessVerified(const std::string& connectionID) {
  if (providerConnectionID_ != connectionID) return;
  // Cancelling before the reset lets a check still in progress notice at its next test of the
  // token and stop.
  if (connectionReadiness_) connectionReadiness_->cancel();
  connectionReadiness_.reset();
  readinessVerifiedConnectionID_ = connectionID;
  isVerifyingProxyReadiness_ = false;
  setConnectionQuality(kit::ConnectionQuality::verified);
  connectionStage_ = 2;
  emit sessionChanged();
}

void TunnelManager::cancelConnectionReadiness() {
  if (connectionReadiness_) {
    connectionReadiness_->cancel();
    connectionReadiness_.reset();
  }
  // The HTTP probe takes no cancellation token, so a request already under way has to be ended
  // through the shared session.
  QualityProbeSession::shared(false)->cancelRunning();
  if (isVerifyingProxyReadiness_) {
    isVerifyingProxyReadiness_ = false;
    emit sessionChanged();
  }
  // Runs even when no check was active, so an earlier verified or incomplete result is withdrawn
  // as well.
  setConnectionQuality(kit::ConnectionQuality::notChecked);
}

// Publishes the outcome of the route and traffic checks in one of three ways: verified, cancelled
// without a word, or incomplete after one more traffic test. The connection ID is compared again
// after each wait, so a result never lands on a newer connection.
Task<void> TunnelManager::verifyConnectionReadiness(std::vector<std::string> groups, std::string connectionID,
                                                    CancellationToken cancel) {
  auto alive = alive_;
  auto client = ProviderMessageClient::withLimit(*this, ProviderMessageClient::kReadinessLimit);
  std::vector<ReadinessRouteCheck> checks;
  // The client and the list are passed by reference; that holds because this coroutine keeps them
  // in its frame until the awaited one has finished.
  auto outcome = co_await verifyReadinessRoutes(groups, client, cancel, checks);
  if (!*alive) co_return;
  if (outcome.ok()) {
    log().info("stage=connectionReadiness dataPlane success");
    if (providerConnectionID_ == connectionID) {
      // Rebuilt from scratch, so groups of an earlier connection do not linger; manual routes are
      // left out.
      routeState_.automaticReadinessGroupNames.clear();
      routeState_.automaticReadinessChildGroups.clear();
      for (const auto& check : checks) {
        if (check.behavior != Behavior::automatic) continue;
        routeState_.automaticReadinessGroupNames.insert(check.group);
        if (check.automaticChild) routeState_.automaticReadinessChildGroups[check.group] = check.automaticChild->name;
      }
      // The set is ordered by name: its first four.
      int added = 0;
      // These come on top of the groups taken from the checks, so the set can end up with more
      // than four names. With six automatic groups, the counter lets through 0 to 3 and stops at
      // the fifth.
      for (const auto& group : routeState_.automaticGroups()) {
        if (added++ == 4) break;
        routeState_.automaticReadinessGroupNames.insert(group);
      }
      routeState_.automaticRouteFailureCounts.clear();
      readinessVerifiedConnectionID_ = connectionID;
      isVerifyingProxyReadiness_ = false;
      connectionStage_ = 2;
      setConnectionQuality(kit::ConnectionQuality::verified);
      startTelemetryPollingIfNeeded();
      log().info("stage=connectionReadiness success");
    }
  } else if (is_cancellation(outcome.error()) || cancel.cancelled()) {
    // Nothing is published here, because the methods that cancel the check set the quality
    // themselves.
    log().info("stage=connectionReadiness cancelled");
  } else if (providerConnectionID_ == connectionID) {
    log().error("stage=connectionReadiness degraded error=TunnelManagerError." + outcome.error().code);
    log().info("stage=connectionReadiness selectedRoute preserved");
    // The routes could not be proved, but the tunnel stays up. The flag is dropped before the
    // traffic test so that observers no longer see a verification in progress.
    isVerifyingProxyReadiness_ = false;
    emit sessionChanged();
    // This overload accepts whatever HTTP status the request returns, unlike the data-plane probe,
    // which insists on 204.
    auto traffic = co_await checkConnectionQuality(kDegradedTrafficLimit);
    if (!*alive) co_return;
    if (providerConnectionID_ == connectionID) {
      const bool carries = traffic.ok();
      setConnectionQuality(kit::ConnectionQuality::incomplete);
      // The quality is incomplete either way; the connection is remembered as verified only if
      // traffic got through.
      if (carries) readinessVerifiedConnectionID_ = connectionID;
      log().info(std::string("stage=connectionReadiness degradedTraffic carries=") + (carries ? "true" : "false"));
      startTelemetryPollingIfNeeded();
    }
  }
  // A cancelled check must not clear the slot: after a cancel and a new begin for the same
  // connection, it already belongs to the newer check.
  if (providerConnectionID_ == connectionID && !cancel.cancelled()) {
    connectionReadiness_.reset();
    // The groups readiness did not read still show the engine's choice.
    auto reading = selection().readUnreadEngineChoices();
    co_await reading;
  }
}

// Runs three phases in order and ends at the first error. The caller uses the collected checks
// only after success, so a partly filled list does no harm. After each wait the model is checked
// before its members are touched.
Task<kit::Result<void>> TunnelManager::verifyReadinessRoutes(const std::vector<std::string>& groups,
                                                             ProviderMessageClient& client, CancellationToken cancel,
                                                             std::vector<ReadinessRouteCheck>& checks) {
  auto alive = alive_;
  // Phase A: each group's selection, recorded as verified.
  if (!activeProfileSummary_) co_return tunnel_errors::providerSelectorUnavailable();
  // A copy, because the active profile can change during the many waits below.
  const auto summary = *activeProfileSummary_;
  for (const auto& name : groups) {
    if (cancel.cancelled()) co_return tunnel_errors::cancelled();
    kit::ProxyGroupConfigurationSummary group;
    // A group that the summary does not list goes on with just its name and otherwise default
    // fields.
    group.name = name;
    for (const auto& candidate : summary.proxyGroups) {
      if (candidate.name == name) group = candidate;
    }
    // An entry in modes sends the group through runAutomaticRouteSelection; without one, only the
    // provider's present selection is read. Failover groups additionally look up a preferred
    // member first.
    const bool automatic = routeState_.modes.count(name) > 0;
    std::optional<std::string> preferred;
    if (routeState_.mode(name) == kit::ProxySelectionMode::failover) {
      preferred = co_await preferredProxyMember(group);
      if (!*alive) co_return tunnel_errors::cancelled();
    }
    ReadinessRouteCheck check;
    check.group = name;
    kit::ProxySelectionState state;
    if (automatic) {
      auto selected = co_await proxySelection().runAutomaticRouteSelection(group, client, preferred);
      if (!*alive) co_return tunnel_errors::cancelled();
      if (!selected.ok()) co_return std::move(selected).error();
      if (!selected->selected) co_return tunnel_errors::providerSelectorUnavailable();
      log().info("stage=connectionReadiness route behavior=automatic automaticChild=absent");
      check.selected = *selected->selected;
      check.behavior = Behavior::automatic;
      state = std::move(*selected);
    } else {
      auto groupName = name;
      auto snapshot = co_await client.snapshot(std::move(groupName));
      if (!*alive) co_return tunnel_errors::cancelled();
      if (!snapshot.ok()) co_return std::move(snapshot).error();
      // The selection is dereferenced just below, so a group without one ends the check here.
      if (!snapshot->selected) co_return tunnel_errors::providerSelectorUnavailable();
      auto intent = kit::ProxyConnectionReadinessPolicy::routeIntent(*snapshot->selected, summary);
      log().info(std::string("stage=connectionReadiness route behavior=") +
                 (intent.behavior == Behavior::automatic ? "automatic" : "manual") +
                 " automaticChild=" + (intent.automaticChild ? "present" : "absent"));
      check.selected = *snapshot->selected;
      check.behavior = intent.behavior;
      check.automaticChild = std::move(intent.automaticChild);
      state = std::move(*snapshot);
    }
    checks.push_back(check);
    // Published before the probes, so observers can show the route while it is still being proved.
    routeState_.selections[name] = state;
    emit proxyRoutesChanged();
    if (activeProfile_) {
      auto* services = &proxySelection();
      // The work owns copies of the state, the name and the profile text, so a profile change in
      // the meantime does not alter what is recorded.
      auto record = [services, state, name, yaml = activeProfile_->yaml] {
        return services->recordVerifiedSelection(state, name, yaml);
      };
      auto recorded = co_await runDetached(scheduler_, std::move(record));
      if (!*alive) co_return tunnel_errors::cancelled();
      if (!recorded.ok()) co_return std::move(recorded).error();
    }
  }

  // Phase B: a live probe of every route through the provider.
  for (const auto& check : checks) {
    if (cancel.cancelled()) co_return tunnel_errors::cancelled();
    // The last index is included: automatic routes get 8 tries with 7 pauses of 750 ms, 5.25 s in
    // all, and manual ones 3 tries with 1.5 s of pauses, each on top of the probes' own time.
    const int lastAttempt = check.behavior == Behavior::automatic ? 7 : 2;
    for (int attempt = 0;; ++attempt) {
      bool passed = false;
      // When the selected route leads to an automatic child group, that group is measured instead,
      // and one member with a delay is enough to pass.
      if (check.behavior == Behavior::automatic && check.automaticChild) {
        auto child = check.automaticChild->name;
        auto url = selection().checkURL(child);
        auto measured = co_await client.latency(child, std::move(url), kReadinessLatencyTimeoutMs);
        if (!*alive) co_return tunnel_errors::cancelled();
        if (!measured.ok()) co_return std::move(measured).error();
        const auto responded = std::count_if(measured->results.begin(), measured->results.end(),
                                             [](const kit::ProxyLatencyResult& r) { return r.delayMilliseconds.has_value(); });
        log().info("stage=connectionReadiness automaticScan attempt=" + std::to_string(attempt + 1) +
                   " results=" + std::to_string(measured->results.size()) + " responsive=" + std::to_string(responded));
        proxySelection().recordLatencyMeasurements(*measured, child);
        passed = responded > 0;
      } else {
        auto groupName = check.group;
        auto url = selection().checkURL(groupName);
        auto measured = co_await client.activeLatency(std::move(groupName), std::move(url), kReadinessLatencyTimeoutMs);
        if (!*alive) co_return tunnel_errors::cancelled();
        // A failed message ends the whole check at once; only an answer without a usable delay is
        // tried again.
        if (!measured.ok()) co_return std::move(measured).error();
        // The active route must yield exactly one result; none, or several, counts as a failed
        // try.
        if (measured->results.size() == 1) {
          const auto& result = measured->results.front();
          const bool responded = result.delayMilliseconds.has_value();
          log().info("stage=connectionReadiness activeProbe attempt=" + std::to_string(attempt + 1) +
                     " resultCount=1 responsive=" + (responded ? "true" : "false"));
          // A manual route has to be the member recorded in phase A. If the provider answers for
          // another one, repeating the probe would prove the wrong route, so the check fails
          // without a retry. Automatic groups may have moved on.
          if (check.behavior == Behavior::manual && result.member != check.selected) {
            co_return tunnel_errors::noResponsiveProxy();
          }
          if (responded) {
            proxySelection().recordLatencyMeasurements(*measured, check.group);
            passed = true;
          }
        } else {
          log().info("stage=connectionReadiness activeProbe attempt=" + std::to_string(attempt + 1) +
                     " resultCount=" + std::to_string(measured->results.size()) + " responsive=false");
        }
      }
      if (passed) break;
      if (attempt == lastAttempt) co_return tunnel_errors::noResponsiveProxy();
      const bool slept = co_await sleep_for(scheduler_, kReadinessProbePause, cancel);
      if (!*alive || !slept) co_return tunnel_errors::cancelled();
    }
    // GLOBAL is pointed at the first group only after that group's own route has passed, and
    // before phase C sends plain traffic.
    if (!groups.empty() && check.group == groups.front()) {
      auto global = std::string("GLOBAL");
      auto first = groups.front();
      auto pointed = co_await client.select(std::move(global), std::move(first));
      if (!*alive) co_return tunnel_errors::cancelled();
      if (!pointed.ok()) co_return std::move(pointed).error();
    }
  }

  // Phase C: plain traffic through the tunnel.
  log().info("stage=connectionReadiness dataPlane begin");
  co_return co_await probeDataPlane(cancel);
}

// Makes three tries with two pauses of 250 ms. One try can cost up to four requests, because
// checkConnectionQuality asks twice and each time may retry a connectivity error, so the worst
// case is twelve.
Task<kit::Result<void>> TunnelManager::probeDataPlane(CancellationToken cancel) {
  auto alive = alive_;
  for (int attempt = 0;; ++attempt) {
    auto answer = co_await checkConnectionQuality();
    if (!*alive) co_return tunnel_errors::cancelled();
    if (answer.ok()) {
      log().info("stage=connectionReadiness dataPlane attempt=" + std::to_string(attempt + 1) + " responsive=true");
      co_return kit::ok();
    }
    if (is_cancellation(answer.error()) || cancel.cancelled()) co_return tunnel_errors::cancelled();
    log().info("stage=connectionReadiness dataPlane attempt=" + std::to_string(attempt + 1) + " responsive=false");
    // The last try returns its own error, without another pause.
    if (attempt + 1 == kDataPlaneAttempts) co_return answer;
    const bool slept = co_await sleep_for(scheduler_, kDataPlanePause, cancel);
    if (!*alive || !slept) co_return tunnel_errors::cancelled();
  }
}

// Answers from the cache in routeState_ first and from the stored selections of the active profile
// otherwise. Having no preference is not an error.
Task<std::optional<std::string>> TunnelManager::preferredProxyMember(const kit::ProxyGroupConfigurationSummary& group) {
  if (auto it = routeState_.preferredMembers.find(group.name); it != routeState_.preferredMembers.end()) {
    co_return it->second;
  }
  if (!activeProfile_) co_return std::nullopt;
  auto alive = alive_;
  auto* services = &proxySelection();
  auto load = [services, yaml = activeProfile_->yaml] { return services->userSelections(yaml); };
  auto stored = co_await runDetached(scheduler_, std::move(load));
  // A failed read is treated like a missing preference, so it cannot fail the readiness check.
  if (!*alive || !stored.ok()) co_return std::nullopt;
  auto it = stored->find(group.name);
  if (it == stored->end()) co_return std::nullopt;
  // A stored choice may name a member the group no longer has; it is ignored and not cached.
  if (std::find(group.members.begin(), group.members.end(), it->second) == group.members.end()) co_return std::nullopt;
  routeState_.preferredMembers[group.name] = it->second;
  emit proxyRoutesChanged();
  co_return it->second;
}

}  // namespace app
