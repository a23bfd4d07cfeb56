// The connection-lifecycle services that provider management calls:
// tracking of one provider connection, failure recording, the watchdogs'
// identities, the readiness check's bracket, the unexpected-stop handling
// and the wait for a stop. The watchdogs' timers, the readiness probes
// and the automatic reconnect are the connection model's and plug in here.
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/runtime/sleep.h"

namespace app {

void TunnelManager::resetConnectionTracking() {
  cancelConnectionReadiness();
  if (providerConnectionID_) proxySelectionRequests_.clear();
  providerConnectionID_.reset();
  readinessVerifiedConnectionID_.reset();
  readinessFailureStopPending_ = false;
  lastObservedProviderStatus_.reset();
  connectionQuality_ = kit::ConnectionQuality::notChecked;
}

void TunnelManager::recordFailure(kit::ConnectionFailureContext context, const kit::Error& error) {
  log().error("stage=recordFailure context=" + std::to_string(static_cast<int>(context)) + " error=" + error.code);
  invalidateConnectionRequest();
  cancelConnectionWatchdog();
  cancelDisconnectionWatchdog();
  cancelRecoveryWatchdog();
  setState(TunnelState::failed(error.description));
  // After the state: the state observer clears the context on any other
  // state, never on a failure.
  failureContext_ = context;
}

void TunnelManager::cancelConnectionReadiness() {
  if (connectionReadiness_) {
    connectionReadiness_->cancel();
    connectionReadiness_.reset();
  }
  if (isVerifyingProxyReadiness_) {
    isVerifyingProxyReadiness_ = false;
    emit sessionChanged();
  }
  connectionQuality_ = kit::ConnectionQuality::notChecked;
}

void TunnelManager::beginConnectionReadiness(const std::vector<std::string>& groups, const std::string& connectionID) {
  if (connectionReadiness_ || groups.empty() || providerConnectionID_ != connectionID) return;
  connectionReadiness_.emplace();
  isVerifyingProxyReadiness_ = true;
  connectionQuality_ = kit::ConnectionQuality::checking;
  connectionStage_ = 3;
  ++readinessChecksBegun_;
  log().info("stage=connectionReadiness begin groups=" + std::to_string(groups.size()));
  emit sessionChanged();
}

void TunnelManager::markReadinessVerified(const std::string& connectionID) {
  if (providerConnectionID_ != connectionID) return;
  connectionReadiness_.reset();
  readinessVerifiedConnectionID_ = connectionID;
  isVerifyingProxyReadiness_ = false;
  connectionQuality_ = kit::ConnectionQuality::verified;
  connectionStage_ = 2;
  emit sessionChanged();
}

void TunnelManager::handleProviderDisconnected(ProviderConnection* connection) {
  auto lookup = newID();
  disconnectErrorLookupID_ = lookup;
  std::weak_ptr<bool> alive = alive_;
  connection->fetchLastDisconnectError([this, alive, lookup](std::optional<kit::Error> error) {
    auto a = alive.lock();
    if (!a || !*a || disconnectErrorLookupID_ != lookup) return;
    lastProviderDisconnectError_ = std::move(error);
  });
  cancelConnectionReadiness();
  connectedSince_.reset();
  sessionRoutingMode_.reset();
  sessionNetworkEngineMode_.reset();
  emit sessionChanged();
  resetRuntimeProxyState();
  recordFailure(kit::ConnectionFailureContext::providerStoppedEarly,
                kit::make_error("providerStopped",
                                "The network extension stopped before it became ready. Check the profile and try "
                                "connecting again."));
}

void TunnelManager::cancelAutomaticReconnect(std::string_view reason) {
  if (!automaticReconnect_) return;
  log().info("stage=automaticReconnect cancelled reason=" + std::string(reason));
  automaticReconnect_->cancel();
  automaticReconnect_.reset();
}

void TunnelManager::cancelStartupRestore(std::string_view reason) {
  if (!startupRestore_) return;
  log().info("stage=startupRestore cancel reason=" + std::string(reason));
  startupRestore_->cancel();
  startupRestore_.reset();
}

void TunnelManager::invalidateConnectionRequest() {
  if (connectionRequestID_) log().info("stage=connectionRequest invalidated");
  connectionRequestID_.reset();
}

void TunnelManager::armConnectionWatchdog() { connectionAttemptID_ = newID(); }

void TunnelManager::cancelConnectionWatchdog() {
  if (connectionAttemptID_) log().info("stage=connectionWatchdog cancelled");
  connectionAttemptID_.reset();
}

void TunnelManager::cancelDisconnectionWatchdog() {
  if (disconnectionAttemptID_) log().info("stage=disconnectionWatchdog cancelled");
  disconnectionAttemptID_.reset();
  disconnectionWasSelfInitiated_ = false;
}

void TunnelManager::cancelRecoveryWatchdog() {
  if (recoveryAttemptID_) log().info("stage=recoveryWatchdog cancelled");
  recoveryAttemptID_.reset();
}

void TunnelManager::armDisconnectionWatchdog(bool selfInitiated) {
  cancelDisconnectionWatchdog();
  disconnectionAttemptID_ = newID();
  disconnectionWasSelfInitiated_ = selfInitiated;
  log().info(std::string("stage=disconnectionWatchdog armed selfInitiated=") + (selfInitiated ? "1" : "0") +
             " timeoutSeconds=35");
}

void TunnelManager::armRecoveryWatchdog() {
  if (recoveryAttemptID_) return;
  recoveryAttemptID_ = newID();
  log().info("stage=recoveryWatchdog armed timeoutSeconds=45");
}

Task<bool> TunnelManager::waitUntilStopped(Duration timeout) {
  auto alive = alive_;
  const auto deadline = scheduler_.now() + timeout;
  while (true) {
    auto* connection = manager_ ? manager_->connection() : nullptr;
    if (!connection) co_return true;
    auto status = connection->status();
    if (status == ProviderStatus::invalid || status == ProviderStatus::disconnected) {
      updateState();
      co_return true;
    }
    if (scheduler_.now() >= deadline) co_return false;
    co_await sleep_for(scheduler_, 100ms);
    if (!*alive) co_return false;
  }
}

void TunnelManager::resetRuntimeProxyState() {
  consecutiveProviderUnresponsiveCount_ = 0;
  proxySelectionRequests_.clear();
  stopTelemetryPolling();
  connectionQuality_ = kit::ConnectionQuality::notChecked;
}

}  // namespace app
