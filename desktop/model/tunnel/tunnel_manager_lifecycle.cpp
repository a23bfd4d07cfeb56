// The connection lifecycle: connection request ids, the tracking of one
// provider connection, the three watchdogs that bound every transition on
// the scheduler's clock, the waits for a stop or a connection, and the one
// place where a failure is recorded. Staleness is decided by ids: a
// watchdog's expiry compares the attempt id it carries with the model's.
#include "desktop/model/lifecycle/reconnect_policies.h"
#include "desktop/model/runtime/sleep.h"
#include "desktop/model/tunnel/connection_failure.h"
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/telemetry/telemetry_model.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;

// The log lines that announce the watchdogs spell out 60, 35 and 45 as text, so a change here has
// to be made there too.
constexpr Duration kConnectionWatchdog = 60s;
constexpr Duration kDisconnectionWatchdog = 35s;
constexpr Duration kRecoveryWatchdog = 45s;
// Both waits notice a change only at the next poll, so up to about 100 ms late.
constexpr Duration kWaitPollPeriod = 100ms;


}  // namespace

// ----- connection requests -----

std::string TunnelManager::beginConnectionRequest() {
  // Overwrites the id of an earlier request, which is all it takes to make that request stale: its
  // later comparisons fail.
  connectionRequestID_ = newID();
  log().info("stage=connectionRequest began");
  return *connectionRequestID_;
}

void TunnelManager::invalidateConnectionRequest() {
  if (connectionRequestID_) log().info("stage=connectionRequest invalidated");
  connectionRequestID_.reset();
}

void TunnelManager::completeConnectionRequest(const std::string& requestID) {
  // A late completion must not end a newer request. If A began, then B, completing A leaves B in
  // place.
  if (connectionRequestID_ != requestID) return;
  connectionRequestID_.reset();
  log().info("stage=connectionRequest completed");
}

bool TunnelManager::isCurrentConnectionRequest(const std::optional<std::string>& requestID) const {
  // The first test is needed because two empty optionals compare equal; without it "no request"
  // would count as the current one.
  return requestID && connectionRequestID_ == requestID;
}

// Pending means the request is current and the state is connecting, but no provider is running for
// it yet: there is no manager, no connection, or its status is a stopped one.
bool TunnelManager::isConnectionRequestPending(const std::optional<std::string>& requestID) const {
  if (!isCurrentConnectionRequest(requestID) || !state_.is(Kind::connecting)) return false;
  return !manager_ || !manager_->connection() || provider_stopped(manager_->connection()->status());
}

void TunnelManager::resetConnectionTracking() {
  cancelConnectionReadiness();
  // Waiting selection requests are dropped only if a provider connection was being tracked, so
  // this has to read the id before the next line clears it.
  if (providerConnectionID_) proxySelectionRequests_.clear();
  providerConnectionID_.reset();
  readinessVerifiedConnectionID_.reset();
  readinessFailureStopPending_ = false;
  setConnectionQuality(kit::ConnectionQuality::notChecked);
  lastObservedProviderStatus_.reset();
}

// The time of the check belongs to a finished verdict, so notChecked and checking clear it. The
// signal is sent even if the quality stays the same.
void TunnelManager::setConnectionQuality(kit::ConnectionQuality quality) {
  connectionQuality_ = quality;
  if (quality == kit::ConnectionQuality::notChecked || quality == kit::ConnectionQuality::checking) {
    connectionQualityCheckedAt_.reset();
  } else {
    connectionQualityCheckedAt_ = scheduler_.wall_now();
  }
  emit sessionChanged();
}

// ----- watchdogs -----

Scheduler::TimerId TunnelManager::startWatchdogTimer(Duration delay, void (TunnelManager::*fired)(const std::string&),
                                                     const std::string& attemptID) {
  // The timer holds the flag weakly and the attempt id by value. An expiry after the manager is
  // gone does nothing, and one from an older attempt still carries its old id, which the handler
  // can tell apart.
  std::weak_ptr<bool> alive = alive_;
  return scheduler_.schedule(delay, [this, alive, fired, attemptID] {
    if (auto a = alive.lock(); a && *a) (this->*fired)(attemptID);
  });
}

