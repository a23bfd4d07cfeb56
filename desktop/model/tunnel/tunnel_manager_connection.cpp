// Connect and disconnect requests: the one operation every switch, menu
// command and automatic path goes through. A connect suspends at each
// preparation step; another request may overtake it meanwhile, so it
// checks its request id after every suspension and stops quietly when it
// is no longer the one the user last asked for.
#include "desktop/model/runtime/sleep.h"
#include "desktop/model/tunnel/connection_failure.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;


}  // namespace

bool TunnelManager::usesPacketTunnelEngine() const {
  // The engine the session started with wins over the selected one; the selection counts only
  // while no session mode is set.
  return sessionNetworkEngineMode_.value_or(networkEngineMode_) == kit::NetworkEngineMode::tun;
}

// Looks at the model's state and at the provider itself. Connected is not in the list because a
// running provider is caught by the second test, which also catches one still running while the
// model says disconnected or failed.
bool TunnelManager::isBusyForConnect() const {
  const auto k = state_.kind;
  if (k == Kind::loading || k == Kind::connecting || k == Kind::recovering || k == Kind::disconnecting) return true;
  return manager_ && manager_->connection() && !provider_stopped(manager_->connection()->status());
}

Task<void> TunnelManager::setEnabled(bool enabled, bool automatic) {
  log().info(std::string("stage=setEnabled request=") + (enabled ? "connect" : "disconnect") +
             " state=" + std::string(event_code_text(state_.kind)) + " engine=" +
             std::string(engine_name(networkEngineMode_)) + " routing=" + std::string(kit::routing_mode_name(routingMode_)));
  // The user's own connect or disconnect ends what the last engine switch
  // had to say about the connection it left.
  if (!automatic && engineSwitchFailure_) {
    engineSwitchFailure_.reset();
    emit networkEngineChanged();
  }
  if (enabled) {
    auto alive = alive_;
    co_await connect(automatic);
    // A request of the user's that failed outright is not retried (the
    // startup restore's attempts are its own retries).
    if (*alive && !automatic && !startupRestore_ && state_.is(Kind::failed)) releaseConnectIntent("connectFailed");
  } else {
    co_await disconnect();
  }
}

Task<void> TunnelManager::reconnect() {
  auto alive = alive_;
  if (state_.is(Kind::connected)) {
    co_await setEnabled(false, false);
    if (!*alive) co_return;
    // The disconnect above returns once the stop is submitted, not once the provider is down. The
    // pause gives it time before connect asks isBusyForConnect.
    co_await sleep_for(scheduler_, 500ms);
    if (!*alive) co_return;
  }
  co_await setEnabled(true, false);
}

// Withdraws what could start a connection again before it looks at the state, so a request made
// while nothing runs still cancels pending retries and a connect suspended in preparation. Only an
// active state goes on to stop the provider.
Task<void> TunnelManager::disconnect() {
  auto alive = alive_;
  cancelStartupRestore("userDisconnected");
  engineReconnect_.cancel();
  // A connect suspended at one of its steps finds its id no longer pending when it resumes, and
  // stops there.
  invalidateConnectionRequest();
  userIntendsToConnect_ = false;
  cancelAutomaticReconnect("userDisconnected");
  // Quitting leaves the stored intent as it was; other disconnects record that the user wants to
  // be off.
  if (!isApplicationTerminating_) {
    (void)connectionIntentStore_.save(kit::ConnectionIntent{false, scheduler_.wall_now()});
  }
  if (!refreshPrivacyConsent()) co_return;
  disconnectErrorLookupID_.reset();
  cancelConnectionWatchdog();
  cancelDisconnectionWatchdog();
  cancelRecoveryWatchdog();
  cancelConnectionReadiness();
  const auto old = state_.kind;
  if (old != Kind::connected && old != Kind::connecting && old != Kind::recovering) {
    log().info("stage=setEnabled ignored reason=notActive");
    co_return;
  }
  transition(TunnelState::of(Kind::disconnecting));
  // Armed before the waits below, so the time they take counts towards its limit.
  armDisconnectionWatchdog(true);
  // The ending session's last traffic is counted before the provider stops.
  if (old == Kind::connected) {
    co_await awaitTrafficStatisticsSave(2s);
    if (!*alive) co_return;
  }
  log().info("stage=requireManager begin");
  auto manager = co_await requireManager();
  if (!*alive) co_return;
  if (!manager.ok()) {
    // A disconnect has no request id; passing none makes failRequest skip its stale check and
    // record the error.
    failRequest(std::nullopt, manager.error());
    co_return;
  }
  log().info("stage=requireManager success");
  log().info("stage=stopVPNTunnel begin");
  if (auto* connection = (*manager)->connection()) connection->stopTunnel();
  log().info("stage=stopVPNTunnel submitted");
  reconcileDisconnection();
}

// Tells connect whether to go on after a suspension. A false answer changes no state and reports
// no failure, since the state may by then belong to a newer request.
bool TunnelManager::passesCheckpoint(const std::optional<std::string>& requestID, std::string_view name) const {
  if (requestID && isConnectionRequestPending(requestID)) return true;
  log().info("stage=setEnabled stopped reason=" + std::string(name));
  return false;
}

