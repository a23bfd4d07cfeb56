#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/proxy/direct/connector_slot.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/transport/dial_server.h"

// The shell every protocol outbound that talks to one configured server
// shares: its name and server, the dialer-proxy connector slot, the tls and
// transport slots its connections pass through, the controller's view of
// it, and the plain connects that dial through the registered connector.
// A protocol derives from ServerOutboundHandler, builds it from its options
// with server_endpoint_of(), and writes only what is its own: the stream
// connect with a given connector (dial(), then its request), the datagram
// one where it carries UDP, and the API fields beyond the server's.
namespace skarn::proxy {

// What the shell reads of a protocol's options.
struct ServerEndpoint {
  OutboundType proto = OutboundType::Direct;
  std::string name;
  std::optional<std::string> connect_via;  // the dialer proxy ("connect-via")
  std::string server;
  std::uint16_t port = 0;
  bool udp = false;                               // what support_udp() answers
  std::optional<transport::Transport> tls;        // applied first over the dialed connection
  std::optional<transport::Transport> transport;  // then this one (WebSocket, HTTP/2, gRPC ...)
};

// The endpoint of a protocol's options: `name`, `common_opts.connector`,
// `server` and `port` always; `udp`, `tls` and `transport` where the
// options have them (else no UDP and empty slots).
template <class Options>
ServerEndpoint server_endpoint_of(OutboundType proto, const Options& options) {
  ServerEndpoint endpoint;
  endpoint.proto = proto;
  endpoint.name = options.name;
  endpoint.connect_via = options.common_opts.connector;
  endpoint.server = options.server;
  endpoint.port = options.port;
  if constexpr (requires { options.udp; }) endpoint.udp = options.udp;
  if constexpr (requires { options.tls; }) endpoint.tls = options.tls;
  if constexpr (requires { options.transport; }) endpoint.transport = options.transport;
  return endpoint;
}

// What a handler keeps of its endpoint besides the slots.
struct ServerIdentity {
  OutboundType proto = OutboundType::Direct;
  std::string name;
  std::optional<std::string> connect_via;
  std::string server;
  std::uint16_t port = 0;
  bool udp = false;
};

// Thread-safe like every handler: the endpoint is fixed at construction and
// the connector slot has its own lock.
class ServerOutboundHandler : public PlainOutboundHandler {
 public:
  std::optional<std::string> dialer_proxy_name() const override { return endpoint_.connect_via; }
  // The latest registered connector wins.
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // <Proto> { name: "<name>" }, the protocol's display name.
  std::string debug_string() const override;
  std::string name() const override { return endpoint_.name; }
  std::optional<std::string> server() const override { return endpoint_.server; }
  OutboundType proto() const override { return endpoint_.proto; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<ConnectorType> support_connector() override;
  // The *_with_connector connect through the registered connector, or
  // DIRECT's when none is registered.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  // server_view(); a protocol with fields of its own overrides this.
  asio::awaitable<nlohmann::json> as_map() override;

 protected:
  // `log_target` names the protocol's module in log lines ("skarn::proxy::trojan").
  ServerOutboundHandler(ServerEndpoint endpoint, std::string_view log_target);

  const ServerIdentity& endpoint() const { return endpoint_; }
  // The registered connector, else DIRECT's.
  RemoteConnectorPtr current_connector() const { return connector_.get(); }
  // "server", "port", and "tls": true when the tls slot is set; never a
  // credential.
  nlohmann::json server_view() const;
  // Dials server:port through `connector` from the session's interface and
  // applies the tls and transport slots; logs the connector it goes through.
  asio::awaitable<Result<transport::ServerStream>> dial(const session::Session& session,
                                                        dns::DnsResolverPtr resolver,
                                                        RemoteConnectorPtr connector) const;

 private:
  ServerIdentity endpoint_;
  // Each null when empty, as for most handlers, and shared otherwise: two
  // inline slots were some 500 bytes of each of a large profile's ten
  // thousand.
  std::shared_ptr<const std::optional<transport::Transport>> tls_;
  std::shared_ptr<const std::optional<transport::Transport>> transport_;
  std::string_view log_target_;
  direct::ConnectorSlot connector_;
};

// What opening one session's connection takes: the session (it outlives
// the open), the resolver and connector to dial with, and whether the
// connection carries the session's TCP bytes or its UDP packets.
struct SessionOpening {
  const session::Session& session;
  dns::DnsResolverPtr resolver;
  RemoteConnectorPtr connector;
  session::Network network = session::Network::Tcp;
};

// The shell of the protocols whose every session, TCP or UDP, is one
// connection to the server that opens with the protocol's request (Trojan,
// VMess, VLESS, AnyTLS): the protocol writes how a connection opens and how packets
// ride on it; the connects wrap both in the chain with the handler's name
// and the dialer proxy's hops.
class PerSessionOutboundHandler : public ServerOutboundHandler {
 public:
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) final;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) final;

 protected:
  using ServerOutboundHandler::ServerOutboundHandler;
  using ServerOutboundHandler::dial;

  // dial() with what `opening` holds (its resolver and connector are used up).
  asio::awaitable<Result<transport::ServerStream>> dial(SessionOpening& opening) const;
  // Dials (usually with dial()) and opens the connection for the session;
  // its stream carries the session's bytes or packets from then on.
  virtual asio::awaitable<Result<transport::ServerStream>> open(SessionOpening opening) = 0;
  // The packets of a UDP session over the stream open() returned.
  virtual ProxyDatagramPtr datagram_over(ProxyStreamPtr stream, const session::Session& session) = 0;
};

}  // namespace skarn::proxy
