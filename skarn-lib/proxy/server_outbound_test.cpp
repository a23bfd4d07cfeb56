/*
 * Tests the outbound shell with two tiny protocols, one that returns the dialed stream as it is
 * and one that first sends a single request byte. Option structs go through server_endpoint_of()
 * into a handler, a connector is registered, and the connects dial a local TCP echo server.
 * Because that server returns what it is sent, a test can read back the very request the handler
 * wrote. Each coroutine is run to its end with sync_wait on the test's own io_context, which the
 * echo server shares.
 */
#include "skarn-lib/proxy/server_outbound.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/transport/handler_common_options.h"

namespace skarn::proxy {
namespace {

using runtime::sync_wait;

// Options as a stream protocol has them, and as one without UDP, TLS or a
// transport has them.
struct FullOptions {
  std::string name = "full";
  // The connector name is what server_endpoint_of() stores as connect_via.
  HandlerCommonOptions common_opts{.connector = "hop", .icon = {}, .url = {}};
  std::string server = "127.0.0.1";
  // Nothing dials this endpoint; the tests only look at what the handler reports, where the 0
  // shows up as it is.
  std::uint16_t port = 0;
  // ServerEndpoint has no field for this, so it must not turn up in the map the handler returns.
  std::string password = "secret";
  bool udp = true;
  // A plain Transport rather than an optional: assigning it to the endpoint's optional slot fills
  // the slot.
  transport::Transport tls = transport::TlsOptions{};
  // The member exists but holds nothing, so the `requires` check passes and the slot still ends up
  // empty.
  std::optional<transport::Transport> transport;
};
// With no udp, tls or transport member, the `requires` checks in server_endpoint_of() fail and
// ServerEndpoint's defaults remain.
struct BareOptions {
  std::string name = "bare";
  HandlerCommonOptions common_opts;
  std::string server = "server.skarn.test";
  std::uint16_t port = 1080;
};

// The least protocol: its stream is the dialed connection itself.
class ProbeHandler final : public ServerOutboundHandler {
 public:
  // The handler stores the log target as a string_view, so the text must outlive it; a literal
  // does.
  explicit ProbeHandler(ServerEndpoint endpoint) : ServerOutboundHandler(std::move(endpoint), "skarn::proxy::probe") {}
  using ServerOutboundHandler::current_connector;

  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver,
                                                                          RemoteConnectorPtr connector) override {
    auto dialed = co_await dial(session, std::move(resolver), std::move(connector));
    if (!dialed.ok()) co_return std::move(dialed).error();
    // The chain from the dial is passed on, so hops the connector reports stay listed along with
    // this handler's name.
    co_return make_chained(std::move(dialed->stream), name(), std::move(dialed->chain));
  }
};

// A request protocol in miniature: the request is one byte naming the
// network; a datagram is one read or write of the stream, from and to the
// session's destination.
class StreamDatagram final : public ProxyDatagram {
 public:
  StreamDatagram(ProxyStreamPtr stream, session::SocksAddr destination)
      : stream_(std::move(stream)), destination_(std::move(destination)) {}
  asio::awaitable<IoResult> recv_from(asio::mutable_buffer out, session::SocksAddr& from) override {
    // Set before the read, so `from` is filled even when the read then fails.
    from = destination_;
    co_return co_await stream_->read_some(out);
  }
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr&) override {
    // A stream may accept only part of a write; write_all repeats until the whole payload is out.
    // The address argument is ignored, as the stream leads to one destination.
    co_return co_await write_all(*stream_, payload);
  }
  void cancel() override { stream_->cancel(); }

 private:
  ProxyStreamPtr stream_;
  session::SocksAddr destination_;
};

// Shows the order a per-session protocol follows: dial, send the request, and only then hand the
// stream over, so that the session's bytes come after the request.
class OneByteRequestHandler final : public PerSessionOutboundHandler {
 public:
  explicit OneByteRequestHandler(ServerEndpoint endpoint)
      : PerSessionOutboundHandler(std::move(endpoint), "skarn::proxy::probe") {}