// Cancelling first keeps a single timer running, and the new id turns an earlier attempt's expiry
// stale.
void TunnelManager::armConnectionWatchdog() {
  cancelConnectionWatchdog();
  connectionAttemptID_ = newID();
  log().info("stage=connectionWatchdog armed timeoutSeconds=60");
  connectionWatchdogTimer_ =
      startWatchdogTimer(kConnectionWatchdog, &TunnelManager::connectionWatchdogFired, *connectionAttemptID_);
}

void TunnelManager::cancelConnectionWatchdog() {
  if (connectionWatchdogTimer_) {
    log().info("stage=connectionWatchdog cancelled");
    scheduler_.cancel(*connectionWatchdogTimer_);
  }
  connectionWatchdogTimer_.reset();
  // Clearing the id matters as much as cancelling the timer: an expiry that still gets through
  // finds no matching id.
  connectionAttemptID_.reset();
}

void TunnelManager::connectionWatchdogFired(const std::string& attemptID) {
  // Both tests are needed: the id rejects an older attempt, the state rejects an attempt that has
  // already left connecting.
  if (connectionAttemptID_ != attemptID || !state_.is(Kind::connecting)) {
    log().info("stage=connectionWatchdog ignored reason=stale");
    return;
  }
  log().error("stage=connectionWatchdog fired");
  cancelConnectionWatchdog();
  // The provider is told to stop while manager_ still leads to its connection, before
  // detachManager runs.
  if (manager_ && manager_->connection()) manager_->connection()->stopTunnel();
  detachManager();
  recordFailure(kit::ConnectionFailureContext::providerStoppedEarly,
                tunnel_errors::localizedConnectionError(
                    "The network extension stopped before it could report ready. Retry once, then review the active "
                    "profile."));
}

void TunnelManager::armDisconnectionWatchdog(bool selfInitiated) {
  cancelDisconnectionWatchdog();
  disconnectionAttemptID_ = newID();
  // Set after the cancel above, which resets this flag to false.
  disconnectionWasSelfInitiated_ = selfInitiated;
  log().info(std::string("stage=disconnectionWatchdog armed selfInitiated=") + (selfInitiated ? "1" : "0") +
             " timeoutSeconds=35");
  disconnectionWatchdogTimer_ =
      startWatchdogTimer(kDisconnectionWatchdog, &TunnelManager::disconnectionWatchdogFired, *disconnectionAttemptID_);
}

void TunnelManager::cancelDisconnectionWatchdog() {
  if (disconnectionWatchdogTimer_) {
    log().info("stage=disconnectionWatchdog cancelled");
    scheduler_.cancel(*disconnectionWatchdogTimer_);
  }
  disconnectionWatchdogTimer_.reset();
  disconnectionAttemptID_.reset();
  disconnectionWasSelfInitiated_ = false;
}

void TunnelManager::disconnectionWatchdogFired(const std::string& attemptID) {
  if (disconnectionAttemptID_ != attemptID) {
    log().info("stage=disconnectionWatchdog ignored reason=stale");
    return;
  }
  if (!state_.is(Kind::disconnecting)) {
    log().info("stage=disconnectionWatchdog ignored reason=stateChanged");
    return;
  }
  log().error("stage=disconnectionWatchdog fired");
  // The provider's own status is read before a failure is declared. If it reports stopped after
  // the 35 s, updateState takes over; if it still runs, the state stays disconnecting and the
  // failure below is recorded.
  reconcileDisconnection();
  cancelDisconnectionWatchdog();
  if (state_.is(Kind::disconnecting)) {
    recordFailure(kit::ConnectionFailureContext::providerStoppedEarly,
                  tunnel_errors::localizedConnectionError(
                      "The network extension did not finish stopping. Wait a moment, then retry; macOS will update "
                      "the status when shutdown completes."));
  }
}

// Unlike the other two, this one does not restart a running timer. With a pass every 30 s, a
// restarted 45 s timer would never expire, and a tunnel stuck in recovery would go unnoticed.
void TunnelManager::armRecoveryWatchdog() {
  // Repeated passes in recovering keep the first deadline.
  if (recoveryWatchdogTimer_) return;
  recoveryAttemptID_ = newID();
  log().info("stage=recoveryWatchdog armed timeoutSeconds=45");
  recoveryWatchdogTimer_ =
      startWatchdogTimer(kRecoveryWatchdog, &TunnelManager::recoveryWatchdogFired, *recoveryAttemptID_);
}

