/*
 * Carries sessions to one server over a shared QUIC connection. The base class drives it: it asks
 * make_connection for a connection, open_stream or open_datagram for a session on it, and release
 * to let an old one go. Each session opens a bidirectional stream and writes a request at its
 * head; for UDP that stream is then handed to the connection's associate call. client_ is read and
 * replaced only under endpoint_mutex_, while stopped_ is set once and makes later connection
 * attempts fail.
 */
#include "skarn-lib/proxy/shadowquic/shadowquic_outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/engine_loop.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::shadowquic {

namespace {

constexpr std::string_view kShadowQuicLog = "skarn_lib::proxy::shadowquic";

SkarnError shadowquic_stopped() { return io_error(IoKind::BrokenPipe, "ShadowQUIC handler is stopped"); }

SkarnError shadowquic_stream_error(const SkarnError& e) {
  return io_error(IoKind::Other, fmt::format("can't open shadowquic stream due to: {}", e.display()));
}

bool shadowquic_loopback(const asio::ip::address& ip) {
  return ip.is_v4() ? ip.to_v4().to_bytes()[0] == 127 : ip.to_v6() == asio::ip::address_v6::loopback();
}

// Closes a connection and waits until it has closed and nobody else holds it.
asio::awaitable<void> shadowquic_close(std::shared_ptr<ShadowQuicConnection> connection, std::string_view reason,
                                       bool wait_for_holders) {
  if (!connection) co_return;
  connection->close(0, reason);
  co_await connection->wait_closed();
  // A network change stops here, so sessions that still hold the old connection don't delay its
  // replacement.
  if (!wait_for_holders) co_return;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  // A count of 1 means only this coroutine's own parameter is left. Callers must therefore move
  // their pointer in: a copy kept by a caller that awaits this would keep the loop running
  // forever.
  while (connection.use_count() > 1) {
    poll.expires_after(std::chrono::milliseconds(1));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::vector<uint8_t> encode_shadowquic_request(uint8_t command, const session::SocksAddr& address) {
  std::vector<uint8_t> out;
  out.reserve(1 + socks::wire_size(address));
  out.push_back(command);
  socks::write_socks_addr(address, out);
  return out;
}

// The base class is initialised before the members, so it must copy the name and address out of
// options; opts_ takes the rest by move only afterwards.
ShadowQuicHandler::ShadowQuicHandler(ShadowQuicOptions options, ShadowQuicClientMakerPtr maker)
    : SharedConnectionOutbound({.name = options.name, .server = options.addr, .proto = OutboundType::ShadowQuic}),
      opts_(std::move(options)),
      maker_(std::move(maker)) {}

AnyOutboundHandler ShadowQuicHandler::create(ShadowQuicOptions options) {
  return std::make_shared<ShadowQuicHandler>(std::move(options));
}

// Both socket options vary per client and so come in as arguments; the remaining values come from
// opts_, except blackhole detection, which is off whatever the options say.
ShadowQuicClientSettings ShadowQuicHandler::settings(std::optional<session::OutboundInterface> iface,
                                                     std::optional<uint32_t> mark) const {
  ShadowQuicClientSettings s;
  s.username = opts_.username;
  s.password = opts_.password;
  s.addr = opts_.addr;
  s.server_name = opts_.server_name;
  s.alpn = opts_.alpn;
  s.initial_mtu = opts_.initial_mtu;
  s.congestion_control = opts_.congestion_control;
  s.zero_rtt = opts_.zero_rtt;
  s.over_stream = opts_.over_stream;
  s.min_mtu = opts_.min_mtu;
  s.keep_alive_interval = opts_.keep_alive_interval;
  s.gso = opts_.gso;
  s.mtu_discovery = opts_.mtu_discovery;
  s.blackhole_detection = false;
  s.outbound_interface = std::move(iface);
  s.routing_mark = mark;
  return s;
}

std::string ShadowQuicHandler::debug_string() const {
  return fmt::format("Handler {{ opts: {} }}", settings(std::nullopt, std::nullopt).debug_string());
}

asio::awaitable<nlohmann::json> ShadowQuicHandler::as_map() {
  nlohmann::json m = {{"server", opts_.addr}, {"server-name", opts_.server_name}, {"username", opts_.username}};
  // An empty list leaves the key out altogether instead of showing an empty array.
  if (!opts_.alpn.empty()) m["alpn"] = opts_.alpn;
  co_return m;
}

asio::awaitable<void> ShadowQuicHandler::stop_background_tasks() {
  // Set before the first suspension, so a make_connection already waiting in get_client sees it at
  // its second check.
  stopped_ = true;
  co_await SharedConnectionOutbound::stop_background_tasks();
  // Taking the lock lets a get_client that holds it finish and store its client first; the reset
  // then drops that client too.
  auto guard = co_await endpoint_mutex_.lock();
  client_.reset();
}

asio::awaitable<void> ShadowQuicHandler::release(std::shared_ptr<ShadowQuicConnection> old, ConnectionRelease why) {
  switch (why) {
    case ConnectionRelease::Closed:
      co_return;
    case ConnectionRelease::NetworkChanged: {
      // The old connection is closed before the client goes. With client_ empty, the next
      // get_client builds one with the interface that is current by then.
      co_await shadowquic_close(std::move(old), "network changed", false);
      auto endpoint = co_await endpoint_mutex_.lock();
      client_.reset();
      co_return;
    }
    case ConnectionRelease::Stopped:
      co_await shadowquic_close(std::move(old), "engine shutdown", true);
      co_return;
  }
}

asio::awaitable<Result<std::shared_ptr<ShadowQuicClient>>> ShadowQuicHandler::get_client(
    dns::DnsResolverPtr resolver, const session::Session& session) {
  // Held through resolving and making, so of two sessions arriving together the second waits here
  // and then finds the client of the first.
  auto guard = co_await endpoint_mutex_.lock();
  // A cached client keeps the interface and mark of the session that caused it; those of later
  // sessions have no effect until it is replaced.
  if (client_) co_return client_;
  auto parsed = session::SocksAddr::from_str(opts_.addr);
  if (!parsed) co_return std::move(parsed).error();
  log::info(kShadowQuicLog, "resolving host: {}", opts_.addr);
  // A literal address needs no resolver. The address found here only decides about the interface
  // below: settings() passes on opts_.addr as configured.
  std::optional<asio::ip::address> ip = parsed->try_to_ip();
  if (!ip) {
    auto resolved = co_await resolver->resolve(parsed->host(), false);
    if (!resolved)
      co_return io_error(IoKind::Other,
                         fmt::format("failed to resolve shadowquic domain name: {}", resolved.error().display()));
    // A lookup can succeed and still yield no address, which has to be caught before the value is
    // dereferenced.
    if (!resolved->has_value())
      co_return io_error(IoKind::Other,
                         fmt::format("failed to resolve shadowquic domain name: no address for {}", parsed->host()));
    ip = **resolved;
  }
  // The session's interface, none for a server on this machine, else the
  // engine's default; the next client after a network change picks anew.
  std::optional<session::OutboundInterface> iface = session.iface;
  if (!iface && !shadowquic_loopback(*ip)) iface = co_await net::default_outbound_interface();
  auto made = co_await maker_->make(settings(std::move(iface), session.packet_mark));
  // client_ stays empty on failure, so the next session tries again from the start.
  if (!made) co_return std::move(made).error();
  client_ = std::move(made).value();
  co_return client_;
}

asio::awaitable<Result<std::shared_ptr<ShadowQuicConnection>>> ShadowQuicHandler::make_connection(
    dns::DnsResolverPtr resolver, const session::Session& session) {
  if (stopped_) co_return shadowquic_stopped();
  auto client = co_await get_client(std::move(resolver), session);
  if (!client) co_return std::move(client).error();
  // get_client may have suspended for a lookup, and the handler may have been stopped meanwhile.
  if (stopped_) co_return shadowquic_stopped();
  auto connected = co_await (*client)->connect();
  if (!connected)
    co_return io_error(IoKind::Other,
                       fmt::format("can't open shadowquic connection due to: {}", connected.error().display()));
  co_return std::move(connected).value();
}

// Returns as soon as the request is written, without reading any reply, so a refusal by the server
// can only show up later on the stream.
asio::awaitable<Result<ProxyStreamPtr>> ShadowQuicHandler::open_with_request(ShadowQuicConnection& connection,
                                                                             uint8_t command,
                                                                             const session::SocksAddr& address) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return shadowquic_stream_error(opened.error());
  auto stream = std::move(opened).value();
  if (command == kShadowQuicConnect)
    log::info(kShadowQuicLog, "bistream opened for tcp: {}", address.to_string());
  else
    log::info(kShadowQuicLog, "bistream opened for udp association");
  auto request = encode_shadowquic_request(command, address);
  auto wrote = co_await write_all(*stream, asio::buffer(request));
  if (!wrote.ok()) co_return shadowquic_stream_error(SkarnError::io(wrote.ec));
  if (command == kShadowQuicConnect) log::debug(kShadowQuicLog, "tcp connect req header sent");
  co_return stream;
}

asio::awaitable<Result<ProxyStreamPtr>> ShadowQuicHandler::open_stream(std::shared_ptr<ShadowQuicConnection> connection,
                                                                       const session::Session& session) {
  // The by-value connection pointer in this frame keeps the object alive while open_with_request
  // works on a plain reference to it.
  co_return co_await open_with_request(*connection, kShadowQuicConnect, session.destination);
}

asio::awaitable<Result<ProxyDatagramPtr>> ShadowQuicHandler::open_datagram(
    std::shared_ptr<ShadowQuicConnection> connection, const session::Session& session) {
  const uint8_t command = opts_.over_stream ? kShadowQuicAssociateOverStream : kShadowQuicAssociateDatagram;
  const session::SocksAddr unspecified = session::SocketAddr(
      session.source.ip.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                : asio::ip::address(asio::ip::address_v4::any()),
      0);
  auto stream = co_await open_with_request(*connection, command, unspecified);
  if (!stream) co_return std::move(stream).error();
  // The same option chose the command byte above, so the server and the association agree on how
  // packets travel.
  auto associated = co_await connection->associate(std::move(stream).value(), opts_.over_stream);
  if (!associated) co_return shadowquic_stream_error(associated.error());
  co_return std::move(associated).value();
}

}  // namespace skarn::proxy::shadowquic
