/*
 * Turns each provider operation into one request and one expected kind of reply. The two factories
 * decide how bytes travel by choosing the function kept in send_; the operations build a request,
 * pass it to expect and unwrap the field the caller wants. An error from sending or reading comes
 * back as the operation's own result. The client must outlive a running operation, because the
 * coroutines reach send_ and its captures through it.
 */
#include "desktop/model/tunnel/provider_message_client.h"

#include "kit/codecs/close_request_codec.h"

namespace app {
namespace {

using Req = kit::ProxySelectionProviderRequest;
using Resp = kit::ProxySelectionProviderResponse;

}  // namespace

ProviderMessageClient ProviderMessageClient::withLimit(TunnelManager& model, Duration limit) {
  // A QPointer turns null when the model is destroyed, so a client that outlives its model answers
  // with an error where a plain reference would dangle.
  QPointer<TunnelManager> weak(&model);
  return ProviderMessageClient([weak, limit](kit::Bytes request) -> Task<kit::Result<kit::Bytes>> {
    if (!weak) co_return tunnel_errors::providerSessionUnavailable();
    co_return co_await weak->sendProviderMessage(std::move(request), limit);
  });
}

ProviderMessageClient ProviderMessageClient::guarded(TunnelManager& model) {
  QPointer<TunnelManager> weak(&model);
  // Read once, when the client is made. Later messages carry this same identifier, so a reconnect
  // makes them all fail until a new client is made.
  auto connectionID = model.providerConnectionID();
  return ProviderMessageClient([weak, connectionID](kit::Bytes request) -> Task<kit::Result<kit::Bytes>> {
    if (!weak) co_return tunnel_errors::providerSessionUnavailable();
    // The lambda runs once per message, so the captured identifier must remain for the next one; a
    // copy is made and that copy is moved on.
    auto bound = connectionID;
    co_return co_await weak->sendProviderMessageIfConnected(std::move(request), std::move(bound));
  });
}

// The shared path of the operations below; T is the only reply kind accepted. A failure sent by
// the provider or a reply of another kind becomes an error, such as "providerInvalidRequest" or
// "unexpectedResponse". The template can be defined here because it is private and used only in
// this file.
template <typename T>
Task<kit::Result<T>> ProviderMessageClient::expect(kit::ProxySelectionProviderRequest request) {
  auto bytes = kit::ProxySelectionProviderMessageCodec::encode(request);
  auto reply = co_await send_(std::move(bytes));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return kit::read_provider_reply_as<T>(*reply);
}

Task<kit::Result<kit::ProxySelectionState>> ProviderMessageClient::snapshot(std::string group) {
  Req request{Req::Snapshot{std::move(group)}};
  auto r = co_await expect<Resp::SelectionState>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return std::move(r->state);
}

// Expects the same reply kind as snapshot, so one exchange both switches the member and brings
// back the resulting state.
Task<kit::Result<kit::ProxySelectionState>> ProviderMessageClient::select(std::string group, std::string member) {
  Req request{Req::Select{std::move(group), std::move(member)}};
  auto r = co_await expect<Resp::SelectionState>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return std::move(r->state);
}

Task<kit::Result<kit::ProxyLatencyState>> ProviderMessageClient::latency(std::string group, std::string url,
                                                                         std::uint32_t timeoutMilliseconds) {
  // This timeout travels to the provider and bounds the probe itself, apart from the limit on
  // waiting for the reply. The wait has to be the longer one: with kEngineLatencyMargin, a 5000 ms
  // probe gets a 7000 ms wait.
  Req request{Req::Latency{std::move(group), std::move(url), timeoutMilliseconds}};
  auto r = co_await expect<Resp::LatencyState>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return std::move(r->state);
}

Task<kit::Result<kit::ProxyLatencyState>> ProviderMessageClient::activeLatency(std::string group, std::string url,
                                                                               std::uint32_t timeoutMilliseconds) {
  // Differs from latency only in the request kind; the reply is read and unwrapped in the same
  // way.
  Req request{Req::ActiveLatency{std::move(group), std::move(url), timeoutMilliseconds}};
  auto r = co_await expect<Resp::LatencyState>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return std::move(r->state);
}

Task<kit::Result<kit::NetworkTelemetrySnapshot>> ProviderMessageClient::telemetry(std::uint16_t maximumConnections) {
  Req request{Req::Telemetry{maximumConnections}};
  auto r = co_await expect<Resp::Telemetry>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return std::move(r->snapshot);
}

Task<kit::Result<std::uint32_t>> ProviderMessageClient::closeConnections(kit::ConnectionCloseRequest closeRequest) {
  // The close request is encoded on its own first and then carried as bytes inside the provider
  // request. If this step fails, nothing is sent.
  auto blob = kit::ConnectionCloseRequestCodec::encode(closeRequest);
  if (!blob.ok()) co_return std::move(blob).error();
  Req request{Req::CloseConnections{std::move(*blob)}};
  auto r = co_await expect<Resp::ClosedConnections>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return r->count;
}

Task<kit::Result<void>> ProviderMessageClient::reloadActiveProfile(kit::Bytes payload) {
  Req request{Req::ReloadProfile{std::move(payload)}};
  // Only the kind of the reply matters; none of its contents are read. The same holds for the log
  // level and network reset operations.
  auto r = co_await expect<Resp::ProfileReloaded>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return kit::ok();
}

Task<kit::Result<void>> ProviderMessageClient::setDiagnosticLogLevel(kit::DiagnosticLogLevel level) {
  Req request{Req::SetDiagnosticLogLevel{level}};
  auto r = co_await expect<Resp::LogLevelApplied>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return kit::ok();
}

Task<kit::Result<kit::RoutingMode>> ProviderMessageClient::setRoutingMode(kit::RoutingMode mode) {
  Req request{Req::SetRoutingMode{mode}};
  auto r = co_await expect<Resp::RoutingModeApplied>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  // Returns the mode the provider reports, not the argument, so callers learn what is really in
  // force.
  co_return r->mode;
}

Task<kit::Result<std::string>> ProviderMessageClient::recentLog(std::uint16_t maximumKilobytes) {
  Req request{Req::RecentLog{maximumKilobytes}};
  auto r = co_await expect<Resp::RecentLog>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return kit::to_string(r->text);
}

Task<kit::Result<kit::ProxySelectionProviderResponse::Diagnostics>> ProviderMessageClient::diagnostics() {
  Req request{Req::Diagnostics{}};
  // The whole response is the result, so expect's answer is passed on without unwrapping.
  co_return co_await expect<Resp::Diagnostics>(std::move(request));
}

Task<kit::Result<void>> ProviderMessageClient::resetNetwork() {
  Req request{Req::ResetNetwork{}};
  auto r = co_await expect<Resp::NetworkResetAccepted>(std::move(request));
  if (!r.ok()) co_return std::move(r).error();
  co_return kit::ok();
}

}  // namespace app