Task<void> TunnelManager::connect(bool automatic) {
  auto alive = alive_;
  if (!refreshPrivacyConsent()) co_return;
  if (isNetworkSetupRequired_) {
    // The main window shows the network setup.
    emit showMainWindowRequested();
    co_return;
  }
  // An automatic attempt resumes the recovering state an unexpected stop
  // left behind; with no provider running, nothing is in transition.
  const bool resumesRecovery = automatic && state_.is(Kind::recovering) && !isProviderRunning();
  // isBusyForConnect counts recovering as busy, so the automatic retry needs this exception. With
  // the provider stopped in that state, an automatic attempt passes while the user's own connect
  // is ignored.
  if (!resumesRecovery && isBusyForConnect()) {
    log().info("stage=setEnabled ignored reason=hostOrProviderTransitioning");
    co_return;
  }
  disconnectErrorLookupID_.reset();
  cancelDisconnectionWatchdog();
  userIntendsToConnect_ = true;
  (void)connectionIntentStore_.save(kit::ConnectionIntent{true, scheduler_.wall_now()});
  if (!automatic) {
    cancelAutomaticReconnect("userConnected");
    automaticReconnectAttempt_ = 0;
  }
  // Taken before the first suspension, so that each later step can tell whether this request is
  // still the one in force.
  const std::optional<std::string> requestID = beginConnectionRequest();

  if (!manager_) {
    log().info("stage=setEnabled prepareRequired reason=managerMissing");
    transition(TunnelState::of(Kind::loading));
    co_await prepare();
    if (!*alive) co_return;
    if (!isCurrentConnectionRequest(requestID)) {
      log().info("stage=setEnabled stopped reason=staleAfterPrepare");
      co_return;
    }
    // Preparation can end without a manager. The request is closed without recording a failure
    // here, and the state stays as prepare left it.
    if (!manager_) {
      log().info("stage=setEnabled deferred reason=managerUnavailable");
      completeConnectionRequest(*requestID);
      co_return;
    }
    // Asked again because the manager prepare attached may have a provider that is already running
    // or changing state.
    if (isBusyForConnect()) {
      log().info("stage=setEnabled stopped reason=transitioningAfterPrepare");
      completeConnectionRequest(*requestID);
      co_return;
    }
  }

  resetConnectionTracking();
  connectionStage_ = static_cast<int>(kit::ConnectionStage::preparing);
  emit sessionChanged();
  transition(TunnelState::of(Kind::connecting));

  // Copied once so that the launch snapshot and the provider's configuration use the same mode,
  // even if the setting changes while this coroutine is suspended.
  const auto routing = routingMode_;
  auto prepared = co_await prepareRuntimeResources(routing);
  if (!*alive) co_return;
  if (!prepared.ok()) {
    failRequest(requestID, prepared.error());
    co_return;
  }
  if (!passesCheckpoint(requestID, "staleAfterRuntimeResources")) co_return;

  log().info("stage=requireManager begin");
  auto manager = co_await requireManager();
  if (!*alive) co_return;
  if (!manager.ok()) {
    failRequest(requestID, manager.error());
    co_return;
  }
  if (!passesCheckpoint(requestID, "staleAfterRequireManager")) co_return;

  log().info("stage=requireManager success");
  log().info("stage=persistProviderConfiguration begin");
  auto target = *manager;
  auto localProxy = providerLocalProxySettings();
  auto persisted = co_await persistProviderConfiguration(routing, localProxy, std::move(target));
  if (!*alive) co_return;
  if (!persisted.ok()) {
    failRequest(requestID, persisted.error());
    co_return;
  }
  if (!passesCheckpoint(requestID, "staleAfterPersistConfiguration")) co_return;

  log().info("stage=persistProviderConfiguration success");
  // Armed only now, so the time spent on preparation does not count towards the start.
  armConnectionWatchdog();
  log().info("stage=startVPNTunnel begin");
  auto* connection = (*manager)->connection();
  const auto& protocol = (*manager)->protocolConfiguration;
  if (!connection || !protocol || !protocol->isTunnelProviderProtocol) {
    failRequest(requestID, tunnel_errors::providerSessionUnavailable());
    co_return;
  }
  const auto& snapshot = prepared->snapshot;
  log().info("stage=startVPNTunnel launchSnapshotReady mode=" + std::string(kit::routing_mode_name(snapshot.routingMode)) +
             " selections=" + std::to_string(snapshot.savedSelections.size()) +
             " resources=" + std::to_string(snapshot.routingResources.size()));
  // The payload prepared above travels with the start itself, under the key the codec names,
  // beside the provider configuration.
  kit::StartOptions options{{std::string(kit::ProviderLaunchSnapshotCodec::startOptionsKey), prepared->payload}};
  auto started = connection->startTunnel(options, protocol->providerConfiguration);
  if (!started.ok()) {
    failRequest(requestID, started.error());
    co_return;
  }
  // The request ends when the start is accepted, not when the tunnel is up. The state remains
  // connecting here, with the watchdog armed above still running.
  completeConnectionRequest(*requestID);
  log().info("stage=startVPNTunnel submitted");
}

void TunnelManager::failRequest(const std::optional<std::string>& requestID, const kit::Error& error) {
  // An error from a request that has been overtaken is logged and dropped: detaching the manager
  // or recording a failure now would disturb the newer request. Without an id this check does not
  // apply.
  if (requestID && !isConnectionRequestPending(requestID)) {
    log().info("stage=setEnabled errorIgnored reason=staleConnectionRequest");
    return;
  }
  log().error("stage=setEnabled failed error=" + error.code + ": " + error.description);
  cancelConnectionWatchdog();
  cancelDisconnectionWatchdog();
  cancelRecoveryWatchdog();
  // The next connect begins with preparation.
  detachManager();
  recordFailure(failure_context_of(error), error);
}

}  // namespace app
