#pragma once

#include <functional>
#include <optional>

#include "desktop/model/runtime/signal.h"
#include "kit/channel/provider_status.h"
#include "kit/codecs/launch_snapshot.h"
#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/date.h"

namespace app {

using ProviderStatus = kit::ProviderStatus;
constexpr long status_raw(ProviderStatus status) { return static_cast<long>(status); }
// Invalid or disconnected: no provider runs.
constexpr bool provider_stopped(ProviderStatus status) {
  return status == ProviderStatus::invalid || status == ProviderStatus::disconnected;
}

// The session between the application and one provider: what the model
// sees of a running provider. Everything here is called on the main
// thread; `statusChanged` fires there after every change of `status()`.
class ProviderConnection {
 public:
  using ReplyHandler = std::function<void(std::optional<kit::Bytes> reply)>;

  virtual ~ProviderConnection() = default;

  virtual ProviderStatus status() const = 0;
  // When the current connection reached connected; none otherwise.
  virtual std::optional<kit::Date> connectedDate() const = 0;
  // Asks the provider to start with these options and the saved provider
  // configuration; an error when the request cannot be handed over. The
  // status then moves on its own.
  virtual kit::Result<void> startTunnel(const kit::StartOptions& options,
                                        const std::optional<kit::Bytes>& providerConfiguration) = 0;
  // Asks the provider to stop; returns at once.
  virtual void stopTunnel() = 0;
  // Hands a message to the provider. Fails at once when it cannot be
  // handed over; otherwise `handler` runs later, on the main thread, with
  // the reply (none when the provider answered without bytes). A reply
  // that never comes never runs the handler: time limits are the caller's.
  virtual kit::Result<void> sendProviderMessage(const kit::Bytes& message, ReplyHandler handler) = 0;
  // Why the provider last stopped, when it said so; `done` runs once, on
  // the main thread.
  virtual void fetchLastDisconnectError(std::function<void(std::optional<kit::Error>)> done) = 0;
  // No engine mode of the application uses this provider any more (the
  // other engine is chosen, or the application ends): its program ends as
  // soon as it carries no tunnel. A start before then keeps it.
  virtual void retire() = 0;

  Signal<> statusChanged;
};

}  // namespace app
