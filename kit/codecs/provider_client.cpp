/*
 * Turns each provider operation into one round trip: build a request kind, encode it, hand the
 * bytes to send_, and read the reply as the one response kind that operation accepts. Every
 * operation goes through expect, which relies on read_provider_reply_as and, through it,
 * read_provider_reply to sort out empty, undecodable and failure replies. An error at any step
 * ends the call and is returned, so the operations only unpack a response already known to be of
 * the right kind.
 */
#include "kit/codecs/provider_client.h"

#include "kit/codecs/close_request_codec.h"

namespace kit {

Error provider_failure_error(ProxySelectionProviderFailure code) {
  switch (code) {
    case ProxySelectionProviderFailure::invalidRequest:
      return make_error("providerInvalidRequest", "The network extension could not read the request.");
    case ProxySelectionProviderFailure::unavailable:
      return make_error("providerUnavailable", "The network extension's engine is not running.");
    case ProxySelectionProviderFailure::rejected:
      return make_error("providerRejected", "The network extension refused the request.");
    case ProxySelectionProviderFailure::limitExceeded:
      return make_error("providerLimitExceeded", "The network extension is busy or the answer is too large.");
    case ProxySelectionProviderFailure::internalFailure:
      // Leaves the switch to share the final return with any value outside the enum, so an
      // unlisted code still yields an error.
      break;
  }
  return make_error("providerInternalFailure", "The network extension failed to serve the request.");
}

// The emptiness test comes before decoding, so a missing answer is told apart from a malformed
// one.
Result<ProxySelectionProviderResponse> read_provider_reply(ByteView reply) {
  if (reply.empty()) return make_error("providerReplyMissing", "The network extension returned no response.");
  KIT_TRY(auto response, ProxySelectionProviderMessageCodec::decodeResponse(reply));
  // Moving a failure answer to the error side means a successful Result from here never holds
  // Failure; the code unavailable, for example, arrives as "providerUnavailable".
  if (auto* failure = std::get_if<ProxySelectionProviderResponse::Failure>(&response.kind)) {
    return provider_failure_error(failure->code);
  }
  return response;
}

Error unexpected_provider_response() {
  return make_error("unexpectedResponse", "The network extension answered with a response of another kind.");
}

// The template can be defined here because it is private and instantiated only by the methods
// below. Encoding a request returns plain bytes, unlike encoding a response, so only the send and
// the reading report errors.
template <typename T>
Result<T> ProxySelectionProviderClient::expect(const ProxySelectionProviderRequest& request) {
  KIT_TRY(auto reply, send_(ProxySelectionProviderMessageCodec::encode(request)));
  return read_provider_reply_as<T>(reply);
}

using Req = ProxySelectionProviderRequest;
using Resp = ProxySelectionProviderResponse;

Result<ProxySelectionState> ProxySelectionProviderClient::snapshot(std::string group) {
  KIT_TRY(auto r, expect<Resp::SelectionState>(Req{Req::Snapshot{std::move(group)}}));
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid a
  // copy.
  return std::move(r.state);
}

Result<ProxySelectionState> ProxySelectionProviderClient::select(std::string group, std::string member) {
  KIT_TRY(auto r, expect<Resp::SelectionState>(Req{Req::Select{std::move(group), std::move(member)}}));
  return std::move(r.state);
}

Result<ProxyLatencyState> ProxySelectionProviderClient::latency(std::string group, std::string url,
                                                                std::uint32_t timeoutMilliseconds) {
  // The timeout travels inside the request for the provider; send_ is not given it, so it does not
  // by itself bound this call.
  KIT_TRY(auto r, expect<Resp::LatencyState>(Req{Req::Latency{std::move(group), std::move(url), timeoutMilliseconds}}));
  return std::move(r.state);
}

Result<ProxyLatencyState> ProxySelectionProviderClient::activeLatency(std::string group, std::string url,
                                                                      std::uint32_t timeoutMilliseconds) {
  KIT_TRY(auto r, expect<Resp::LatencyState>(
                      Req{Req::ActiveLatency{std::move(group), std::move(url), timeoutMilliseconds}}));
  return std::move(r.state);
}

Result<NetworkTelemetrySnapshot> ProxySelectionProviderClient::telemetry(std::uint16_t maximumConnections) {
  KIT_TRY(auto r, expect<Resp::Telemetry>(Req{Req::Telemetry{maximumConnections}}));
  return std::move(r.snapshot);
}

Result<std::uint32_t> ProxySelectionProviderClient::closeConnections(const ConnectionCloseRequest& request) {
  // The close request is first encoded as a blob of its own; if that fails, nothing is sent.
  KIT_TRY(auto blob, ConnectionCloseRequestCodec::encode(request));
  KIT_TRY(auto r, expect<Resp::ClosedConnections>(Req{Req::CloseConnections{std::move(blob)}}));
  return r.count;
}

Result<void> ProxySelectionProviderClient::reloadActiveProfile(Bytes payload) {
  KIT_TRY(auto r, expect<Resp::ProfileReloaded>(Req{Req::ReloadProfile{std::move(payload)}}));
  (void)r;
  return ok();
}

Result<void> ProxySelectionProviderClient::setDiagnosticLogLevel(DiagnosticLogLevel level) {
  KIT_TRY(auto r, expect<Resp::LogLevelApplied>(Req{Req::SetDiagnosticLogLevel{level}}));
  (void)r;
  return ok();
}

Result<RoutingMode> ProxySelectionProviderClient::setRoutingMode(RoutingMode mode) {
  KIT_TRY(auto r, expect<Resp::RoutingModeApplied>(Req{Req::SetRoutingMode{mode}}));
  // Gives back the mode named in the reply, not the argument, so the caller sees what the provider
  // reports as applied.
  return r.mode;
}

Result<std::string> ProxySelectionProviderClient::recentLog(std::uint16_t maximumKilobytes) {
  KIT_TRY(auto r, expect<Resp::RecentLog>(Req{Req::RecentLog{maximumKilobytes}}));
  return to_string(r.text);
}

Result<ProxySelectionProviderResponse::Diagnostics> ProxySelectionProviderClient::diagnostics() {
  return expect<Resp::Diagnostics>(Req{Req::Diagnostics{}});
}

Result<void> ProxySelectionProviderClient::resetNetwork() {
  KIT_TRY(auto r, expect<Resp::NetworkResetAccepted>(Req{Req::ResetNetwork{}}));
  (void)r;
  return ok();
}

}  // namespace kit
