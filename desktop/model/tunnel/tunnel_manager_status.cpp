// Provider status and connection state: the status of the provider's
// connection becomes the model's state, with the tracking of one provider
// connection, the watchdogs and the readiness check around it.
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/selection/proxy_selection_model.h"

#include "kit/codecs/provider_configuration.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;


// Invalid and disconnected look the same to the model. A value outside the listed ones leaves the
// switch and becomes a failure.
TunnelState base_state(ProviderStatus status) {
  switch (status) {
    case ProviderStatus::invalid:
    case ProviderStatus::disconnected: return TunnelState::of(Kind::disconnected);
    case ProviderStatus::connecting: return TunnelState::of(Kind::connecting);
    case ProviderStatus::connected: return TunnelState::of(Kind::connected);
    case ProviderStatus::reasserting: return TunnelState::of(Kind::recovering);
    case ProviderStatus::disconnecting: return TunnelState::of(Kind::disconnecting);
  }
  return TunnelState::failed("Unknown network extension status");
}

std::string raw(ProviderStatus s) { return std::to_string(status_raw(s)); }

}  // namespace

void TunnelManager::clearSessionFields() {
  connectedSince_.reset();
  sessionRoutingMode_.reset();
  sessionNetworkEngineMode_.reset();
  emit sessionChanged();
  resetRuntimeProxyState();
}