 private:
  asio::awaitable<Result<transport::ServerStream>> open(SessionOpening opening) override {
    auto dialed = co_await dial(opening);
    if (!dialed.ok()) co_return std::move(dialed).error();
    // Lives in the coroutine frame, so the buffer made from its address stays valid while the
    // write is suspended.
    const char request = opening.network == session::Network::Udp ? 'U' : 'T';
    auto sent = co_await write_all(*dialed->stream, asio::buffer(&request, 1));
    if (!sent.ok()) co_return SkarnError::io(sent.ec);
    // Returns the whole ServerStream and not just its stream, since the connect still needs the
    // chain.
    co_return std::move(dialed).value();
  }
  ProxyDatagramPtr datagram_over(ProxyStreamPtr stream, const session::Session& session) override {
    // The destination is copied into the datagram, which may outlive the session referred to here.
    return std::make_unique<StreamDatagram>(std::move(stream), session.destination);
  }
};

// A dialer proxy stand-in: dials plainly and records where to.
class RecordingConnector final : public RemoteConnector {
 public:
  explicit RecordingConnector(std::string label) : label_(std::move(label)) {}
  std::string dialed;

  std::string debug_string() const override { return label_; }
  asio::awaitable<Result<ProxyStreamPtr>> connect_stream(dns::DnsResolverPtr resolver, std::string host,
                                                         std::uint16_t port,
                                                         std::optional<session::OutboundInterface> iface) override {
    // Recorded before `host` is moved into the real dial, and even if that dial fails. An empty
    // `dialed` therefore means that no stream was asked of this connector.
    dialed = host + ":" + std::to_string(port);
    co_return co_await testing::PlainDialConnector::shared()->connect_stream(std::move(resolver), std::move(host),
                                                                            port, std::move(iface));
  }
  asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(dns::DnsResolverPtr, std::optional<session::SocketAddr>,
                                                             session::SocksAddr,
                                                             std::optional<session::OutboundInterface>) override {
    co_return io_error(IoKind::Other, "no datagrams here");
  }

 private:
  std::string label_;
};

TEST(ServerOutboundTest, TheEndpointTakesWhatTheOptionsHave) {
  const auto full = server_endpoint_of(OutboundType::Trojan, FullOptions{});
  EXPECT_EQ(full.name, "full");
  EXPECT_EQ(full.connect_via, std::optional<std::string>("hop"));
  EXPECT_TRUE(full.udp);
  EXPECT_TRUE(full.tls.has_value());
  EXPECT_FALSE(full.transport.has_value());

  const auto bare = server_endpoint_of(OutboundType::Http, BareOptions{});
  EXPECT_EQ(bare.server, "server.skarn.test");
  EXPECT_EQ(bare.port, 1080);
  EXPECT_FALSE(bare.connect_via.has_value());
  EXPECT_FALSE(bare.udp);
  EXPECT_FALSE(bare.tls.has_value());
}

