// The automatic reconnect: after the provider stopped without being asked
// while the user still wants the tunnel, one attempt at a time is
// scheduled after the policy's delay and made through the ordinary connect
// request, marked automatic, until the policy declines.
#include "desktop/model/lifecycle/network_path.h"
#include "desktop/model/lifecycle/reconnect_policies.h"
#include "desktop/model/runtime/sleep.h"
#include "desktop/model/tunnel/tunnel_manager.h"

namespace app {
namespace {

using Kind = TunnelState::Kind;

bool is_active_state(const TunnelState& state) {
  return state.is(Kind::connecting) || state.is(Kind::connected) || state.is(Kind::recovering);
}

}  // namespace

bool TunnelManager::isProviderRunning() const {
  auto* connection = manager_ ? manager_->connection() : nullptr;
  return connection && !provider_stopped(connection->status());
}

void TunnelManager::scheduleAutomaticReconnect() {
  const auto attempt = automaticReconnectAttempt_;
  const auto delay = ProviderAutoReconnectPolicy::delay(attempt);
  if (!ProviderAutoReconnectPolicy::shouldReconnect(true, userIntendsToConnect_, attempt) || !delay) {
    log().info("stage=automaticReconnect declined attempt=" + std::to_string(attempt) +
               " userIntendsToConnect=" + (userIntendsToConnect_ ? "true" : "false"));
    // The last attempt failed and none follows: the failure stands.
    if (state_.is(Kind::failed)) releaseConnectIntent("retriesExhausted");
    return;
  }
  automaticReconnectAttempt_ = attempt + 1;
  log().info("stage=automaticReconnect scheduled attempt=" + std::to_string(attempt) +
             " delaySeconds=" + fixed_text(*delay, 6));
  if (automaticReconnect_) automaticReconnect_->cancel();
  automaticReconnect_.emplace();
  const auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*delay));
  runScheduledReconnect(attempt, wait, automaticReconnect_->token()).detach();
}

Task<void> TunnelManager::runScheduledReconnect(std::int64_t attempt, Duration delay, CancellationToken cancel) {
  auto alive = alive_;
  const bool slept = co_await sleep_for(scheduler_, delay, cancel);
  if (!slept || !*alive || cancel.cancelled()) co_return;
  // Cleared first, so that a reschedule from the attempt does not cancel
  // the task that is running it.
  automaticReconnect_.reset();
  co_await attemptAutomaticReconnect(attempt);
}

Task<void> TunnelManager::attemptAutomaticReconnect(std::int64_t attempt) {
  auto alive = alive_;
  const auto number = std::to_string(attempt);
  if (!userIntendsToConnect_) {
    log().info("stage=automaticReconnect abandoned attempt=" + number + " reason=userNoLongerWantsConnection");
    co_return;
  }
  // Recovering is the state an unexpected stop leaves behind while no
  // provider runs; only a provider that is back counts as active.
  const bool active = state_.is(Kind::connecting) || state_.is(Kind::connected) ||
                      (state_.is(Kind::recovering) && isProviderRunning());
  if (active) {
    log().info("stage=automaticReconnect abandoned attempt=" + number + " reason=alreadyActive");
    co_return;
  }
  log().info("stage=automaticReconnect attempting attempt=" + number);
  co_await setEnabled(true, true);
  if (!*alive) co_return;
  if (!is_active_state(state_) || (state_.is(Kind::recovering) && !isProviderRunning())) {
    scheduleAutomaticReconnect();
  }
}

void TunnelManager::releaseConnectIntent(std::string_view reason) {
  cancelAutomaticReconnect(reason);
  if (!userIntendsToConnect_) return;
  log().info("stage=connectIntent released reason=" + std::string(reason));
  userIntendsToConnect_ = false;
  if (!isApplicationTerminating_) {
    (void)connectionIntentStore_.save(kit::ConnectionIntent{false, scheduler_.wall_now()});
  }
}

void TunnelManager::cancelAutomaticReconnect(std::string_view reason) {
  if (!automaticReconnect_) return;
  log().info("stage=automaticReconnect cancelled reason=" + std::string(reason));
  automaticReconnect_->cancel();
  automaticReconnect_.reset();
}

}  // namespace app
