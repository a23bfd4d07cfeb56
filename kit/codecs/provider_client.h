#pragma once

#include <functional>

#include "kit/codecs/provider_message_codec.h"
#include "kit/values/connection_close_request.h"

namespace kit {

// The typed client of the provider channel, built over one send operation
// (request bytes in, reply bytes out). The send is synchronous here; the
// application runs the client off its main thread and owns time limits.
//
// Errors: the send's own, "providerReplyMissing" for an empty reply,
// "malformed" for a reply that does not decode, "unexpectedResponse" for a
// reply of the wrong kind, and for a failure answer one of
// "providerInvalidRequest", "providerUnavailable", "providerRejected",
// "providerLimitExceeded", "providerInternalFailure".
class ProxySelectionProviderClient {
 public:
  using Send = std::function<Result<Bytes>(Bytes request)>;

  explicit ProxySelectionProviderClient(Send send) : send_(std::move(send)) {}

  Result<ProxySelectionState> snapshot(std::string group);
  // The state after the switch; its selected member is the one now in use.
  Result<ProxySelectionState> select(std::string group, std::string member);
  Result<ProxyLatencyState> latency(std::string group, std::string url, std::uint32_t timeoutMilliseconds);
  Result<ProxyLatencyState> activeLatency(std::string group, std::string url, std::uint32_t timeoutMilliseconds);
  Result<NetworkTelemetrySnapshot> telemetry(std::uint16_t maximumConnections);
  Result<std::uint32_t> closeConnections(const ConnectionCloseRequest& request);
  Result<void> reloadActiveProfile(Bytes payload);
  Result<void> setDiagnosticLogLevel(DiagnosticLogLevel level);
  Result<RoutingMode> setRoutingMode(RoutingMode mode);
  Result<std::string> recentLog(std::uint16_t maximumKilobytes);
  Result<ProxySelectionProviderResponse::Diagnostics> diagnostics();
  Result<void> resetNetwork();

 private:
  template <typename T>
  Result<T> expect(const ProxySelectionProviderRequest& request);

  Send send_;
};

// The error a failure answer becomes.
Error provider_failure_error(ProxySelectionProviderFailure code);

// Reads a provider's reply bytes: an empty reply is "providerReplyMissing",
// a failure answer becomes its error.
Result<ProxySelectionProviderResponse> read_provider_reply(ByteView reply);
Error unexpected_provider_response();

// Reads a reply that must be of kind T.
template <typename T>
Result<T> read_provider_reply_as(ByteView reply) {
  KIT_TRY(auto response, read_provider_reply(reply));
  if (auto* value = std::get_if<T>(&response.kind)) return std::move(*value);
  return unexpected_provider_response();
}

}  // namespace kit
