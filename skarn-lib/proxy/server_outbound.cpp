/*
 * Carries a session from an outbound handler to its one configured server. A plain connect takes
 * the connector registered at that moment and hands it to the protocol's connect with a given
 * connector. For per-session protocols that connect packs everything into a SessionOpening, lets
 * the protocol's open() dial and send its request, and wraps the result with the handler's name
 * and the hops' chain. Within this shell only the connector slot changes after construction, so
 * concurrent connects share the rest read-only.
 */
#include "skarn-lib/proxy/server_outbound.h"

#include <nlohmann/json.hpp>

#include "skarn-lib/common/log.h"

namespace skarn::proxy {

asio::awaitable<void> ServerOutboundHandler::register_connector(RemoteConnectorPtr connector) {
  connector_.set(std::move(connector));
  co_return;
}

std::string ServerOutboundHandler::debug_string() const {
  return fmt::format("{} {{ name: \"{}\" }}", display_name(endpoint_.proto), endpoint_.name);
}

asio::awaitable<bool> ServerOutboundHandler::support_udp() { co_return endpoint_.udp; }

asio::awaitable<ConnectorType> ServerOutboundHandler::support_connector() { co_return ConnectorType::All; }

asio::awaitable<Result<ChainedStreamPtr>> ServerOutboundHandler::connect_stream(const session::Session& session,
                                                                                dns::DnsResolverPtr resolver) {
  // Taken once, by value: a connector registered while this connect is suspended affects later
  // connects only.
  auto connector = current_connector();
  co_return co_await connect_stream_with_connector(session, std::move(resolver), std::move(connector));
}

asio::awaitable<Result<ChainedDatagramPtr>> ServerOutboundHandler::connect_datagram(const session::Session& session,
                                                                                    dns::DnsResolverPtr resolver) {
  auto connector = current_connector();
  co_return co_await connect_datagram_with_connector(session, std::move(resolver), std::move(connector));
}

// The braces fill ServerIdentity by position, so their order must follow its fields. They leave
// `tls` and `transport` in `endpoint` for the body to move out.
ServerOutboundHandler::ServerOutboundHandler(ServerEndpoint endpoint, std::string_view log_target)
    : endpoint_{endpoint.proto,          std::move(endpoint.name), std::move(endpoint.connect_via),
                std::move(endpoint.server), endpoint.port,          endpoint.udp},
      log_target_(log_target) {
  using Slot = std::optional<transport::Transport>;
  // Allocated only when set, so a non-null pointer also means a filled optional; server_view()
  // relies on this.
  if (endpoint.tls) tls_ = std::make_shared<const Slot>(std::move(endpoint.tls));
  if (endpoint.transport) transport_ = std::make_shared<const Slot>(std::move(endpoint.transport));
}

nlohmann::json ServerOutboundHandler::server_view() const {
  nlohmann::json m = {{"server", endpoint_.server}, {"port", endpoint_.port}};
  if (tls_) m["tls"] = true;
  return m;
}

asio::awaitable<nlohmann::json> ServerOutboundHandler::as_map() { co_return server_view(); }

asio::awaitable<Result<transport::ServerStream>> ServerOutboundHandler::dial(const session::Session& session,
                                                                             dns::DnsResolverPtr resolver,
                                                                             RemoteConnectorPtr connector) const {
  // Logged before the connector is moved away below. The call through it means it must not be
  // null.
  log::debug(log_target_, "{} is connecting via {}", debug_string(), connector->debug_string());
  // Both arms of each choice below are const lvalues of one type, so choosing copies no Transport.
  static const std::optional<transport::Transport> kEmpty;
  // Copied, since later dials need the stored name again.
  auto server = endpoint_.server;
  auto iface = session.iface;
  co_return co_await transport::dial_server(std::move(connector), std::move(resolver), std::move(server),
                                            endpoint_.port, std::move(iface), tls_ ? *tls_ : kEmpty,
                                            transport_ ? *transport_ : kEmpty);
}

// Moving the pointers out leaves them null, so an opening is good for one dial. Its session and
// network stay readable, and open() can still build its request from them.
asio::awaitable<Result<transport::ServerStream>> PerSessionOutboundHandler::dial(SessionOpening& opening) const {
  co_return co_await dial(opening.session, std::move(opening.resolver), std::move(opening.connector));
}

asio::awaitable<Result<ChainedStreamPtr>> PerSessionOutboundHandler::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  SessionOpening opening{session, std::move(resolver), std::move(connector), session::Network::Tcp};
  auto opened = co_await open(std::move(opening));
  if (!opened.ok()) co_return std::move(opened).error();
  co_return make_chained(std::move(opened->stream), name(), std::move(opened->chain));
}

asio::awaitable<Result<ChainedDatagramPtr>> PerSessionOutboundHandler::connect_datagram_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  SessionOpening opening{session, std::move(resolver), std::move(connector), session::Network::Udp};
  auto opened = co_await open(std::move(opening));
  if (!opened.ok()) co_return std::move(opened).error();
  // `session` is read again after open() has finished, so the caller must keep it alive until the
  // whole connect completes, not just the dial.
  auto datagram = datagram_over(std::move(opened->stream), session);
  co_return make_chained(std::move(datagram), name(), std::move(opened->chain));
}

}  // namespace skarn::proxy