void TunnelManager::cancelRecoveryWatchdog() {
  if (recoveryWatchdogTimer_) {
    log().info("stage=recoveryWatchdog cancelled");
    scheduler_.cancel(*recoveryWatchdogTimer_);
  }
  recoveryWatchdogTimer_.reset();
  recoveryAttemptID_.reset();
}

void TunnelManager::recoveryWatchdogFired(const std::string& attemptID) {
  if (recoveryAttemptID_ != attemptID || !state_.is(Kind::recovering)) {
    log().info("stage=recoveryWatchdog ignored reason=stale");
    return;
  }
  log().error("stage=recoveryWatchdog fired tunnelStuckInRecovery attempting restart");
  // Has to come before the restart: armRecoveryWatchdog returns early while a timer id is set, so
  // a further recovery would otherwise run without a deadline.
  cancelRecoveryWatchdog();
  restartAfterRecoveryStall().detach();
}

// Switches off, waits half a second on the scheduler's clock and switches on again. The manager
// may disappear during either wait, hence the check after each.
Task<void> TunnelManager::restartAfterRecoveryStall() {
  auto alive = alive_;
  co_await setEnabled(false, false);
  if (!*alive) co_return;
  co_await sleep_for(scheduler_, 500ms);
  if (!*alive) co_return;
  co_await setEnabled(true, false);
}

// Lets the provider's status decide where a stop has got to. Without a connection there is nothing
// left to stop, so the state becomes disconnected directly.
void TunnelManager::reconcileDisconnection() {
  auto* connection = manager_ ? manager_->connection() : nullptr;
  if (!connection) {
    transition(TunnelState::of(Kind::disconnected));
    return;
  }
  const auto status = connection->status();
  log().info("stage=reconcileDisconnection status=" + std::to_string(status_raw(status)));
  if (provider_stopped(status)) {
    updateState();
  } else {
    transition(TunnelState::of(Kind::disconnecting));
  }
}

// Polls the provider's status, not the model's state. The deadline is tested first: with 250 ms
// the status is read at about 0, 100 and 200 ms, and at 300 ms the answer is false. A zero timeout
// gives false without a look at the status.
Task<bool> TunnelManager::waitUntilStopped(Duration timeout, CancellationToken cancel) {
  auto alive = alive_;
  const auto deadline = scheduler_.now() + timeout;
  while (true) {
    if (scheduler_.now() >= deadline) co_return false;
    // Fetched anew in each round, because the manager or its connection may be replaced while this
    // sleeps.
    auto* connection = manager_ ? manager_->connection() : nullptr;
    if (!connection) co_return true;
    if (provider_stopped(connection->status())) {
      // Brings the model in line with the provider before the caller goes on.
      updateState();
      co_return true;
    }
    const bool slept = co_await sleep_for(scheduler_, kWaitPollPeriod, cancel);
    // An interrupted sleep ends the wait with false, the same answer as a timeout, so the caller
    // cannot tell them apart.
    if (!slept || !*alive) co_return false;
  }
}

// Follows the model's state instead of the provider's status, so it depends on other code to move
// the state. A failure ends the wait at once, without using up the timeout.
Task<bool> TunnelManager::waitUntilConnected(Duration timeout, CancellationToken cancel) {
  auto alive = alive_;
  const auto deadline = scheduler_.now() + timeout;
  while (true) {
    if (scheduler_.now() >= deadline) co_return false;
    if (state_.is(Kind::connected)) co_return true;
    if (state_.is(Kind::failed)) co_return false;
    const bool slept = co_await sleep_for(scheduler_, kWaitPollPeriod, cancel);
    if (!slept || !*alive) co_return false;
  }
}

// ----- failures -----

void TunnelManager::recordFailure(kit::ConnectionFailureContext context, const kit::Error& error) {
  log().error("stage=recordFailure context=" + std::string(failure_context_name(context)) + " error=" + error.code +
              ": " + error.description);
  // The request and all three watchdogs end before the state changes, so nothing left over from
  // this attempt can fire into the failed state. Each cancel accepts that no timer is running,
  // which lets watchdog handlers call this too.
  invalidateConnectionRequest();
  cancelConnectionWatchdog();
  cancelDisconnectionWatchdog();
  cancelRecoveryWatchdog();
  failureContext_ = context;
  transition(TunnelState::failed(describe_connection_error(error).description));
}