TEST(ServerOutboundTest, TheHandlerShowsItsServerButNoCredential) {
  boost::asio::io_context ioc;
  ProbeHandler full(server_endpoint_of(OutboundType::Trojan, FullOptions{}));
  EXPECT_EQ(full.name(), "full");
  EXPECT_EQ(full.proto(), OutboundType::Trojan);
  EXPECT_EQ(full.server(), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(full.dialer_proxy_name(), std::optional<std::string>("hop"));
  EXPECT_EQ(full.debug_string(), "Trojan { name: \"full\" }");
  EXPECT_TRUE(sync_wait(ioc, full.support_udp()));
  EXPECT_EQ(sync_wait(ioc, full.support_connector()), ConnectorType::All);
  // The comparison covers the whole map, so an extra key such as the password would fail it.
  EXPECT_EQ(sync_wait(ioc, full.as_map()), (nlohmann::json{{"server", "127.0.0.1"}, {"port", 0}, {"tls", true}}));

  ProbeHandler bare(server_endpoint_of(OutboundType::Socks5, BareOptions{}));
  EXPECT_EQ(bare.debug_string(), "Socks5 { name: \"bare\" }");
  EXPECT_FALSE(bare.dialer_proxy_name().has_value());
  EXPECT_FALSE(sync_wait(ioc, bare.support_udp()));
  // Without tls the key is left out, not set to false.
  EXPECT_EQ(sync_wait(ioc, bare.as_map()), (nlohmann::json{{"server", "server.skarn.test"}, {"port", 1080}}));
}

TEST(ServerOutboundTest, ConnectsDialTheServerThroughTheLatestRegisteredConnector) {
  boost::asio::io_context ioc;
  BareOptions options;
  options.server = "127.0.0.1";
  // The echo server runs on the same io_context, so it makes progress while sync_wait runs the
  // client's coroutines.
  options.port = testing::start_tcp_echo(ioc);
  auto handler = std::make_shared<ProbeHandler>(server_endpoint_of(OutboundType::Socks5, options));
  // None registered: DIRECT's shared connector.
  EXPECT_EQ(handler->current_connector()->debug_string(), direct::DirectConnector::shared()->debug_string());

  auto first = std::make_shared<RecordingConnector>("first");
  auto second = std::make_shared<RecordingConnector>("second");
  sync_wait(ioc, handler->register_connector(first));
  sync_wait(ioc, handler->register_connector(second));
  session::Session s;
  // This name is not looked up: ProbeHandler sends no request, and the connector is given the
  // server's host and port instead.
  s.destination = *session::SocksAddr::domain("example.skarn.test", 443);
  auto stream = sync_wait(ioc, handler->connect_stream(s, nullptr));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  // The second registration replaced the first, whose connector was never asked for a stream.
  EXPECT_EQ(first->dialed, "");
  EXPECT_EQ(second->dialed, "127.0.0.1:" + std::to_string(options.port));
  // Only the handler's own name is listed, as the connector added no hop of its own.
  EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"bare"});

  const std::string ping = "ping";
  // A round trip shows that the stream really reaches the server and carries no request in front
  // of the payload.
  ASSERT_TRUE(sync_wait(ioc, write_all(**stream, asio::buffer(ping))).ok());
  std::string echoed(ping.size(), '\0');
  ASSERT_TRUE(sync_wait(ioc, read_exact(**stream, asio::buffer(echoed))).ok());
  EXPECT_EQ(echoed, ping);

  // A protocol without datagrams keeps the interface's refusal.
  auto datagram = sync_wait(ioc, handler->connect_datagram(s, nullptr));
  ASSERT_FALSE(datagram.ok());
  // ProbeHandler does not override connect_datagram_with_connector, so the plain connect forwards
  // to the inherited one.
  EXPECT_EQ(datagram.error().display(), "udp relay not supported for Socks5");
}

TEST(ServerOutboundTest, PerSessionConnectsOpenOneConnectionForEachNetwork) {
  boost::asio::io_context ioc;
  BareOptions options;
  options.name = "per-session";
  options.server = "127.0.0.1";
  options.port = testing::start_tcp_echo(ioc);
  OneByteRequestHandler handler(server_endpoint_of(OutboundType::Trojan, options));
  sync_wait(ioc, handler.register_connector(testing::PlainDialConnector::shared()));
  session::Session s;
  // The server is dialed at its own address; this one is only what the datagram reports as its
  // source.
  s.destination = *session::SocksAddr::from_str("10.0.0.53:53");

  auto stream = sync_wait(ioc, handler.connect_stream(s, nullptr));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"per-session"});
  std::string request(1, '\0');
  ASSERT_TRUE(sync_wait(ioc, read_exact(**stream, asio::buffer(request))).ok());
  // open() wrote this byte, and the echo server sent it back as the first byte of the stream.
  EXPECT_EQ(request, "T");

  auto datagram = sync_wait(ioc, handler.connect_datagram(s, nullptr));
  ASSERT_TRUE(datagram.ok()) << datagram.error().display();
  EXPECT_EQ((*datagram)->chain()->names(), std::vector<std::string>{"per-session"});
  std::string packet(1, '\0');
  session::SocksAddr from;
  auto got = sync_wait(ioc, (*datagram)->recv_from(asio::buffer(packet), from));
  ASSERT_TRUE(got.ok()) << got.ec.message();
  // The UDP connect dialed a connection of its own and opened it with the other request byte.
  EXPECT_EQ(packet, "U");
  EXPECT_EQ(from.to_string(), "10.0.0.53:53");

  // A failed open fails the connect with the open's error.
  options.port = 1;
  // The handler took its endpoint from `options` by value, so only this new one sees port 1. With
  // no listener expected there, the dial inside open() fails and datagram_over() is not reached.
  OneByteRequestHandler refused(server_endpoint_of(OutboundType::Trojan, options));
  sync_wait(ioc, refused.register_connector(testing::PlainDialConnector::shared()));
  EXPECT_FALSE(sync_wait(ioc, refused.connect_datagram(s, nullptr)).ok());
}

}  // namespace
}  // namespace skarn::proxy
