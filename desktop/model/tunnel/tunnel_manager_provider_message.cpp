// The provider-message channel: one request to the running provider, its
// reply under a time limit, replies of an earlier provider connection
// refused, and the count of unanswered messages in a row.
#include "desktop/model/tunnel/tunnel_manager.h"

#include "desktop/model/runtime/one_shot.h"

namespace app {

Task<kit::Result<kit::Bytes>> TunnelManager::sendProviderMessage(kit::Bytes message, Duration timeout,
                                                                 CancellationToken cancel) {
  using Kind = TunnelState::Kind;
  // While still connecting, messages are let through only for the readiness check, which sets
  // isVerifyingProxyReadiness_ before it sends.
  if (!(state_.is(Kind::connected) || (state_.is(Kind::connecting) && isVerifyingProxyReadiness_))) {
    co_return tunnel_errors::providerSessionUnavailable();
  }
  auto* session = manager_ ? manager_->connection() : nullptr;
  if (!session || session->status() != ProviderStatus::connected) co_return tunnel_errors::providerSessionUnavailable();

  log().log(kit::LogLevel::debug, "stage=providerMessage hostSend begin bytes=" + std::to_string(message.size()));
  const auto rememberedConnection = providerConnectionID_;
  // Holding this pointer keeps the manager alive across the wait, while manager_ may be replaced.
  const auto rememberedManager = manager_;

  // Up to four parties race to finish the wait: the reply, an immediate
  // send failure, the time limit and a cancellation. The first wins.
  OneShot<kit::Result<kit::Bytes>> box;
  // The callbacks capture the box by value and not the model, so one that fires late touches
  // nothing that may be gone.
  auto registration = cancel.on_cancel([box] { box.complete(tunnel_errors::cancelled()); });
  auto sent = session->sendProviderMessage(message, [box](std::optional<kit::Bytes> reply) {
    if (!reply) {
      box.complete(tunnel_errors::providerReplyMissing());
    } else {
      box.complete(std::move(*reply));
    }
  });
  if (!sent.ok()) box.complete(sent.error());
  auto limit = scheduler_.schedule(timeout, [box] { box.complete(tunnel_errors::providerMessageTimedOut()); });

  auto alive = alive_;
  auto wait = box.wait();
  auto outcome = co_await wait;
  cancel.remove(registration);
  // The scheduler belongs to the model, so the limit is cancelled only after this check.
  if (!*alive) co_return tunnel_errors::providerSessionUnavailable();
  scheduler_.cancel(limit);

  if (outcome.ok()) {
    // A reply counts only if the connection ID, the session and its status still hold. One that
    // arrives after a reconnect is turned into providerSessionUnavailable. The session pointer is
    // used only once it is known to be the current one.
    const bool sameConnection = providerConnectionID_ == rememberedConnection;
    const bool sameSession = manager_ && manager_->connection() == session && rememberedManager;
    if (sameConnection && sameSession && session->status() == ProviderStatus::connected) {
      log().log(kit::LogLevel::debug, "stage=providerMessage hostSend success bytes=" + std::to_string(outcome->size()));
      consecutiveProviderUnresponsiveCount_ = 0;
      co_return outcome;
    }
    outcome = tunnel_errors::providerSessionUnavailable();
  }
  const auto& code = outcome.error().code;
  // Only silence counts: a timeout, a cancellation and a missing reply in a row give 2, since the
  // cancellation neither adds nor resets. An accepted reply sets the count back to 0.
  if (code == "providerMessageTimedOut" || code == "providerReplyMissing") ++consecutiveProviderUnresponsiveCount_;
  log().error("stage=providerMessage hostSend failed error=TunnelManagerError." + code +
              " consecutiveUnresponsive=" + std::to_string(consecutiveProviderUnresponsiveCount_));
  co_return outcome;
}

Task<kit::Result<kit::Bytes>> TunnelManager::sendProviderMessageIfConnected(kit::Bytes message,
                                                                           std::optional<std::string> connectionID) {
  // The caller names the connection it means, so a request prepared for an earlier one is refused
  // before it is sent.
  if (!state_.is(TunnelState::Kind::connected) || providerConnectionID_ != connectionID) {
    co_return tunnel_errors::providerSessionUnavailable();
  }
  co_return co_await sendProviderMessage(std::move(message), 10s);
}

}  // namespace app