// Settles the state at once as recovering or failed, without waiting for the reason. The reason
// arrives through the callback and may then replace that state in resolveDisconnectError.
void TunnelManager::handleProviderDisconnected(ProviderConnection* connection) {
  auto lookup = newID();
  disconnectErrorLookupID_ = lookup;
  cancelConnectionReadiness();
  connectedSince_.reset();
  sessionRoutingMode_.reset();
  sessionNetworkEngineMode_.reset();
  emit sessionChanged();
  resetRuntimeProxyState();
  if (ProviderAutoReconnectPolicy::shouldReconnect(true, userIntendsToConnect_, automaticReconnectAttempt_)) {
    // The stop ended the attempt the connection watchdog was bounding.
    cancelConnectionWatchdog();
    transition(TunnelState::of(Kind::recovering));
  } else {
    recordFailure(kit::ConnectionFailureContext::providerStoppedEarly,
                  tunnel_errors::localizedConnectionError(
                      "The network extension stopped before it became ready. Another active proxy or VPN may be using "
                      "the required network channel, or the active profile may have failed. Turn off conflicting "
                      "network extensions, then retry."));
  }
  // Why it stopped may make the explanation more precise; the answer is
  // stale once a newer stop, a request or a detach replaced the lookup id.
  std::weak_ptr<bool> alive = alive_;
  // The answer may come after the manager is gone, so the flag is checked before anything else.
  // The lookup id travels with the callback to tie the answer to this very stop.
  connection->fetchLastDisconnectError([this, alive, lookup](std::optional<kit::Error> error) {
    auto a = alive.lock();
    if (!a || !*a) return;
    const auto kind = classify_disconnect_error(error);
    const std::string domain = error ? error->code : "none";
    // Stored only while the lookup is current, so a late answer does not overwrite the error of a
    // newer stop. It must precede the call below, which reads it.
    if (disconnectErrorLookupID_ == lookup) lastProviderDisconnectError_ = error;
    resolveDisconnectError(kind, domain, 0, lookup);
  });
  scheduleAutomaticReconnect();
}

void TunnelManager::resolveDisconnectError(ProviderDisconnectErrorKind kind, const std::string& domain, long code,
                                           const std::string& lookupID) {
  if (disconnectErrorLookupID_ != lookupID) {
    log().info("stage=disconnectError ignored reason=stale");
    return;
  }
  // Each lookup is used once: a second answer with the same id is then stale.
  disconnectErrorLookupID_.reset();
  log().error("stage=disconnectError resolved domain=" + domain + " code=" + std::to_string(code) +
              " classification=" + std::string(disconnect_error_kind_name(kind)));
  if (kind == ProviderDisconnectErrorKind::reportedCause && lastProviderDisconnectError_) {
    // The provider said why it stopped, and a retry would meet the same
    // cause: the failure shows it, and nothing retries in the background.
    releaseConnectIntent("causeNotTransient");
    // Copied, so the reference handed to recordFailure does not depend on the member staying
    // unchanged.
    const auto cause = *lastProviderDisconnectError_;
    recordFailure(failure_context_of(cause), cause);
    return;
  }
  // For the remaining kinds the state chosen in handleProviderDisconnected stands.
  if (kind != ProviderDisconnectErrorKind::conflict) return;
  diagnosticEvents_.record(kit::DiagnosticEventCode::networkExtensionConflict, scheduler_.wall_now());
  // Replaces the recovering state or the general failure text with the specific explanation.
  transition(TunnelState::failed("Another network extension is already controlling this traffic. Turn off the "
                                 "conflicting proxy or VPN extension, then retry."));
  failureContext_ = kit::ConnectionFailureContext::providerStoppedEarly;
}

// Drops what was true only for the ended connection. The route state and the recovering flag are
// both reset before the signal, so its receivers see them agree.
void TunnelManager::resetRuntimeProxyState() {
  consecutiveProviderUnresponsiveCount_ = 0;
  proxySelectionRequests_.clear();
  routeState_.resetRuntime();
  isAutomaticRouteRecovering = false;
  emit proxyRoutesChanged();
  // Polling stops before the snapshot is cleared at the end, so that a further poll does not fill
  // it again.
  stopTelemetryPolling();
  setConnectionQuality(kit::ConnectionQuality::notChecked);
  selection_->reset();
  latency_->reset();
  telemetry_->clearSnapshot();
}


}  // namespace app
