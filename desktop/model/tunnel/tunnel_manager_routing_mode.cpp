// The routing-mode switch: while a tunnel is connected the running engine
// changes its mode in place through a provider message, and goes back to
// the previous mode when it refuses; while none runs the choice is only
// stored for the next connection.
#include "kit/policies/proxy_connection_readiness_policy.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {

void TunnelManager::storeRoutingMode(kit::RoutingMode mode) {
  routingMode_ = mode;
  if (persistsRoutingModeSelection_) (void)routingModePreferenceStore_.save(mode);
  emit preferencesChanged();
}

void TunnelManager::setRoutingModeMessage(std::optional<std::string> message, bool isError) {
  routingModeMessage_ = std::move(message);
  routingModeMessageIsError_ = isError;
  emit sessionChanged();
}

// A connected engine is asked to switch in place; in any other state the choice is stored and
// sessionRoutingMode_ is emptied. A refused switch leads to a second message asking for the
// previous mode, and the user is then shown the first error, whatever became of the rollback.
Task<void> TunnelManager::setRoutingMode(kit::RoutingMode requested) {
  auto alive = alive_;
  if (!refreshPrivacyConsent() || !canChangeRoutingMode()) co_return;
  // Both values must match before the request is dropped: if the stored choice is already global
  // but the session runs another mode, asking for global still reaches the engine.
  if (requested == routingMode_ && sessionRoutingMode_ == requested) co_return;
  if (!state_.is(TunnelState::Kind::connected)) {
    storeRoutingMode(requested);
    sessionRoutingMode_.reset();
    setRoutingModeMessage(std::nullopt, false);
    co_return;
  }

  setOperation(&OperationFlags::isUpdatingRoutingMode, true);
  setRoutingModeMessage(std::nullopt, false);
  const auto snapshot = providerConnectionID_;
  // The session's mode can differ from the stored choice, and a rollback has to return to the one
  // the engine was running.
  const auto previous = sessionRoutingMode_.value_or(routingMode_);
  auto client = ProviderMessageClient::guarded(*this);
  // The id is compared as well as the state, because a drop and a reconnect during an await end in
  // connected again but under a new id, and the answer then belongs to the old connection.
  auto stale = [this, &snapshot] { return !state_.is(TunnelState::Kind::connected) || providerConnectionID_ != snapshot; };
  auto finish = [this] {
    setOperation(&OperationFlags::isUpdatingRoutingMode, false);
    emit sessionChanged();
  };

  // GLOBAL is pointed at the first group to verify before the mode changes, and only once this
  // connection has passed its readiness check. The result is discarded, so a failed selection does
  // not hold up the switch.
  if (requested == kit::RoutingMode::global && activeProfileSummary_ &&
      readinessVerifiedConnectionID_ == providerConnectionID_) {
    auto groups = kit::ProxyConnectionReadinessPolicy::groupsToVerify(*activeProfileSummary_);
    if (!groups.empty()) {
      auto global = std::string("GLOBAL");
      auto first = groups.front().name;
      (void)co_await client.select(std::move(global), std::move(first));
      if (!*alive) co_return;
    }
  }

  auto applied = co_await client.setRoutingMode(requested);
  if (!*alive) co_return;
  if (applied.ok()) {
    if (stale()) {
      finish();
      co_return;
    }
    // What is stored is the mode the provider reports back, not the one requested.
    storeRoutingMode(*applied);
    sessionRoutingMode_ = *applied;
    setRoutingModeMessage("Routing mode updated without disconnecting.", false);
    log().info("stage=routingMode hotSwitch success mode=" + std::string(kit::routing_mode_name(*applied)));
    finish();
    co_return;
  }

  const auto refusal = applied.error();
  if (stale()) {
    finish();
    co_return;
  }
  auto rolledBack = co_await client.setRoutingMode(previous);
  if (!*alive) co_return;
  if (rolledBack.ok()) {
    if (stale()) {
      finish();
      co_return;
    }
    // An ok reply is not enough: the rollback counts only when the mode reported is the previous
    // one. routingMode_ was not touched on this path, so it needs no restoring.
    if (*rolledBack == previous) {
      sessionRoutingMode_ = previous;
      log().info("stage=routingMode hotSwitch rollback success");
    } else {
      log().error("stage=routingMode hotSwitch rollback failed");
    }
  } else {
    log().error("stage=routingMode hotSwitch rollback failed");
  }
  setRoutingModeMessage(describe_connection_error(refusal).description, true);
  log().error("stage=routingMode hotSwitch failed error=TunnelManagerError." + refusal.code + ": " + refusal.description);
  finish();
}

}  // namespace app
