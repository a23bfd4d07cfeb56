/*
 * Dials the server, sends the raw opening burst and then swaps the connection for a framing
 * stream, so later bytes travel as PSH frames. A UDP session also sends its real destination
 * through that stream, and `datagram_over` then turns the stream into a datagram.
 */
#include "skarn-lib/proxy/anytls/anytls_outbound.h"

#include "skarn-lib/proxy/anytls/anytls_stream.h"
#include "skarn-lib/proxy/anytls/udp_over_tcp.h"

namespace skarn::proxy::anytls {

// The base is built first, so `options` is not moved into it: the hash still reads the password.
AnytlsHandler::AnytlsHandler(HandlerOptions options)
    : PerSessionOutboundHandler(server_endpoint_of(OutboundType::AnyTls, options), "skarn::proxy::anytls"),
      hash_(anytls_password_hash(options.password)) {}

AnyOutboundHandler AnytlsHandler::create(HandlerOptions options) {
  return std::make_shared<AnytlsHandler>(std::move(options));
}

asio::awaitable<Result<transport::ServerStream>> AnytlsHandler::open(SessionOpening opening) {
  const auto& session = opening.session;
  auto dialed = co_await dial(opening);
  if (!dialed.ok()) co_return std::move(dialed).error();
  const bool udp = opening.network == session::Network::Udp;
  // One write, one flush: the whole opening leaves in the first record.
  const auto burst = opening_burst(hash_, udp ? uot_marker() : session.destination);
  auto sent = co_await write_all(*dialed->stream, asio::buffer(burst));
  // Nothing is read here, so success does not show that the password was accepted; a refusal
  // surfaces later in reads.
  if (!sent.ok()) co_return SkarnError::io(sent.ec);
  if (auto ec = co_await dialed->stream->flush()) co_return SkarnError::io(ec);
  // Wrapped only now, because the hash must go out unframed.
  dialed->stream = make_anytls_stream(std::move(dialed->stream), kClientStreamId,
                                      StreamRole{StreamRole::kClient, endpoint().name});
  if (udp) {
    const auto header = uot_request_header(session.destination);
    sent = co_await write_all(*dialed->stream, asio::buffer(header));
    if (!sent.ok()) co_return SkarnError::io(sent.ec);
    if (auto ec = co_await dialed->stream->flush()) co_return SkarnError::io(ec);
  }
  co_return std::move(dialed).value();
}

ProxyDatagramPtr AnytlsHandler::datagram_over(ProxyStreamPtr stream, const session::Session& session) {
  return make_uot_datagram(std::move(stream), session.destination);
}

}  // namespace skarn::proxy::anytls
