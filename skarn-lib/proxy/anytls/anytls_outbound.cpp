#include "skarn-lib/proxy/anytls/anytls_outbound.h"

#include <nlohmann/json.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/anytls/anytls_stream.h"
#include "skarn-lib/proxy/anytls/udp_over_tcp.h"
#include "skarn-lib/proxy/direct/direct_connector.h"

namespace skarn::proxy::anytls {

constexpr const char* kAnytlsOutboundLog = "skarn::proxy::anytls";

AnytlsHandler::AnytlsHandler(HandlerOptions options)
    : opts_(std::move(options)), tls_(opts_.tls), hash_(anytls_password_hash(opts_.password)) {}

AnyOutboundHandler AnytlsHandler::create(HandlerOptions options) {
  return std::make_shared<AnytlsHandler>(std::move(options));
}

asio::awaitable<void> AnytlsHandler::register_connector(RemoteConnectorPtr connector) {
  connector_.set(std::move(connector));
  co_return;
}

RemoteConnectorPtr AnytlsHandler::current_connector() const {
  auto registered = connector_.registered();
  if (!registered) return direct::DirectConnector::shared();
  log::debug(kAnytlsOutboundLog, "{} is connecting via {}", debug_string(), registered->debug_string());
  return registered;
}

std::string AnytlsHandler::debug_string() const { return fmt::format("AnyTLS {{ name: \"{}\" }}", opts_.name); }

asio::awaitable<bool> AnytlsHandler::support_udp() { co_return opts_.udp; }

asio::awaitable<ConnectorType> AnytlsHandler::support_connector() { co_return ConnectorType::All; }

asio::awaitable<nlohmann::json> AnytlsHandler::as_map() {
  nlohmann::json m = {{"server", opts_.server}, {"port", opts_.port}};
  if (tls_) m["tls"] = true;
  co_return m;
}

asio::awaitable<Result<ChainedStreamPtr>> AnytlsHandler::connect_stream(const session::Session& session,
                                                                        dns::DnsResolverPtr resolver) {
  auto connector = current_connector();
  co_return co_await connect_stream_with_connector(session, std::move(resolver), std::move(connector));
}

asio::awaitable<Result<ChainedDatagramPtr>> AnytlsHandler::connect_datagram(const session::Session& session,
                                                                            dns::DnsResolverPtr resolver) {
  auto connector = current_connector();
  co_return co_await connect_datagram_with_connector(session, std::move(resolver), std::move(connector));
}

asio::awaitable<Result<transport::ServerStream>> AnytlsHandler::open(const session::Session& session,
                                                                     const session::SocksAddr& destination,
                                                                     dns::DnsResolverPtr resolver,
                                                                     RemoteConnectorPtr connector) {
  auto server = opts_.server;
  auto iface = session.iface;
  const std::optional<transport::Transport> no_transport;
  auto dialed = co_await transport::dial_server(std::move(connector), std::move(resolver), std::move(server),
                                                opts_.port, std::move(iface), tls_, no_transport);
  if (!dialed.ok()) co_return std::move(dialed).error();
  // One write, one flush: the whole opening leaves in the first record.
  const auto burst = opening_burst(hash_, destination);
  auto sent = co_await write_all(*dialed->stream, asio::buffer(burst));
  if (!sent.ok()) co_return SkarnError::io(sent.ec);
  if (auto ec = co_await dialed->stream->flush()) co_return SkarnError::io(ec);
  dialed->stream = make_anytls_stream(std::move(dialed->stream), kClientStreamId,
                                      StreamRole{StreamRole::kClient, opts_.name});
  co_return std::move(dialed).value();
}

asio::awaitable<Result<ChainedStreamPtr>> AnytlsHandler::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto opened = co_await open(session, session.destination, std::move(resolver), std::move(connector));
  if (!opened.ok()) co_return std::move(opened).error();
  co_return make_chained(std::move(opened->stream), opts_.name, std::move(opened->chain));
}

asio::awaitable<Result<ChainedDatagramPtr>> AnytlsHandler::connect_datagram_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  const auto marker = uot_marker();
  auto opened = co_await open(session, marker, std::move(resolver), std::move(connector));
  if (!opened.ok()) co_return std::move(opened).error();
  const auto header = uot_request_header(session.destination);
  auto sent = co_await write_all(*opened->stream, asio::buffer(header));
  if (!sent.ok()) co_return SkarnError::io(sent.ec);
  if (auto ec = co_await opened->stream->flush()) co_return SkarnError::io(ec);
  co_return make_chained(make_uot_datagram(std::move(opened->stream), session.destination), opts_.name,
                         std::move(opened->chain));
}

}  // namespace skarn::proxy::anytls
