/*
 * Plays a provider inside the process: starts, stops and messages update the fields a test reads,
 * and scheduler timers carry out the delayed status moves. At most one such move is pending, held
 * in transition_. Message handlers run as posted work, not inside the call that answers them.
 */
#include "desktop/model/provider/scripted_provider_connection.h"

namespace app {

void ScriptedProviderConnection::set_status(ProviderStatus status) {
  status_ = status;
  if (status == ProviderStatus::connected) {
    // Connected, reasserting, connected keeps the first date; passing through another status
    // clears it, so the next connect takes a new one.
    if (!connectedDate_) connectedDate_ = scheduler_.wall_now();
  } else if (status != ProviderStatus::reasserting) {
    connectedDate_.reset();
  }
  statusChanged.fire();
}

kit::Result<void> ScriptedProviderConnection::startTunnel(const kit::StartOptions& options,
                                                          const std::optional<kit::Bytes>& providerConfiguration) {
  lastProviderConfiguration = providerConfiguration;
  // A refused start has recorded its configuration, but leaves starts, lastStartOptions and the
  // status as they were.
  if (refuseStart) return *refuseStart;
  ++starts;
  lastStartOptions = options;
  // A timer left from an earlier stop would otherwise report disconnected in the middle of this
  // start.
  if (transition_) scheduler_.cancel(*transition_);
  transition_.reset();
  set_status(ProviderStatus::connecting);
  if (connectAfter) {
    transition_ = scheduler_.schedule(*connectAfter, [this] {
      transition_.reset();
      set_status(ProviderStatus::connected);
    });
  }
  return kit::ok();
}

void ScriptedProviderConnection::stopTunnel() {
  ++stops;
  // The call is counted even when there is nothing to stop, but then no status change is
  // announced.
  if (status_ == ProviderStatus::disconnected || status_ == ProviderStatus::invalid) return;
  if (transition_) scheduler_.cancel(*transition_);
  set_status(ProviderStatus::disconnecting);
  transition_ = scheduler_.schedule(stopAfter, [this] {
    transition_.reset();
    set_status(ProviderStatus::disconnected);
  });
}

kit::Result<void> ScriptedProviderConnection::sendProviderMessage(const kit::Bytes& message, ReplyHandler handler) {
  if (refuseNextSend) {
    auto error = std::move(*refuseNextSend);
    refuseNextSend.reset();
    return error;
  }
  ++sent;
  if (responder) {
    auto reply = responder(message);
    scheduler_.post([handler = std::move(handler), reply = std::move(reply)] { handler(reply); });
    return kit::ok();
  }
  pending.push_back({message, std::move(handler)});
  return kit::ok();
}

void ScriptedProviderConnection::reply_oldest(std::optional<kit::Bytes> reply) {
  if (pending.empty()) return;
  auto handler = std::move(pending.front().handler);
  pending.pop_front();
  scheduler_.post([handler = std::move(handler), reply = std::move(reply)] { handler(reply); });
}

void ScriptedProviderConnection::fetchLastDisconnectError(std::function<void(std::optional<kit::Error>)> done) {
  scheduler_.post([done = std::move(done), error = lastDisconnectError] { done(error); });
}

}  // namespace app