// Special cases come first and return early: no connection, an engine switch, a stop after failed
// readiness, a disconnect in progress and an unexpected stop. Only a status that passes them all
// is mapped directly to a state. The order matters, since a later step would overwrite the state
// an earlier one means to keep.
void TunnelManager::updateState() {
  auto* connection = manager_ ? manager_->connection() : nullptr;
  if (!connection) {
    log().info("stage=updateState status=missing");
    // During an engine switch a missing connection is expected for a while, so state and session
    // are left alone.
    if (!isSwitchingNetworkEngine_) {
      transition(TunnelState::of(Kind::disconnected));
      clearSessionFields();
    }
    return;
  }
  const auto status = connection->status();
  const auto previous = lastObservedProviderStatus_;

  // Whatever the provider reports during the switch is shown as connecting. The status is still
  // recorded, as the next update compares against it.
  if (isSwitchingNetworkEngine_) {
    transition(TunnelState::of(Kind::connecting));
    connectedSince_.reset();
    lastObservedProviderStatus_ = status;
    emit sessionChanged();
    log().info("stage=updateState switchingNetworkEngine transientStatus=" + raw(status));
    return;
  }

  // One provider connection runs from connected to any other status.
  if (status == ProviderStatus::connected) {
    // A repeated connected status keeps the id, while connected, reasserting, connected gives a
    // new one. setRoutingMode relies on this to notice that its connection was replaced.
    if (!previous || *previous != ProviderStatus::connected) {
      providerConnectionID_ = newID();
      readinessVerifiedConnectionID_.reset();
    }
  } else {
    // Pending selections were meant for the connection that just ended. Without an id there was
    // none, and the requests stay.
    if (providerConnectionID_) proxySelectionRequests_.clear();
    providerConnectionID_.reset();
    readinessVerifiedConnectionID_.reset();
  }
  lastObservedProviderStatus_ = status;

  // Both returns here leave state_ untouched, so the stop that follows a failed readiness check
  // does not replace the state already shown with disconnecting or disconnected.
  if (readinessFailureStopPending_) {
    if (provider_stopped(status)) {
      readinessFailureStopPending_ = false;
      cancelConnectionReadiness();
      cancelDisconnectionWatchdog();
      clearSessionFields();
      log().info("stage=updateState readinessFailureStop completed");
      return;
    }
    if (status == ProviderStatus::disconnecting) {
      if (!disconnectionAttemptID_) armDisconnectionWatchdog(true);
      log().info("stage=updateState readinessFailureStop pending");
      return;
    }
  }

  // A disconnect that began without a request known here is taken over, so it gets a watchdog too.
  if (!disconnectionAttemptID_ && status == ProviderStatus::disconnecting) {
    log().info("stage=updateState adoptingDisconnectingStatus");
    armDisconnectionWatchdog(false);
  }
  // Until the provider has really stopped, a late connecting or connected status must not undo the
  // disconnect.
  if (disconnectionAttemptID_ && !provider_stopped(status)) {
    log().info("stage=updateState preservingDisconnectRequest status=" + raw(status));
    cancelConnectionReadiness();
    transition(TunnelState::of(Kind::disconnecting));
    return;
  }

  const auto& groups = readinessGroups;
  // With no groups there is nothing to check, and a connection whose id was already verified is
  // not checked twice.
  const bool readinessDue =
      status == ProviderStatus::connected && !groups.empty() && providerConnectionID_ != readinessVerifiedConnectionID_;

  log().info("stage=updateState status=" + raw(status));

  // The comparison relies on the raw values of the stopped statuses lying below connecting. The
  // attempt id covers a start that ended before any running status was seen.
  const bool expectedUp = (previous && status_raw(*previous) >= status_raw(ProviderStatus::connecting)) ||
                          connectionAttemptID_.has_value();
  // Both parts are needed: a disconnect that is tracked but not self-initiated still counts as
  // unexpected.
  const bool explainedByOwnStop = disconnectionAttemptID_ && disconnectionWasSelfInitiated_;
  if (provider_stopped(status) && expectedUp && !explainedByOwnStop) {
    log().error("stage=updateState unexpectedTerminal status=" + raw(status) +
                " previous=" + (previous ? raw(*previous) : std::string("-1")));
    handleProviderDisconnected(connection);
    return;
  }

  transition(base_state(status));

  switch (status) {
    // The stage is 0 when idle or stopping, 1 while connecting or recovering, 2 when connected and
    // 3 when connected with a readiness check due or running.
    case ProviderStatus::connecting: connectionStage_ = 1; break;
    case ProviderStatus::reasserting:
      if (auto date = connection->connectedDate()) connectedSince_ = date;
      connectionStage_ = 1;
      break;
    case ProviderStatus::connected: connectionStage_ = (readinessDue || isVerifyingProxyReadiness_) ? 3 : 2; break;
    default: connectionStage_ = 0; break;
  }
  emit sessionChanged();

  if (status == ProviderStatus::connected) {
    cancelConnectionWatchdog();
    // Reaching connected starts the count again, so the next drop begins at attempt 0 with the
    // delay for that attempt.
    if (automaticReconnectAttempt_ != 0) {
      log().info("stage=automaticReconnect recovered afterAttempts=" + std::to_string(automaticReconnectAttempt_));
      automaticReconnectAttempt_ = 0;
    }
    cancelAutomaticReconnect("connected");
    cancelStartupRestore("connected");
  }
  const auto kind = state_.kind;
  if (kind == Kind::disconnected || kind == Kind::connected || kind == Kind::recovering || kind == Kind::failed) {
    cancelConnectionWatchdog();
    cancelDisconnectionWatchdog();
  }
  if (kind == Kind::recovering) {
    armRecoveryWatchdog();
  } else {
    cancelRecoveryWatchdog();
  }
  // Fills in a general cause only when none was recorded, so a more exact one is kept.
  if (kind == Kind::failed && !failureContext_) failureContext_ = kit::ConnectionFailureContext::providerStoppedEarly;

  if (status != ProviderStatus::connected) {
    cancelConnectionReadiness();
    // Recovering and disconnecting keep the session fields; only an ended session clears them.
    if (kind == Kind::disconnected || kind == Kind::failed) clearSessionFields();
    return;
  }

  // The provider's own date wins. Without one, the time of the first connected update is kept
  // through later updates, so the session's duration does not start over.
  if (auto date = connection->connectedDate()) {
    connectedSince_ = date;
  } else if (!connectedSince_) {
    connectedSince_ = scheduler_.wall_now();
  }
  const auto& protocol = manager_->protocolConfiguration;
  std::optional<kit::Bytes> configuration;
  if (protocol && protocol->isTunnelProviderProtocol) configuration = protocol->providerConfiguration;
  // A missing configuration is turned into an error result, so it takes the same path below as one
  // that cannot be decoded.
  auto mode = configuration ? kit::TunnelProviderConfigurationCodec::routingMode(*configuration)
                            : kit::Result<kit::RoutingMode>(kit::make_error(
                                  "missingProviderConfiguration", "The provider configuration is missing."));
  if (mode.ok()) {
    sessionRoutingMode_ = *mode;
    sessionNetworkEngineMode_ = kit::network_engine_mode(
        protocol && protocol->providerBundleIdentifier ? std::optional<std::string_view>(*protocol->providerBundleIdentifier)
                                                       : std::nullopt);
  } else {
    // A tunnel whose routing mode cannot be read is not kept: it is stopped, its session fields
    // are emptied and the failure is recorded as one of network configuration.
    connection->stopTunnel();
    connectedSince_.reset();
    sessionRoutingMode_.reset();
    sessionNetworkEngineMode_.reset();
    recordFailure(kit::ConnectionFailureContext::networkConfiguration, mode.error());
  }
  emit sessionChanged();
  startTelemetryPollingIfNeeded();
  if (readinessDue && providerConnectionID_) {
    beginConnectionReadiness(groups, *providerConnectionID_);
    return;
  }
  isVerifyingProxyReadiness_ = false;
  emit sessionChanged();
  // Tests the state and not the status, because the branch that stopped the tunnel can also arrive
  // here.
  if (state_.is(TunnelState::Kind::connected)) selection().readUnreadEngineChoices().detach();
}

// Requests, watchdogs and the status observer are taken down before the manager is released, so
// none of them is left acting for a manager that is gone. An updateState after this takes the
// missing-connection path.
void TunnelManager::detachManager() {
  invalidateConnectionRequest();
  cancelConnectionWatchdog();
  cancelDisconnectionWatchdog();
  cancelRecoveryWatchdog();
  removeStatusObserver();
  disconnectErrorLookupID_.reset();
  resetConnectionTracking();
  manager_.reset();
  clearSessionFields();
}

}  // namespace app
